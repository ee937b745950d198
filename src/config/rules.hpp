// Each item's own floor and step: the step kinds, the rules file a seller keeps in a spreadsheet,
// and the choice of the rule that applies to an item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace zelkora::config {

// The highest floor or step, in yen, that a setting or a rules file may give.
inline constexpr std::int64_t MaxYenSetting = 9'999'999;

// Whole yen in decimal digits (no sign, separator, unit, fraction or blank), from `lowest` to
// `highest`; none otherwise.
std::optional<std::int64_t> parseWholeYen(std::string_view text, std::int64_t lowest,
                                          std::int64_t highest);

// How much one run takes off a price: whole yen, a percentage of the current price, or nothing
// at all because the item is never touched.
struct Step {
    enum class Kind { Yen, Percent, Skip };
    Kind kind = Kind::Yen;
    // Yen for Kind::Yen; hundredths of a percent for Kind::Percent (5% is 500, 2.5% is 250).
    std::int64_t value = 100;

    static Step yen(std::int64_t amount) { return {Kind::Yen, amount}; }
    static Step percent(std::int64_t hundredths) { return {Kind::Percent, hundredths}; }
    static Step skip() { return {Kind::Skip, 0}; }

    bool isSkip() const { return kind == Kind::Skip; }
    // The yen taken off `price` (not negative): the fixed amount, or the price times the
    // percentage rounded half up to whole yen and at least 1 yen. 0 for a skip.
    std::int64_t amountFor(std::int64_t price) const;
    // As the seller writes it: "150", "5%", "2.5%", "skip".
    std::string text() const;

    friend bool operator==(const Step&, const Step&) = default;
};

// The highest percentage step, in hundredths of a percent.
inline constexpr std::int64_t MaxPercentStep = 90'00;

// A step as a setting or a rules file gives it: whole yen from 1 to `maxYen`, or a percentage
// above 0 and at most 90 with up to two decimals ("5%", "2.5%"), or, when `allowSkip`, "skip" in
// any letter case. None when the text is none of these.
std::optional<Step> parseStep(std::string_view text, std::int64_t maxYen, bool allowSkip);

// The price one run sets: `step` off `price`, but not below `floor`.
std::int64_t nextPrice(std::int64_t price, std::int64_t floor, const Step& step);

// Where a floor or a step of a rule came from.
enum class RuleSource { ItemRow, StarRow, Defaults };

// The rule that applies to one item.
struct Rule {
    std::int64_t floor = 0;
    Step step;
    RuleSource floorFrom = RuleSource::Defaults;
    RuleSource stepFrom = RuleSource::Defaults;
};

// One row of a rules file; an empty cell is none.
struct RuleRow {
    std::string itemID;  // "*" for the row of every item that no other row names
    std::optional<std::int64_t> floor;
    std::optional<Step> step;
    int line = 0;  // where the row starts in the file
};

// A parsed rules file.
class Rules {
  public:
    // Reads the file at `path`; an error, naming the path, when it cannot be read or is
    // malformed. Only regular files are read, so a pipe or a device never blocks the start.
    static Result<Rules> load(const std::string& path);
    // Parses a rules file's content; `file` names it in the errors.
    static Result<Rules> parse(std::string_view content, const std::string& file);

    // The rule of item `id`: for the floor and for the step alike, the item's own row when it
    // has a value there, else the "*" row's, else the default.
    Rule ruleFor(std::string_view id, std::int64_t defaultFloor, const Step& defaultStep) const;

    // The item IDs that rows name, in the order of the file ("*" not among them).
    std::vector<std::string> itemIDs() const;
    const std::string& file() const { return file_; }
    const std::vector<RuleRow>& rows() const { return rows_; }
    const std::optional<RuleRow>& starRow() const { return star_; }

  private:
    std::string file_;
    std::vector<RuleRow> rows_;
    std::unordered_map<std::string, std::size_t> index_;
    std::optional<RuleRow> star_;
};

// The largest rules file read, in bytes.
inline constexpr std::size_t MaxRulesFileSize = 16 * 1024 * 1024;

}  // namespace zelkora::config
