// Each item's own rule: the rules file's parser, the choice of an item's rule, the percentage
// step's rounding with the floor after it, the lines the run writes, and the report's plan.
#include "config/rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/market.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "report/plan.hpp"
#include "support/e2e.hpp"

namespace zelkora::config {
namespace {

namespace fs = std::filesystem;

// A row as the tests write it: the cells' values, none for an empty cell.
struct Row {
    // The ID as Rules keeps it after parsing. This means trimmed, and with the report's leading
    // "'" removed where that applies.
    std::string id;
    // The floor in whole yen. It is empty when the floor cell was blank or the file has no floor
    // column.
    std::optional<std::int64_t> floor;
    std::optional<Step> step;
    // The file line where the row starts. Line breaks inside quoted values and CR LF pairs are
    // counted, so a row can sit further down than its row count suggests.
    int line;
    // Defaulted comparison, so EXPECT_EQ can compare whole vectors of rows field by field.
    friend bool operator==(const Row&, const Row&) = default;
};
// Lets gtest print a Row in failure messages. An empty floor or step shows as "-", and a step is
// shown through its own text() form.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.id << " floor=" << (r.floor ? std::to_string(*r.floor) : "-")
              << " step=" << (r.step ? r.step->text() : "-") << " line=" << r.line;
}

std::vector<Row> rowsOf(const Rules& rules) {
    std::vector<Row> out;
    if (const auto& star = rules.starRow())
        out.push_back({"*", star->floor, star->step, star->line});
    for (const auto& r : rules.rows()) out.push_back({r.itemID, r.floor, r.step, r.line});
    return out;
}

// A 50-yen fixed step, shared by several expected rows and rules below.
const Step yen50 = Step::yen(50);

TEST(RulesFile, AcceptedForms) {
    const struct {
        const char* what;
        std::string content;
        std::vector<Row> rows;  // the "*" row first, then the others in file order
    } cases[] = {
        {"every column rule",
         "item_id,floor,step\ncoat,8000,5%\nbook,500,50\nsigned,,skip\n*,3500,\nmug,0,2.5%\n",
         {{"*", 3500, {}, 5},
          {"coat", 8000, Step::percent(500), 2},
          {"book", 500, yen50, 3},
          {"signed", {}, Step::skip(), 4},
          {"mug", 0, Step::percent(250), 6}}},
        {"byte-order mark, CR LF, any column order, extra columns",
         "\xEF\xBB\xBFnote,step,item_id,floor\r\nhello,2.5%,coat,8000\r\n,,book,\r\n",
         {{"coat", 8000, Step::percent(250), 2}, {"book", {}, {}, 3}}},
        {"quoted values: commas, doubled quotes, line breaks (the next row's line counts them)",
         "item_id,name,floor\n\"a,b\",\"x \"\"y\"\"\nz\",100\n\"c\",\"\",\"200\"\n",
         {{"a,b", 100, {}, 2}, {"c", 200, {}, 4}}},
        {"a floor column alone, lone CR line ends, no line end at the end",
         "item_id,floor\rcoat,9999999\rbook,0",
         {{"coat", 9'999'999, {}, 2}, {"book", 0, {}, 3}}},
        {"a step column alone; blank lines and rows of empty cells are passed over",
         "\nitem_id,step\n\ncoat,SKIP\n,\n  ,\t\nbook,1\n",
         {{"coat", {}, Step::skip(), 4}, {"book", {}, Step::yen(1), 7}}},
        {"header names in any case, with blanks; cells trimmed; short rows",
         " Item_ID , FLOOR ,Step\ncoat, 800 , 0.01% \nbook\n",
         {{"coat", 800, Step::percent(1), 2}, {"book", {}, {}, 3}}},
        {"step forms",
         "item_id,step\na,9999999\nb,90%\nc,2.50%\nd,05%\ne,skip\n",
         {{"a", {}, Step::yen(9'999'999), 2},
          {"b", {}, Step::percent(9000), 3},
          {"c", {}, Step::percent(250), 4},
          {"d", {}, Step::percent(500), 5},
          {"e", {}, Step::skip(), 6}}},
        {"a copy of report.csv with floor and step added: IDs the report guarded lose the \"'\"",
         "item_id,name,first_seen,last_seen,first_price,last_price,lowest_price,observations,"
         "status,floor,step\r\n"
         "coat,\"ウールのコート, グレー\",2025-01-01T09:00:00,2025-01-02T09:00:00,5000,4800,4800,"
         "4,listed,4000,5%\r\n"
         "\"'-dash\",\"二行の\n名前\",2025-01-01T09:00:00,2025-01-02T09:00:00,3800,3600,3600,4,"
         "listed,,\r\n"
         "'plain,x,2025-01-01T09:00:00,2025-01-02T09:00:00,3800,3600,3600,4,listed,,skip\r\n",
         {{"coat", 4000, Step::percent(500), 2},
          {"-dash", {}, {}, 3},
          {"'plain", {}, Step::skip(), 5}}},
    };
    // Every case must parse without error. The exact rows, including each row's line, are then
    // compared.
    for (const auto& c : cases) {
        // The second argument is the file name that error messages show. It does not need to
        // exist, since parse works on the given content only.
        auto rules = Rules::parse(c.content, "r.csv");
        ASSERT_TRUE(rules.ok()) << c.what << ": " << rules.error().message();
        EXPECT_EQ(rowsOf(*rules), c.rows) << c.what;
    }
}

TEST(RulesFile, EachErrorNamesTheLineAndTheColumn) {
    const struct {
        std::string content;
        std::string message;  // after "ZELKORA_RULES file r.csv, "
    } cases[] = {
        {"",
         "line 1: no header row; the first row names the columns: item_id, and floor or step "
         "or both"},
        {"\xEF\xBB\xBF\r\n\r\n",
         "line 1: no header row; the first row names the columns: "
         "item_id, and floor or step or both"},
        {"id,floor,step\na,1,2\n",
         "line 1: no item_id column; the first row names the columns: "
         "item_id, and floor or step or both"},
        {"\nitem_id,name\na,b\n", "line 2: no floor column and no step column"},
        {"item_id,floor,Floor\n",
         "line 1, column 3 (floor): a second floor column (the first is "
         "column 2)"},
        {"item_id,floor\n,100\n", "line 2, column 1 (item_id): no item ID"},
        {"item_id,floor\ncoat,\"8,000\"\n",
         "line 2, column 2 (floor): \"8,000\" is not a floor: "
         "whole yen from 0 to 9999999, in digits only"},
        {"item_id,floor\ncoat,-1\n",
         "line 2, column 2 (floor): \"-1\" is not a floor: whole yen "
         "from 0 to 9999999, in digits only"},
        {"step,floor,item_id\n1,10000000,coat\n",
         "line 2, column 2 (floor): \"10000000\" is not a floor: whole yen from 0 to 9999999, in "
         "digits only"},
        {"item_id,floor\ncoat,4000円\n",
         "line 2, column 2 (floor): \"4000円\" is not a floor: "
         "whole yen from 0 to 9999999, in digits only"},
        {"item_id,floor\ncoat,5%\n",
         "line 2, column 2 (floor): \"5%\" is not a floor: whole yen "
         "from 0 to 9999999, in digits only"},
        {"item_id,step\ncoat,0\n",
         "line 2, column 2 (step): \"0\" is not a step: whole yen from 1 "
         "to 9999999, a percentage above 0 and at most 90 with up to two "
         "decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,0%\n",
         "line 2, column 2 (step): \"0%\" is not a step: whole yen from 1 "
         "to 9999999, a percentage above 0 and at most 90 with up to two "
         "decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,90.01%\n",
         "line 2, column 2 (step): \"90.01%\" is not a step: whole yen "
         "from 1 to 9999999, a percentage above 0 and at most 90 with "
         "up to two decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,2.555%\n",
         "line 2, column 2 (step): \"2.555%\" is not a step: whole yen "
         "from 1 to 9999999, a percentage above 0 and at most 90 with "
         "up to two decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,.5%\n",
         "line 2, column 2 (step): \".5%\" is not a step: whole yen from "
         "1 to 9999999, a percentage above 0 and at most 90 with up to "
         "two decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,5 %\n",
         "line 2, column 2 (step): \"5 %\" is not a step: whole yen from "
         "1 to 9999999, a percentage above 0 and at most 90 with up to "
         "two decimals (5%, 2.5%), or skip"},
        {"item_id,step\nc,10000000\n",
         "line 2, column 2 (step): \"10000000\" is not a step: whole yen from 1 to 9999999, a "
         "percentage above 0 and at most 90 with up to two decimals (5%, 2.5%), or skip"},
        {"item_id,floor\ncoat,1\nbook,2\ncoat,3\n",
         "line 4, column 1 (item_id): a second row for item \"coat\" (the first is on line 2)"},
        {"item_id,floor\n*,1\n*,2\n",
         "line 3, column 1 (item_id): a second * row (the first is on line 2)"},
        {"item_id,floor\n\"coat,1\nbook,2\n",
         "line 2, column 1 (item_id): the quoted value is never closed (a double quote is "
         "missing)"},
        {"item_id,floor\n\"coat\"x,1\n",
         "line 2, column 1 (item_id): text after the closing double quote (a double quote inside "
         "a quoted value is written twice)"},
        {"item_id,floor\nco\"at,1\n",
         "line 2, column 1 (item_id): a double quote inside a value that does not start with one "
         "(quote the whole value and write the double quote twice)"},
        // Shift_JIS, as a spreadsheet's plain "CSV" may save it.
        {"item_id,name,floor\ncoat,\x83\x52\x81\x5B\x83\x67,1\n",
         "line 2, column 2 (name): not UTF-8 (byte 0x83); save the file as UTF-8 (a "
         "spreadsheet's \"CSV UTF-8\")"},
        {"\xFFitem_id,floor\n",
         "line 1, column 1: not UTF-8 (byte 0xFF); save the file as UTF-8 "
         "(a spreadsheet's \"CSV UTF-8\")"},
        // Lines are counted in the file, line breaks inside quoted values and CR LF included.
        {"item_id,name,floor\na,\"x\r\ny\",1\r\nb,z,bad\r\n",
         "line 4, column 3 (floor): \"bad\" is not a floor: whole yen from 0 to 9999999, in digits "
         "only"},
        // A column beyond the header has no name to show.
        {"item_id,floor\na,1,\"x\n",
         "line 2, column 3: the quoted value is never closed (a double "
         "quote is missing)"},
    };
    // A file must be refused, and its message must equal the fixed prefix plus the case's text.
    // The content is quoted in failure output because many cases hold control bytes or line
    // breaks.
    for (const auto& c : cases) {
        auto rules = Rules::parse(c.content, "r.csv");
        ASSERT_FALSE(rules.ok()) << text::quote(c.content);
        EXPECT_EQ(rules.error().message(), "ZELKORA_RULES file r.csv, " + c.message)
            << text::quote(c.content);
    }
}

// An ID cell with blanks at either end names no item on the listings page: refused, so that its
// rule is not lost without a word. A "*" with blanks is still the "*" row.
TEST(RulesFile, ItemIDCellsWithBlanks) {
    // The shared tail of every refusal for an ID with blanks at an end. The cell itself is shown
    // quoted before it, with a tab written as \t.
    const std::string blanks =
        " begins or ends with a blank, which no item ID on the listings page does; write the ID "
        "without it";
    const struct {
        std::string cell;  // as written in the file, between the commas
        std::string id;    // the row's ID, or empty when refused
        std::string error;
    } cases[] = {
        {"*", "*", ""},
        {" * ", "*", ""},
        {"\"\t*\"", "*", ""},
        {"\xE3\x80\x80*", "*", ""},  // an ideographic space, as Japanese input leaves it
        {"a b", "a b", ""},          // inside, a blank is part of the ID
        {"'=sum", "=sum", ""},       // the report's guard still comes off
        {" coat ", "", "\" coat \"" + blanks},
        {"coat ", "", "\"coat \"" + blanks},
        {"\"\tcoat\"", "", "\"\\tcoat\"" + blanks},
        {"coat\xC2\xA0", "", "\"coat\xC2\xA0\"" + blanks},  // a no-break space
        {" '=sum", "", "\" '=sum\"" + blanks},
        {" ", "", "no item ID"},
    };
    // A whitespace-only cell trims to nothing, so it reports a missing ID rather than the blanks
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(text::quote(c.cell));
        const auto rules = Rules::parse("item_id,floor\n" + c.cell + ",5000\n", "r.csv");
        if (!c.error.empty()) {
            ASSERT_FALSE(rules.ok());
            EXPECT_EQ(rules.error().message(),
                      "ZELKORA_RULES file r.csv, line 2, column 1 (item_id): " + c.error);
            continue;
        }
        ASSERT_TRUE(rules.ok()) << rules.error().message();
        EXPECT_EQ(rowsOf(*rules), (std::vector<Row>{{c.id, 5000, {}, 2}}));
    }
    // A blank "*" row and a plain one are two "*" rows.
    const auto twice = Rules::parse("item_id,floor\n*,1\n * ,2\n", "r.csv");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(),
              "ZELKORA_RULES file r.csv, line 3, column 1 (item_id): a second * row (the first is "
              "on line 2)");
}

// Loads a real file, and refuses paths that are missing, not regular files, or too large. A
// refusal is reported in the "cannot be read" form, with the path exactly as passed in.
TEST(RulesFile, LoadReadsRegularFilesOnly) {
    testing::TempDir dir;
    const std::string good = dir.path() + "/rules.csv";
    // Binary mode keeps the CR LF bytes exactly as written.
    std::ofstream(good, std::ios::binary) << "item_id,floor\r\ncoat,8000\r\n";
    auto rules = Rules::load(good);
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    // file() gives back the path that was passed to load, unchanged.
    EXPECT_EQ(rules->file(), good);
    EXPECT_EQ(rules->itemIDs(), std::vector<std::string>{"coat"});

    const std::string fifo = dir.path() + "/fifo";
    // Returns 0 on success. Opening a FIFO for reading would normally block until a writer
    // appears.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.path() + "/big.csv";
    std::ofstream(big) << "item_id,floor\n";
    // Grows the file to one byte beyond MaxRulesFileSize, so only its size, not its content, is
    // the reason for refusal.
    fs::resize_file(big, MaxRulesFileSize + 1);
    const struct {
        std::string path, message;
    } cases[] = {
        {dir.path() + "/missing.csv", "No such file or directory"},
        {dir.path(), "not a regular file"},
        {fifo, "not a regular file"},  // refused at once, not waited on
        {big, "larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        auto failed = Rules::load(c.path);
        ASSERT_FALSE(failed.ok()) << c.path;
        EXPECT_EQ(failed.error().message(),
                  "ZELKORA_RULES file " + c.path + " cannot be read: " + c.message);
    }
    // A malformed file is named by its path as given.
    std::ofstream(good, std::ios::binary) << "item_id,floor\ncoat,x\n";
    EXPECT_EQ(Rules::load(good).error().message(),
              "ZELKORA_RULES file " + good +
                  ", line 2, column 2 (floor): \"x\" is not a floor: whole yen from 0 to 9999999, "
                  "in digits only");
}

// The rules file named by ZELKORA_RULES is loaded along with the other settings. A name missing
// from the map reads as unset, through the Getenv lambda returning nullopt.
TEST(RulesFile, TheSettingsCarryTheRules) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/rules.csv";
    std::ofstream(path) << "item_id,floor,step\n*,,2%\ncoat,8000,\n";
    std::map<std::string, std::string> vars = {
        {"ZELKORA_RULES", path}, {"ZELKORA_MIN_PRICE", "3500"}, {"ZELKORA_PRICE_STEP", "150"}};
    const Getenv env = [&vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    auto s = loadSettings(env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s->rules);
    // coat's floor comes from its own row. Its step cell is empty, so the step comes from the "*"
    // row's 2%, not from ZELKORA_PRICE_STEP's 150.
    const Rule coat = s->ruleFor("coat");
    EXPECT_EQ(coat.floor, 8000);
    EXPECT_EQ(coat.step, Step::percent(200));
    EXPECT_EQ(coat.floorFrom, RuleSource::ItemRow);
    EXPECT_EQ(coat.stepFrom, RuleSource::StarRow);
    EXPECT_EQ(s->ruleFor("other").floor, 3500);  // the "*" row has no floor: the default
    // The report program's loader gives the same.
    auto p = loadPricing(env);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->ruleFor("coat").step, Step::percent(200));
    // A malformed file stops the settings, with its one line.
    std::ofstream(path) << "item_id,floor\n*,1\n*,2\n";
    auto bad = loadSettings(env);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "ZELKORA_RULES file " + path +
                  ", line 3, column 1 (item_id): a second * row (the first is on line 2)");
}

// An item's own cell wins, then the "*" row's cell, then the defaults passed to ruleFor. Floor and
// step are chosen separately, and each records where it came from.
TEST(RuleChoice, ItemRowThenStarRowThenDefaults) {
    auto rules = Rules::parse(
        "item_id,floor,step\n*,3500,2%\ncoat,8000,5%\nbook,,50\nsigned,,skip\nplain,,\n", "r.csv");
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    auto noStar = Rules::parse("item_id,floor,step\ncoat,8000,\n", "r.csv");
    ASSERT_TRUE(noStar.ok());
    using S = RuleSource;
    const Step defaultStep = Step::yen(100);
    const struct {
        const Rules* rules;
        const char* id;
        Rule want;
    } cases[] = {
        {&*rules, "coat", {8000, Step::percent(500), S::ItemRow, S::ItemRow}},
        {&*rules, "book", {3500, yen50, S::StarRow, S::ItemRow}},
        {&*rules, "signed", {3500, Step::skip(), S::StarRow, S::ItemRow}},
        {&*rules, "plain", {3500, Step::percent(200), S::StarRow, S::StarRow}},
        {&*rules, "unnamed", {3500, Step::percent(200), S::StarRow, S::StarRow}},
        {&*rules, "Coat", {3500, Step::percent(200), S::StarRow, S::StarRow}},  // exact bytes
        {&*noStar, "coat", {8000, defaultStep, S::ItemRow, S::Defaults}},
        {&*noStar, "unnamed", {3000, defaultStep, S::Defaults, S::Defaults}},
    };
    for (const auto& c : cases) {
        // "Coat" finds no row because IDs are matched byte for byte, so it falls through to the
        // "*" row. In noStar, an unnamed item takes both defaults: floor 3000 and step 100 yen.
        const Rule got = c.rules->ruleFor(c.id, 3000, defaultStep);
        EXPECT_EQ(got.floor, c.want.floor) << c.id;
        EXPECT_EQ(got.step, c.want.step) << c.id;
        EXPECT_EQ(got.floorFrom, c.want.floorFrom) << c.id;
        EXPECT_EQ(got.stepFrom, c.want.stepFrom) << c.id;
    }
    // Without a rules file every item has the defaults.
    Pricing pricing;
    pricing.minPrice = 4000;
    pricing.priceStep = Step::percent(500);
    const Rule plain = pricing.ruleFor("coat");
    EXPECT_EQ(plain.floor, 4000);
    EXPECT_EQ(plain.step, Step::percent(500));
    EXPECT_EQ(plain.floorFrom, S::Defaults);
    EXPECT_EQ(plain.stepFrom, S::Defaults);
}

// A percentage step is in hundredths of a percent, so percent(500) is 5%. The cut is price times
// step over 10000, rounded half up and at least 1 yen, and the result is then raised to the floor
// if below it. For example, 3159 at 5% gives 157.95, which rounds to 158, so the result is 3001.
// At INT64_MAX and 90% the cut rounds to 8301034833169298226, leaving 922337203685477581.
TEST(PercentStep, RoundsHalfUpToAtLeastOneYenThenTheFloor) {
    const struct {
        std::int64_t price, floor;
        Step step;
        std::int64_t want;
    } cases[] = {
        {5000, 3000, Step::percent(500), 4750},
        {3333, 3000, Step::percent(500), 3166},  // 166.65 rounds to 167
        {30, 0, Step::percent(500), 28},         // 1.5 rounds up to 2
        {10, 0, Step::percent(500), 9},          // 0.5 rounds up to 1
        {29, 0, Step::percent(500), 28},         // 1.45 rounds down to 1
        {1020, 0, Step::percent(250), 994},      // 25.5 rounds up to 26
        {1000, 0, Step::percent(250), 975},
        {10, 0, Step::percent(1), 9},  // 0.001 yen: at least 1
        {9'999'999, 0, Step::percent(1), 9'998'999},
        {10000, 0, Step::percent(9000), 1000},
        // The floor after the step: never below it, a price at it stays, below it is raised
        // (the pass itself keeps such a price as it is and never asks).
        {3100, 3000, Step::percent(500), 3000},
        {3157, 3000, Step::percent(500), 3000},  // 157.85 -> 158 would give 2999
        {3158, 3000, Step::percent(500), 3000},  // exactly the floor
        {3159, 3000, Step::percent(500), 3001},
        {3000, 3000, Step::percent(500), 3000},
        {2500, 3000, Step::percent(500), 3000},
        {0, 0, Step::percent(500), 0},
        // No overflow at the ends of the range.
        {INT64_MAX, 0, Step::percent(9000), 922'337'203'685'477'581},
        {INT64_MAX, 0, Step::yen(9'999'999), INT64_MAX - 9'999'999},
        // A skip keeps every price.
        {5000, 3000, Step::skip(), 5000},
        {2500, 3000, Step::skip(), 2500},
    };
    // The failure output names the price, the step's written form and the floor.
    for (const auto& c : cases)
        EXPECT_EQ(nextPrice(c.price, c.floor, c.step), c.want)
            << c.price << " at " << c.step.text() << " with floor " << c.floor;
}

// text() writes a percentage without trailing zeros: 250 becomes "2.5%" and 205 becomes "2.05%".
// Each non-skip form must also parse back to the same step.
TEST(PercentStep, AsItIsWritten) {
    const struct {
        Step step;
        const char* text;
    } cases[] = {{Step::percent(500), "5%"},    {Step::percent(250), "2.5%"},
                 {Step::percent(205), "2.05%"}, {Step::percent(1), "0.01%"},
                 {Step::percent(9000), "90%"},  {Step::yen(150), "150"},
                 {Step::skip(), "skip"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.step.text(), c.text);
        if (!c.step.isSkip()) {
            EXPECT_EQ(parseStep(c.text, MaxYenSetting, false), c.step) << c.text;
        }
    }
    EXPECT_EQ(parseStep("skip", MaxYenSetting, false), std::nullopt);  // not for the setting
}

}  // namespace
}  // namespace zelkora::config

namespace zelkora::app {
namespace {

using config::Rule;
using config::RuleSource;
using config::Step;

// When the floor and step come from the same source, one source label ends the line. When they
// differ, as in the second case, each part carries its own label.
TEST(RuleLines, ThePreviewNamesTheRuleAndItsSource) {
    EXPECT_EQ(ruleText({8000, Step::percent(500), RuleSource::ItemRow, RuleSource::ItemRow}),
              "ルール: 下限 8000 円・値下げ 5%（商品の行）");
    EXPECT_EQ(ruleText({3500, Step::yen(50), RuleSource::StarRow, RuleSource::ItemRow}),
              "ルール: 下限 3500 円（* の行）・値下げ 50 円（商品の行）");
    EXPECT_EQ(ruleText({3000, Step::yen(100), RuleSource::Defaults, RuleSource::Defaults}),
              "ルール: 下限 3000 円・値下げ 100 円（既定値）");
}

// The line lists rules-file IDs that are absent from the given listed IDs, quoted and in file
// order, with their count. It is empty when there is no rules file or when every row's ID is
// listed. The "*" row is never counted.
TEST(RuleLines, RowsForIDsThatTheListingLacks) {
    config::Settings settings;
    EXPECT_EQ(unlistedRulesLine(settings, {"a"}), "") << "no rules file";
    std::string content = "item_id,floor\n*,1\nb,1\ntypo,1\n\"sp ace\",1\n";
    auto rules = config::Rules::parse(content, "rules.csv");
    ASSERT_TRUE(rules.ok());
    settings.rules = *rules;
    EXPECT_EQ(unlistedRulesLine(settings, {"b", "a", "typo", "sp ace"}), "");
    EXPECT_EQ(unlistedRulesLine(settings, {"b", "a"}),
              "ルールファイル rules.csv の商品 ID のうち、出品中の商品一覧にないもの（2 件）: "
              "\"typo\", \"sp ace\"");
    // A long list names the first 20 and counts the rest.
    content = "item_id,floor\n";
    for (int i = 1; i <= 23; ++i) content += "x" + std::to_string(i) + ",1\n";
    // Twenty-three rows x1 to x23, none listed. The line must count 23, name x1 to x20 and count
    // the remaining 3 without naming x21.
    settings.rules = *config::Rules::parse(content, "r.csv");
    const std::string line = unlistedRulesLine(settings, {});
    EXPECT_NE(line.find("（23 件）: \"x1\", \"x2\","), std::string::npos) << line;
    EXPECT_NE(line.find("\"x20\" ほか 3 件"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"x21\""), std::string::npos) << line;
}

}  // namespace
}  // namespace zelkora::app

namespace zelkora::report {
namespace {

using config::Rule;
using config::RuleSource;
using config::Step;

// The prices along a plan's path, start first.
std::vector<std::int64_t> prices(const Plan& plan) {
    std::vector<std::int64_t> out;
    for (const auto& p : plan.path) out.push_back(p.price);
    return out;
}

// A plan counts the runs from a price down to its rule's floor and keeps the prices on the way.
// Only the rule's floor and step matter here, so both sources are fixed.
TEST(PlanToFloor, RunsAndPath) {
    const auto rule = [](std::int64_t floor, Step step) {
        return Rule{floor, step, RuleSource::ItemRow, RuleSource::ItemRow};
    };
    // A fixed step: the last run takes what is left.
    Plan plan = planToFloor(5000, rule(4000, Step::yen(300)));
    EXPECT_EQ(plan.runs, 4);
    EXPECT_EQ(prices(plan), (std::vector<std::int64_t>{5000, 4700, 4400, 4100, 4000}));
    // A percentage: each run from the price it leaves.
    plan = planToFloor(5000, rule(4000, Step::percent(500)));
    EXPECT_EQ(plan.runs, 5);
    EXPECT_EQ(prices(plan), (std::vector<std::int64_t>{5000, 4750, 4512, 4286, 4072, 4000}));
    plan = planToFloor(9000, rule(8000, Step::percent(500)));
    EXPECT_EQ(prices(plan), (std::vector<std::int64_t>{9000, 8550, 8122, 8000}));
    // Nothing to go: at the floor, below it, or a skip.
    for (const auto& [price, r] :
         {std::pair{3000, rule(3000, Step::yen(100))}, std::pair{2500, rule(3000, Step::yen(100))},
          std::pair{9000, rule(3000, Step::skip())}}) {
        plan = planToFloor(price, r);
        EXPECT_EQ(plan.runs, 0) << price;
        EXPECT_EQ(prices(plan), std::vector<std::int64_t>{price}) << price;
    }
    // A long way: the count matches run-by-run, the path keeps its ends within the points asked.
    for (const Step step : {Step::percent(1), Step::percent(250), Step::yen(7)}) {
        std::int64_t runs = 0;
        for (std::int64_t p = 9'999'999; p > 1000; p = config::nextPrice(p, 1000, step)) ++runs;
        plan = planToFloor(9'999'999, rule(1000, step), 40);
        EXPECT_EQ(plan.runs, runs) << step.text();
        ASSERT_EQ(plan.path.size(), 40u) << step.text();
        EXPECT_EQ(plan.path.front().run, 0);
        EXPECT_EQ(plan.path.front().price, 9'999'999);
        EXPECT_EQ(plan.path.back().run, runs);
        EXPECT_EQ(plan.path.back().price, 1000);
        for (std::size_t i = 1; i < plan.path.size(); ++i) {
            EXPECT_GT(plan.path[i].run, plan.path[i - 1].run);
            EXPECT_LT(plan.path[i].price, plan.path[i - 1].price);
        }
    }
    // A price at the 64-bit limit (a log may hold one): the count and the path stay exact.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // The 100-yen steps from INT64_MAX are counted without walking them. The first point after the
    // start must sit exactly run times 100 below the top.
    plan = planToFloor(top, rule(3000, Step::yen(100)));
    EXPECT_EQ(plan.runs, 92'233'720'368'547'729);  // (top - 3000) / 100, rounded up
    EXPECT_EQ(plan.path.front().price, top);
    EXPECT_EQ(plan.path.back().price, 3000);
    EXPECT_EQ(plan.path[1].price, top - plan.path[1].run * 100);
    plan = planToFloor(top, rule(3000, Step::yen(config::MaxYenSetting)));
    // The division leaves a remainder, so one more, shorter run ends at the floor.
    EXPECT_EQ(plan.runs, (top - 3000) / config::MaxYenSetting + 1);  // with a remainder
    EXPECT_EQ(plan.path.back().price, 3000);
    std::int64_t runs = 0;
    // Counting the 90% runs one by one is cheap, because each run leaves a tenth of the price.
    for (std::int64_t p = top; p > 3000; p = config::nextPrice(p, 3000, Step::percent(9000)))
        ++runs;
    plan = planToFloor(top, rule(3000, Step::percent(9000)));
    EXPECT_EQ(plan.runs, runs);
    EXPECT_EQ(plan.path.back().price, 3000);
}

}  // namespace
}  // namespace zelkora::report
