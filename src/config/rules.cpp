/*
 * Reads per-item pricing rules from a CSV file and works out each run's next price from a floor
 * and a step. Rules::load reads the file through platform::readFile, capped at MaxRulesFileSize,
 * and hands the text to Rules::parse. Rules::parse pulls records from CsvReader and skips blank
 * ones. It maps the header's columns by name, then checks each row with parseWholeYen and
 * parseStep. Item rows go into rows_, with index_ mapping each item ID to its position, and the
 * "*" row goes into star_. Rules::ruleFor later layers the defaults, the "*" row and the item's
 * own row, and nextPrice applies the resulting step.
 */
#include "config/rules.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zelkora::config {

// ---- Steps ---------------------------------------------------------------------------------

std::int64_t Step::amountFor(std::int64_t price) const {
    // A percent step holds hundredths of a percent (250 is 2.5%), so only that kind depends on the
    // price.
    switch (kind) {
        case Kind::Yen:
            return value;
        case Kind::Skip:
            return 0;
        case Kind::Percent:
            break;
    }
    // A percent step always takes at least one yen, so a price above the floor keeps falling
    // however small it is.
    if (price <= 0) return 1;
    // price * value / 10000, rounded half up, without overflowing for any price.
    const std::int64_t whole = price / 10'000, rest = price % 10'000;
    // Worked example: price 12345 at 2.5% (value 250) splits into whole 1 and rest 2345. That
    // gives 1*250 + (2345*250+5000)/10000 = 250+59 = 309, which matches 308.625 rounded half up.
    const std::int64_t amount = whole * value + (rest * value + 5'000) / 10'000;
    // Example: price 5 at 5% rounds to 0 and is raised to 1.
    return amount < 1 ? 1 : amount;
}

std::string Step::text() const {
    switch (kind) {
        case Kind::Yen:
            return std::to_string(value);
        case Kind::Skip:
            return "skip";
        case Kind::Percent:
            break;
    }
    // The value goes back from hundredths to the text form: 250 gives "2.5%", 205 gives "2.05%"
    // and 500 gives "5%", dropping a trailing zero decimal.
    std::string out = std::to_string(value / 100);
    if (const std::int64_t hundredths = value % 100; hundredths != 0) {
        out += '.';
        out += static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0) out += static_cast<char>('0' + hundredths % 10);
    }
    return out + "%";
}

std::optional<std::int64_t> parseWholeYen(std::string_view text, std::int64_t lowest,
                                          std::int64_t highest) {
    // Digits alone, with no sign or blank. Leading zeros are accepted, so "007" reads as 7.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The cap is checked after each digit, so a long run of digits fails as soon as it passes
        // `highest` instead of growing further.
        if (value > highest) return std::nullopt;
    }
    if (value < lowest) return std::nullopt;
    return value;
}

std::optional<Step> parseStep(std::string_view text, std::int64_t maxYen, bool allowSkip) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // "skip" is matched in any letter case and only where the caller allows it. The rules file
    // allows it, but ZELKORA_PRICE_STEP does not.
    if (allowSkip && text.size() == 4) {
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "skip") return Step::skip();
    }
    const bool percent = !text.empty() && text.back() == '%';
    if (percent) text.remove_suffix(1);
    // Only a percentage may have a decimal point. In a yen step the '.' stays in `whole` and fails
    // the digit check, so "2.5" is refused.
    const std::size_t point = percent ? text.find('.') : std::string_view::npos;
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // This refuses "%" alone, ".5%", "2.%" and three or more decimals such as "2.505%".
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 2)
        return std::nullopt;
    // Digits only, and a cap on the value while it is read, so no text overflows.
    const std::int64_t cap = percent ? MaxPercentStep : maxYen;
    std::int64_t value = 0;
    for (char c : whole) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > cap) return std::nullopt;
    }
    // A yen step of 0 is refused, since it would never lower a price.
    if (!percent) return value >= 1 ? std::optional(Step::yen(value)) : std::nullopt;
    // Worked example: "2.5%" gives whole 2 and fraction "5". The whole becomes 200, and the
    // fraction is read as if padded to "50", giving 250 hundredths.
    value *= 100;
    for (std::size_t i = 0; i < 2; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (!isDigit(c)) return std::nullopt;
        if (i == 0) value += 10 * (c - '0');
        if (i == 1) value += c - '0';
    }
    // The cap in the loop above compares whole percents against a hundredths limit, so only this
    // check enforces the real upper bound. It also refuses "0%" and "0.00%".
    if (value <= 0 || value > MaxPercentStep) return std::nullopt;
    return Step::percent(value);
}

std::int64_t nextPrice(std::int64_t price, std::int64_t floor, const Step& step) {
    // A skipped item keeps its price even when that price is below the floor.
    if (step.isSkip()) return price;
    const std::int64_t amount = step.amountFor(price);
    // Written so that no price overflows: at or within `amount` above the floor gives the floor.
    if (price <= floor || price - floor <= amount) return floor;
    return price - amount;
}

// ---- The CSV reader (RFC 4180) -------------------------------------------------------------

namespace {

struct Field {
    std::string text;
    int line = 0;  // where the field starts
};

struct Record {
    std::vector<Field> fields;
    int line = 0;
};

// Where the file breaks the format, and how.
struct CsvProblem {
    int line = 0;
    std::size_t column = 0;  // 1-based field number
    std::string what;
};

// Reads one record at a time. Records end in CR LF, LF or a lone CR; a quoted field may hold
// commas, line breaks and doubled double quotes. The whole text must be UTF-8.
class CsvReader {
  public:
    explicit CsvReader(std::string_view text) : s_(text) {}

    enum class Read { Record, End, Problem };

    // Fills `record` with the next record and advances past its line break. When the text is used
    // up it returns End, so a final line break yields no extra empty record.
    Read next(Record& record, CsvProblem& problem) {
        if (i_ >= s_.size()) return Read::End;
        record.fields.clear();
        record.line = line_;
        for (;;) {
            Field field;
            field.line = line_;
            const std::size_t column = record.fields.size() + 1;
            if (i_ < s_.size() && s_[i_] == '"') {
                const int opened = line_;
                ++i_;
                for (;;) {
                    // `opened` is the line where the quote began, so an unclosed quote is reported
                    // there rather than at the end of the file.
                    if (i_ >= s_.size())
                        return fail(problem, opened, column,
                                    "the quoted value is never closed (a double quote is missing)");
                    const char c = s_[i_];
                    if (c == '"') {
                        // Two double quotes in a row inside a quoted field stand for one literal
                        // double quote.
                        if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
                            field.text += '"';
                            i_ += 2;
                            continue;
                        }
                        ++i_;
                        break;
                    }
                    if (!take(field.text, column, problem)) return Read::Problem;
                }
                // After a closing quote only a comma, a line break or the end of the text may
                // follow.
                if (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '\r' && s_[i_] != '\n')
                    return fail(problem, line_, column,
                                "text after the closing double quote (a double quote inside a "
                                "quoted value is written twice)");
            } else {
                // An unquoted field stops at the first CR or LF, so only quoted fields can hold
                // line breaks.
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '\r' && s_[i_] != '\n') {
                    if (s_[i_] == '"')
                        return fail(problem, line_, column,
                                    "a double quote inside a value that does not start with "
                                    "one (quote the whole value and write the double quote "
                                    "twice)");
                    if (!take(field.text, column, problem)) return Read::Problem;
                }
            }
            record.fields.push_back(std::move(field));
            // The last record may end without a line break.
            if (i_ >= s_.size()) return Read::Record;
            const char end = s_[i_++];
            if (end == ',') continue;
            // CR LF counts as one line break, and a lone CR or LF as one too.
            if (end == '\r' && i_ < s_.size() && s_[i_] == '\n') ++i_;
            ++line_;
            return Read::Record;
        }
    }

  private:
    Read fail(CsvProblem& problem, int line, std::size_t column, std::string what) {
        problem = {line, column, std::move(what)};
        return Read::Problem;
    }

    // Appends the character at i_ (a whole UTF-8 sequence) to `out`, counting line breaks.
    bool take(std::string& out, std::size_t column, CsvProblem& problem) {
        char32_t cp = 0;
        // Invalid UTF-8 is reported at its first byte, shown in hex, on the line and column where
        // it occurs.
        const std::size_t len = text::decodeUtf8(s_, i_, cp);
        if (len == 0) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(s_[i_]));
            fail(problem, line_, column,
                 std::string("not UTF-8 (byte ") + byte +
                     "); save the file as UTF-8 (a spreadsheet's \"CSV UTF-8\")");
            return false;
        }
        const char c = s_[i_];
        // A line break inside a quoted field advances the line count. The CR of a CR LF pair is
        // not counted, and its LF is, so each pair counts once.
        if (c == '\n' || (c == '\r' && (i_ + 1 >= s_.size() || s_[i_ + 1] != '\n'))) ++line_;
        out.append(s_, i_, len);
        i_ += len;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int line_ = 1;
};

// ---- The rules file ------------------------------------------------------------------------

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The report's CSV writes an item ID that a spreadsheet would take for a formula with a leading
// "'"; a rules file made from it names the item without it.
std::string_view unguarded(std::string_view id) {
    // The apostrophe is dropped only when one of these characters follows it. An ID such as "'abc"
    // keeps its apostrophe.
    if (id.size() >= 2 && id[0] == '\'' &&
        std::string_view("=+-@\t\r").find(id[1]) != std::string_view::npos)
        return id.substr(1);
    return id;
}

class Problems {
  public:
    explicit Problems(const std::string& file) : file_(file) {}

    Error at(int line, std::string_view what) const {
        return Error("ZELKORA_RULES file " + file_ + ", line " + std::to_string(line) + ": " +
                     std::string(what));
    }
    Error at(int line, std::size_t column, std::string_view what) const {
        std::string where = "column " + std::to_string(column);
        // The column's name is added where the header gave one, for example "column 3 (step)".
        if (column >= 1 && column <= names_.size() && !names_[column - 1].empty())
            where += " (" + names_[column - 1] + ")";
        return Error("ZELKORA_RULES file " + file_ + ", line " + std::to_string(line) + ", " +
                     where + ": " + std::string(what));
    }
    void setNames(std::vector<std::string> names) { names_ = std::move(names); }

  private:
    // Only a reference is held, so a Problems must not outlive the file name that it was given.
    const std::string& file_;
    std::vector<std::string> names_;  // the header's column names, as the errors show them
};

// A row whose every cell trims to nothing, such as ",,", is skipped like an empty line.
bool blank(const Record& record) {
    for (const Field& f : record.fields)
        if (!text::trimSpace(f.text).empty()) return false;
    return true;
}

constexpr const char* kFloorForm = "whole yen from 0 to 9999999, in digits only";
constexpr const char* kStepForm =
    "whole yen from 1 to 9999999, a percentage above 0 and at most 90 with up to two decimals "
    "(5%, 2.5%), or skip";

}  // namespace

Result<Rules> Rules::parse(std::string_view content, const std::string& file) {
    // kBom is removed before the CSV is read, so the first header name compares equal to
    // "item_id".
    if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
    Problems problems(file);
    CsvReader reader(content);
    Record record;
    CsvProblem problem;
    auto read = [&]() -> Result<bool> {
        for (;;) {
            // read() loops past blank records. It returns true with a row in `record`, false at
            // the end of the text, or the CSV problem as an error.
            switch (reader.next(record, problem)) {
                case CsvReader::Read::End:
                    return false;
                case CsvReader::Read::Problem:
                    return problems.at(problem.line, problem.column, problem.what);
                case CsvReader::Read::Record:
                    if (!blank(record)) return true;
            }
        }
    };

    // The header row: columns by name, in any order; other columns are left alone.
    auto more = read();
    if (!more) return more.error();
    // An empty file, or one holding only blank rows, has no header.
    if (!*more)
        return problems.at(1,
                           "no header row; the first row names the columns: item_id, and floor "
                           "or step or both");
    const int headerLine = record.line;
    std::size_t idColumn = 0, floorColumn = 0, stepColumn = 0;  // 1-based; 0 when missing
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= record.fields.size(); ++k) {
        const std::string_view raw = text::trimSpace(record.fields[k - 1].text);
        const std::string name = asciiLower(raw);
        // Header names match after trimming and ASCII lower-casing, so " Floor " is the floor
        // column. Unknown columns keep their raw text for error messages.
        std::size_t* column = name == "item_id" ? &idColumn
                              : name == "floor" ? &floorColumn
                              : name == "step"  ? &stepColumn
                                                : nullptr;
        names.push_back(column ? name : std::string(raw));
        if (!column) continue;
        if (*column != 0) {
            // The names read so far are set first so that the error can name the clashing column.
            problems.setNames(names);
            return problems.at(headerLine, k,
                               "a second " + name + " column (the first is column " +
                                   std::to_string(*column) + ")");
        }
        *column = k;
    }
    problems.setNames(names);
    if (idColumn == 0)
        return problems.at(headerLine,
                           "no item_id column; the first row names the columns: item_id, and "
                           "floor or step or both");
    if (floorColumn == 0 && stepColumn == 0)
        return problems.at(headerLine, "no floor column and no step column");

    Rules rules;
    rules.file_ = file;
    auto cell = [&](std::size_t column) -> std::string_view {
        // A missing column (0) or a row shorter than the header reads as an empty cell. Such a row
        // simply lacks that value and is not refused.
        return column >= 1 && column <= record.fields.size() ? record.fields[column - 1].text
                                                             : std::string_view{};
    };
    auto lineOf = [&](std::size_t column) {
        // A cell beyond the row's end is reported on the line where the row starts.
        return column >= 1 && column <= record.fields.size() ? record.fields[column - 1].line
                                                             : record.line;
    };
    for (;;) {
        more = read();
        if (!more) return more.error();
        if (!*more) break;
        RuleRow row;
        row.line = record.line;
        // Item IDs never begin or end with a blank on the listings page, so such a cell would
        // name no item and its rule would be lost without a word: it is refused. The "*" row is
        // unmistakable, blanks or not.
        const std::string_view idCell = cell(idColumn);
        const std::string_view id = text::trimSpace(idCell);
        if (id.empty()) return problems.at(lineOf(idColumn), idColumn, "no item ID");
        if (id != "*" && id.size() != idCell.size())
            return problems.at(lineOf(idColumn), idColumn,
                               text::quote(idCell) +
                                   " begins or ends with a blank, which no item ID on the "
                                   "listings page does; write the ID without it");
        // unguarded is applied after the blank check, so "'=1" names item "=1". The same item
        // written both ways is then caught as a second row.
        row.itemID = std::string(id == "*" ? id : unguarded(id));
        // An empty floor or step cell leaves that value unset, so the "*" row or the defaults
        // supply it. A row with both cells empty is accepted.
        if (const auto text = text::trimSpace(cell(floorColumn)); !text.empty()) {
            row.floor = parseWholeYen(text, 0, MaxYenSetting);
            if (!row.floor)
                return problems.at(lineOf(floorColumn), floorColumn,
                                   text::quote(text) + " is not a floor: " + kFloorForm);
        }
        if (const auto text = text::trimSpace(cell(stepColumn)); !text.empty()) {
            row.step = parseStep(text, MaxYenSetting, true);
            if (!row.step)
                return problems.at(lineOf(stepColumn), stepColumn,
                                   text::quote(text) + " is not a step: " + kStepForm);
        }
        if (row.itemID == "*") {
            if (rules.star_)
                return problems.at(lineOf(idColumn), idColumn,
                                   "a second * row (the first is on line " +
                                       std::to_string(rules.star_->line) + ")");
            rules.star_ = std::move(row);
            continue;
        }
        // Duplicates are found through index_, and the message reports the earlier row's line from
        // rows_.
        if (auto it = rules.index_.find(row.itemID); it != rules.index_.end())
            return problems.at(lineOf(idColumn), idColumn,
                               "a second row for item " + text::quote(row.itemID) +
                                   " (the first is on line " +
                                   std::to_string(rules.rows_[it->second].line) + ")");
        rules.index_.emplace(row.itemID, rules.rows_.size());
        rules.rows_.push_back(std::move(row));
    }
    return rules;
}

Result<Rules> Rules::load(const std::string& path) {
    auto cannot = [&](const std::string& why) {
        return Error("ZELKORA_RULES file " + path + " cannot be read: " + why);
    };
    // A named pipe is refused rather than waited on.
    std::string content;
    // A size above MaxRulesFileSize is reported apart from other failures. Its message gives the
    // limit in whole MiB, rounded down.
    if (auto failure = platform::readFile(path, content, MaxRulesFileSize)) {
        switch (failure->kind) {
            case platform::ReadFailure::Kind::System:
                return cannot(failure->reason);
            case platform::ReadFailure::Kind::NotRegular:
                return cannot("not a regular file");
            case platform::ReadFailure::Kind::TooLarge:
                break;
        }
        return cannot("larger than " + std::to_string(MaxRulesFileSize / (1024 * 1024)) + " MiB");
    }
    return parse(content, path);
}

Rule Rules::ruleFor(std::string_view id, std::int64_t defaultFloor, const Step& defaultStep) const {
    // Each value is overridden in turn: first by the "*" row, then by the item's row, only where
    // that row has the value. For example, defaults of 3000 and 100, a "*" step of 5% and an item
    // floor of 5000 give floor 5000 from the item row and step 5% from the "*" row.
    Rule rule{defaultFloor, defaultStep, RuleSource::Defaults, RuleSource::Defaults};
    auto apply = [&rule](const RuleRow& row, RuleSource source) {
        if (row.floor) rule.floor = *row.floor, rule.floorFrom = source;
        if (row.step) rule.step = *row.step, rule.stepFrom = source;
    };
    if (star_) apply(*star_, RuleSource::StarRow);
    if (auto it = index_.find(std::string(id)); it != index_.end())
        apply(rows_[it->second], RuleSource::ItemRow);
    return rule;
}

// The IDs come in file order and never include the "*" row, which is kept apart in star_.
std::vector<std::string> Rules::itemIDs() const {
    std::vector<std::string> ids;
    ids.reserve(rows_.size());
    for (const RuleRow& row : rows_) ids.push_back(row.itemID);
    return ids;
}

}  // namespace zelkora::config
