// The price history report's logic: price log names and lines, the history, CSV and HTML text,
// and a folder read from disk.
#include "report/report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/text.hpp"
#include "report/output.hpp"
#include "support/e2e.hpp"

namespace zelkora::report {
namespace {

namespace fs = std::filesystem;

// One floor for every item, as without a rules file.
config::Pricing floorOf(std::int64_t floor) {
    config::Pricing pricing;
    pricing.minPrice = floor;
    return pricing;
}

struct Scanned {
    ScanResult result;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> prices;
};

Scanned scan(std::string_view text) {
    Scanned s;
    s.result = scanPriceLog(text, [&](const PriceLine& p) {
        s.prices.emplace_back(std::string(p.id), std::string(p.name), p.price);
    });
    return s;
}

// parseEntry sorts one message, given without its date prefix, as a Price, Other or Malformed
// entry, and fills the PriceLine only for a Price.
TEST(ReportPriceLine, Entries) {
    // The cases set the price grammar. A price is digits with an optional minus, then 円, with no
    // plus sign or comma, and it must fit int64: INT64_MAX and INT64_MIN parse, one past INT64_MAX
    // does not. An empty id or a cut-off entry is Malformed. Error lines, page titles and empty
    // text are Other. An empty name or a name with a line feed still makes a Price.
    const struct {
        std::string message;
        EntryKind kind;
        std::string id, name;
        std::int64_t price;
    } cases[] = {
        {"商品 m5000：商品名「ウールのコート」 現在価格（Before）=5000円", EntryKind::Price,
         "m5000", "ウールのコート", 5000},
        {"商品 tw：商品名「二行の\n名前」 現在価格（Before）=3800円", EntryKind::Price, "tw",
         "二行の\n名前", 3800},
        {"商品 e：商品名「」 現在価格（Before）=0円", EntryKind::Price, "e", "", 0},
        {"商品 n：商品名「x」 現在価格（Before）=-100円", EntryKind::Price, "n", "x", -100},
        // A name that holds the text behind it: the last price part is the real one.
        {"商品 q：商品名「a」 現在価格（Before）=1円」 現在価格（Before）=2円", EntryKind::Price,
         "q", "a」 現在価格（Before）=1円", 2},
        {"商品 big：商品名「b」 現在価格（Before）=9223372036854775807円", EntryKind::Price, "big",
         "b", INT64_MAX},
        {"商品 low：商品名「b」 現在価格（Before）=-9223372036854775808円", EntryKind::Price, "low",
         "b", INT64_MIN},
        {"商品 3 の取得エラー: wait timeout", EntryKind::Other, "", "", 0},
        {"商品 comma の価格取得失敗: not an integer: \"4,500\"", EntryKind::Other, "", "", 0},
        {"Page title: 出品した商品", EntryKind::Other, "", "", 0},
        {"ERROR: could not decode message", EntryKind::Other, "", "", 0},
        {"", EntryKind::Other, "", "", 0},
        {"商品 x：商品名「cut", EntryKind::Malformed, "", "", 0},
        {"商品 x：商品名「n」 現在価格（Before）=31", EntryKind::Malformed, "", "", 0},
        {"商品 x：商品名「n」 現在価格（Before）=円", EntryKind::Malformed, "", "", 0},
        {"商品 x：商品名「n」 現在価格（Before）=3,000円", EntryKind::Malformed, "", "", 0},
        {"商品 x：商品名「n」 現在価格（Before）=+5円", EntryKind::Malformed, "", "", 0},
        {"商品 x：商品名「n」 現在価格（Before）=9223372036854775808円", EntryKind::Malformed, "",
         "", 0},
        {"商品 ：商品名「n」 現在価格（Before）=5円", EntryKind::Malformed, "", "", 0},
    };
    // Only Price cases compare the fields, because the cases make no claim about what parseEntry
    // leaves in the line for other kinds. Quoting the message names the failing case even when it
    // is empty or holds a line feed.
    for (const auto& c : cases) {
        PriceLine line;
        EXPECT_EQ(parseEntry(c.message, line), c.kind) << text::quote(c.message);
        if (c.kind != EntryKind::Price) continue;
        EXPECT_EQ(line.id, c.id) << text::quote(c.message);
        EXPECT_EQ(line.name, c.name) << text::quote(c.message);
        EXPECT_EQ(line.price, c.price) << text::quote(c.message);
    }
}

// scanPriceLog splits a whole file into entries at lines that start with the date prefix. It joins
// every other line to the entry before it, reports each price entry through the callback and keeps
// counts in its ScanResult.
TEST(ReportPriceLine, FilesSplitIntoEntries) {
    using P = std::tuple<std::string, std::string, std::int64_t>;
    // The prefix is exactly "YYYY/MM/DD hh:mm:ss" and one space. The second case shows that a line
    // starting with only a date is not a prefix, so it stays inside the name.
    const std::string a = "2025/02/03 09:05:07 ";
    // isPriceLog turns on the first line alone: later valid lines do not save a file whose first
    // line lacks the prefix, and empty text still counts as a price log. cutShort marks text that
    // ends inside an entry that is not yet a full price line. Such a tail adds neither a price nor
    // a malformed count, while a complete last line without its line feed is read normally.
    const struct {
        std::string what, text;
        std::vector<P> prices;
        bool isPriceLog, cutShort;
        std::size_t malformed;
    } cases[] = {
        {"plain lines",
         a + "商品 a：商品名「A」 現在価格（Before）=5000円\n" + a +
             "商品 b：商品名「B」 現在価格（Before）=4000円\n",
         {{"a", "A", 5000}, {"b", "B", 4000}},
         true,
         false,
         0},
        {"a name over three lines, and a line that looks dated but is not a prefix",
         a + "商品 a：商品名「one\n2025/02/03 two\n\nthree」 現在価格（Before）=5000円\n",
         {{"a", "one\n2025/02/03 two\n\nthree", 5000}},
         true,
         false,
         0},
        {"other run log lines, one with a continuation line, are passed over",
         a + "ERROR: a message\nover two lines\n" + a + "商品 0 の取得エラー: x\n" + a +
             "商品 a：商品名「A」 現在価格（Before）=5000円\n",
         {{"a", "A", 5000}},
         true,
         false,
         0},
        {"a preview marker first",
         a + "プレビュー: 価格は変更しません\n" + a +
             "商品 a：商品名「A」 現在価格（Before）=5000円\n",
         {{"a", "A", 5000}},
         true,
         false,
         0},
        {"malformed price lines are counted",
         a + "商品 a：商品名「A」 現在価格（Before）=five円\n" + a +
             "商品 b：商品名「B」 現在価格（Before）=4000円\n",
         {{"b", "B", 4000}},
         true,
         false,
         1},
        {"cut short inside a line",
         a + "商品 a：商品名「A」 現在価格（Before）=5000円\n" + a +
             "商品 b：商品名「B」 現在価格（Bef",
         {{"a", "A", 5000}},
         true,
         true,
         0},
        {"cut short inside a name", a + "商品 b：商品名「first line\nsecond", {}, true, true, 0},
        {"a whole last line without its line feed",
         a + "商品 a：商品名「A」 現在価格（Before）=5000円",
         {{"a", "A", 5000}},
         true,
         false,
         0},
        {"empty", "", {}, true, false, 0},
        {"no prefix on the first line",
         "hello\n" + a + "商品 a：商品名「A」 現在価格（Before）=5円\n",
         {},
         false,
         false,
         0},
        {"a prefix with a letter for a digit",
         "2025/02/O3 09:05:07 商品 a：商品名「A」 現在価格（Before）=5円\n",
         {},
         false,
         false,
         0},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0",
                     9),
         {},
         false,
         false,
         0},
    };
    for (const auto& c : cases) {
        const Scanned s = scan(c.text);
        EXPECT_EQ(s.prices, c.prices) << c.what;
        EXPECT_EQ(s.result.isPriceLog, c.isPriceLog) << c.what;
        EXPECT_EQ(s.result.cutShort, c.cutShort) << c.what;
        EXPECT_EQ(s.result.malformed, c.malformed) << c.what;
        // result.prices counts the same entries the callback received; a price line that fails to
        // parse raises malformed instead.
        EXPECT_EQ(s.result.prices, c.prices.size()) << c.what;
    }
}

// parseLogName accepts only "YYYYMMDDhhmmss.log", or the same with "-N" before ".log"; without a
// suffix the pass is 1. The cases require a real calendar date and time: 29 February only in a
// leap year, month 1 to 12, day from 1, hour below 24, second up to 60. N must be at least 2, have
// no leading zero and not be as large as 99999999999. The name needs exactly fourteen ASCII digits
// and must end exactly in ".log".
TEST(ReportPriceLine, FileNames) {
    const struct {
        std::string name;
        bool ok;
        std::string iso;
        std::uint32_t pass;
    } cases[] = {
        {"20250203090507.log", true, "2025-02-03T09:05:07", 1},
        {"20250203090507-2.log", true, "2025-02-03T09:05:07", 2},
        {"20250203090507-10.log", true, "2025-02-03T09:05:07", 10},
        {"20240229235960.log", true, "2024-02-29T23:59:60", 1},  // leap day, leap second
        {"20250229000000.log", false, "", 0},
        {"20251301000000.log", false, "", 0},
        {"20250100000000.log", false, "", 0},
        {"20250101240000.log", false, "", 0},
        {"20250203090507-02.log", false, "", 0},
        {"20250203090507-0.log", false, "", 0},
        {"20250203090507-1.log", false, "", 0},
        {"20250203090507-.log", false, "", 0},
        {"20250203090507-2a.log", false, "", 0},
        {"20250203090507-99999999999.log", false, "", 0},
        {"2025020309050.log", false, "", 0},
        {"20250203090507.log.bak", false, "", 0},
        {"20250203090507.txt", false, "", 0},
        {"report.html", false, "", 0},
        {"２0250203090507.log", false, "", 0},
    };
    // ASSERT ends the whole test on the first wrong acceptance, and the continue skips the fields
    // of every name rightly refused.
    for (const auto& c : cases) {
        const auto n = parseLogName(c.name);
        ASSERT_EQ(n.has_value(), c.ok) << c.name;
        if (!n) continue;
        EXPECT_EQ(n->iso(), c.iso) << c.name;
        EXPECT_EQ(n->pass, c.pass) << c.name;
    }
    // Time order, and the passes of one second in the order of their numbers.
    std::vector<std::string> names = {"20250203090507-10.log", "20250203090508.log",
                                      "20250203090507-2.log", "20241231235959.log",
                                      "20250203090507.log"};
    // LogName orders by time first, then by pass number as a number. Plain string order would
    // differ twice here: "-10" sorts before "-2" because '1' < '2', and '-' sorts before '.',
    // which would put both numbered passes ahead of the unnumbered pass 1.
    std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
        // Every name in the list is one that parseLogName accepts above, so the optional always
        // holds a value here.
        return *parseLogName(x) < *parseLogName(y);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"20241231235959.log", "20250203090507.log",
                                               "20250203090507-2.log", "20250203090507-10.log",
                                               "20250203090508.log"}));
    // days() counts calendar days, not elapsed time. 2025-02-28 23:59:59 and 2025-03-01 00:00:00
    // are one second apart, yet one day apart in days(), across the end of a 28-day February.
    EXPECT_EQ(
        parseLogName("20250301000000.log")->days() - parseLogName("20250228235959.log")->days(), 1);
    // seconds() counts from 1970-01-01 00:00:00 on the name's own clock, with no time-zone offset
    // applied: one second past that stamp gives 1.
    EXPECT_EQ(parseLogName("19700101000001.log")->seconds(), 1);
}

// csvField quotes a field holding a comma, a quote, LF or CR, or leading or trailing spaces, and
// doubles each quote inside. A field starting with =, +, - or @ or a tab gets a leading apostrophe
// and is then quoted, while = later in the text is left alone. Each invalid UTF-8 byte becomes
// U+FFFD, so a two-byte cut sequence gives two of them. An existing U+FFFD and a bell pass
// unchanged.
TEST(ReportCsv, Fields) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"コート グレー", "コート グレー"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded ", "\" padded \""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"a=b", "a=b"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"\xE3\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a sequence cut short
        {"\xEF\xBF\xBD already", "\xEF\xBF\xBD already"},
        {"bell\a", "bell\a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(csvField(in), want) << text::quote(in);
}

TEST(ReportHtml, TextIsEscaped) {
    // htmlText writes <, >, &, " and ' as entities and keeps LF and tab. It shows NUL, BEL, ESC,
    // DEL and CR as their Control Pictures signs, and turns a C1 control into U+FFFD. Overlong and
    // surrogate encodings are replaced byte by byte with U+FFFD, while valid multi-byte text,
    // four-byte sequences included, is kept. The explicit length 19 keeps the NUL inside the test
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a & \"b\"", "a &amp; &quot;b&quot;"},
        {"two\nlines\ttab", "two\nlines\ttab"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul␀bell␇ esc␛ del␡"},
        {"cr\r", "cr␍"},
        {"c1\xC2\x85", "c1\xEF\xBF\xBD"},
        {"bad\xC0\xAF", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},            // an overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"商品 ¥3,000 \xF0\x9F\x91\x9C", "商品 ¥3,000 \xF0\x9F\x91\x9C"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(htmlText(in), want) << text::quote(in);
    // groupDigits puts a comma every three digits from the right and keeps the sign. INT64_MIN is
    // handled too, though its magnitude does not fit an int64.
    EXPECT_EQ(groupDigits(0), "0");
    EXPECT_EQ(groupDigits(999), "999");
    EXPECT_EQ(groupDigits(1000), "1,000");
    EXPECT_EQ(groupDigits(-1234567), "-1,234,567");
    EXPECT_EQ(groupDigits(INT64_MIN), "-9,223,372,036,854,775,808");
}

// Feeds files given as (name, text) into a history, as the folder reader does.
History historyOf(const std::vector<std::pair<std::string, std::string>>& files) {
    // Files are fed in the order given; every caller lists them oldest first, the order
    // readFolder's sort gives.
    History h;
    for (const auto& [name, text] : files) {
        std::vector<PriceLine> prices;
        std::vector<PriceFailure> failures;
        // The three-argument form also hands each price-failure line to a second callback.
        scanPriceLog(
            text, [&](const PriceLine& p) { prices.push_back(p); },
            [&](const PriceFailure& f) { failures.push_back(f); });
        // A file with no price line only records its time through sawLog and opens no observation.
        // A file with prices opens one through begin, before its add calls. parseLogName is
        // dereferenced unchecked, so every name given must be a valid log name.
        if (prices.empty()) {
            h.sawLog(*parseLogName(name));
        } else {
            h.begin(*parseLogName(name), name);
        }
        for (const PriceLine& p : prices) h.add(p);
        // Failures go in only after all of the file's prices, whichever branch ran. With item c in
        // ReportUnread, a failure line written before a price line for the same item still leaves
        // that item read.
        for (const PriceFailure& f : failures) h.addFailure(f);
    }
    return h;
}

// Every line carries the same date prefix; the times the History keeps come from the file names,
// so the prefix need not match them.
std::string priceLine(const std::string& id, const std::string& name, std::int64_t price) {
    return "2025/02/03 09:05:07 商品 " + id + "：商品名「" + name +
           "」 現在価格（Before）=" + std::to_string(price) + "円\n";
}

// Items keep the order they were first seen in (a, b, c, d), take the name of their newest line,
// and gain one price for each observation they appear in.
TEST(ReportHistory, ItemsStatusesAndTheShopOverTime) {
    const History h = historyOf({
        {"20250101090000.log", priceLine("a", "Coat", 5000) + priceLine("b", "Kettle", 3100) +
                                   priceLine("c", "Mug", 4000)},
        {"20250101090000-2.log", priceLine("a", "Coat", 4900) + priceLine("b", "Kettle", 3000) +
                                     priceLine("c", "Mug", 3900)},
        // The same item twice in one file counts once, with its later line.
        {"20250102090000.log", priceLine("b", "Kettle", 3000) + priceLine("a", "Coat, grey", 4900) +
                                   priceLine("d", "New", 2000) + priceLine("d", "New", 2500)},
    });
    // Two passes in one second are separate observations, so three files give three. The first
    // holds 5000 + 3100 + 4000 = 12100. The last lists three items, not four, because d's two
    // lines count once with the later 2500: 3000 + 4900 + 2500.
    ASSERT_EQ(h.observations().size(), 3u);
    EXPECT_EQ(h.observations()[0].listed, 3);
    EXPECT_EQ(h.observations()[0].totalPrice, 12100);
    EXPECT_EQ(h.observations()[2].listed, 3);
    EXPECT_EQ(h.observations()[2].totalPrice, 3000 + 4900 + 2500);

    ASSERT_EQ(h.items().size(), 4u);
    const Item& a = h.items()[0];
    // a's name is its newest line's "Coat, grey"; its three observations give a first price of
    // 5000 and a last of 4900.
    EXPECT_EQ(a.name, "Coat, grey");
    EXPECT_EQ(a.prices.size(), 3u);
    EXPECT_EQ(a.firstPrice(), 5000);
    EXPECT_EQ(a.lastPrice(), 4900);
    const Item& d = h.items()[3];
    EXPECT_EQ(d.prices.size(), 1u);
    EXPECT_EQ(d.lastPrice(), 2500);
    // lowestPrice takes every line read, so d's overwritten 2000 stays lowest although its kept
    // price is 2500.
    EXPECT_EQ(d.lowestPrice, 2000);

    // For a listed item, the floor is inclusive. b at 3000 is AtFloor with floor 3000 and Listed
    // with floor 2999. c is Gone because the newest file lacks it, and d at 2500 is below the
    // floor.
    EXPECT_EQ(h.status(a, 3000), Status::Listed);
    EXPECT_EQ(h.status(h.items()[1], 3000), Status::AtFloor);  // at the floor
    EXPECT_EQ(h.status(h.items()[1], 2999), Status::Listed);
    EXPECT_EQ(h.status(h.items()[2], 3000), Status::Gone);
    EXPECT_EQ(h.status(d, 3000), Status::AtFloor);  // below it
    // The newest file's order.
    EXPECT_EQ(h.newest(), (std::vector<std::uint32_t>{1, 0, 3}));

    // The CSV starts with a UTF-8 byte order mark, ends each row with CRLF and follows item order.
    // c's first and last seen are the same second because its two observations are passes 1 and 2
    // of 2025-01-01 09:00:00.
    EXPECT_EQ(
        renderCsv(h, floorOf(3000)),
        "\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,lowest_price,"
        "observations,status,price_error\r\n"
        "a,\"Coat, grey\",2025-01-01T09:00:00,2025-01-02T09:00:00,5000,4900,4900,3,listed,\r\n"
        "b,Kettle,2025-01-01T09:00:00,2025-01-02T09:00:00,3100,3000,3000,3,at_floor,\r\n"
        "c,Mug,2025-01-01T09:00:00,2025-01-01T09:00:00,4000,3900,3900,2,gone,\r\n"
        "d,New,2025-01-02T09:00:00,2025-01-02T09:00:00,2500,2500,2000,1,at_floor,\r\n");
}

// A local time as a price log file's name gives it: "20250103080000".
LogName at(const std::string& stamp) {
    // The stamp must be fourteen digits that parseLogName accepts, since the optional is
    // dereferenced unchecked.
    return *parseLogName(stamp + ".log");
}

std::string failureLine(const std::string& id, const std::string& error) {
    // parseEntry sorts this shape as Other, as the comma case in Entries shows. Only the
    // three-argument scan hands it on, as a PriceFailure holding the id and the text after ": ".
    return "2025/02/03 09:05:07 商品 " + id + " の価格取得失敗: " + error + "\n";
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one byte past each hit, so overlapping matches would each count.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An item whose price text the newest price log could not read is still listed, at a price the
// report does not know: marked as such on the page, in the CSV and in the summary, never gone and
// never an ordinary listed item.
TEST(ReportUnread, ItemsWhosePriceTheNewestLogCouldNotRead) {
    // Only the newest file's failures matter: x fails in the older file and appears in neither
    // unread nor the CSV. In the newest file b is only failed, c is failed and then read, and n
    // was never priced in any file.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"20250101090000.log", priceLine("a", "A", 5000) + priceLine("b", "B", 3000) +
                                   priceLine("c", "C", 4000) + priceLine("d", "D", 4500) +
                                   failureLine("x", "not an integer: \"old\"")},  // not the newest
        {"20250102090000.log",
         priceLine("a", "A", 4900) + failureLine("b", "not an integer: \"3000（税込）\"") +
             // Listed twice, read once: its price is known.
             failureLine("c", "not an integer: \"\"") + priceLine("c", "C", 3900) +
             failureLine("n", "not an integer: \"=<価格未定>\"") +
             failureLine("b", "a second line for the same item")},
    };
    const History h = historyOf(files);
    const auto unread = h.unread();
    // unread holds b and n; c is left out because the same file also read its price.
    ASSERT_EQ(unread.size(), 2u);
    EXPECT_EQ(unread[0].id, "b");
    // Of b's two failure lines, the first one's error is kept.
    EXPECT_EQ(unread[0].error, "not an integer: \"3000（税込）\"");
    ASSERT_NE(unread[0].item, nullptr);
    // b's item keeps the 3000 from the older file, the last price read for it.
    EXPECT_EQ(unread[0].item->lastPrice(), 3000);
    EXPECT_EQ(unread[1].id, "n");
    // n has no item, since no file ever read a price for it.
    EXPECT_EQ(unread[1].item, nullptr);
    const auto& items = h.items();
    EXPECT_TRUE(h.isUnread(items[1]));
    EXPECT_FALSE(h.isUnread(items[2]));
    // b is judged at its last read price, 3000, which meets the floor, even though the newest file
    // has no price for it. d, simply absent from the newest file, is gone.
    EXPECT_EQ(h.status(items[1], 3000), Status::AtFloor);  // at its last price read, not gone
    EXPECT_EQ(h.status(items[3], 3000), Status::Gone);

    // b's row keeps its older first and last seen and carries the error in price_error. n gets a
    // row with empty times and prices, zero observations and status listed, and x has no row.
    EXPECT_EQ(renderCsv(h, floorOf(3000)),
              "\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,lowest_price,"
              "observations,status,price_error\r\n"
              "a,A,2025-01-01T09:00:00,2025-01-02T09:00:00,5000,4900,4900,2,listed,\r\n"
              "b,B,2025-01-01T09:00:00,2025-01-01T09:00:00,3000,3000,3000,1,at_floor,"
              "\"not an integer: \"\"3000（税込）\"\"\"\r\n"
              "c,C,2025-01-01T09:00:00,2025-01-02T09:00:00,4000,3900,3900,2,listed,\r\n"
              "d,D,2025-01-01T09:00:00,2025-01-01T09:00:00,4500,4500,4500,1,gone,\r\n"
              "n,,,,,,,0,listed,\"not an integer: \"\"=<価格未定>\"\"\"\r\n");

    // The now of 2025-01-02 10:00:00 is one hour after the newest log, so no age line is added and
    // there are four lines. Listed counts only a and c, 4900 + 3900 = 8,800. b meets the floor
    // but, being unread, is not among the 0 at or below it.
    const auto lines = summaryLines(h, floorOf(3000), "ZelkoraLog", at("20250102100000"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "価格ログ 2 件: 2025-01-01 09:00:00 〜 2025-01-02 09:00:00",
                         "出品中 2 件、合計 8,800 円。うち下限 3,000 円以下が 0 件",
                         "出品終了 1 件（以前の価格ログにあり、最新の価格ログにない商品）",
                         "価格を読み取れなかった商品 2 件（2025-01-02 09:00:00 の価格ログに価格取得"
                         "失敗の行があり、価格の行がない商品。出品中の数には入っていません）"}));

    // Each item gets one row: b and n appear only as unread, never also as listed or at_floor. The
    // error is escaped, so "<価格未定>" never appears raw, and the unread section comes before the
    // listed one.
    const std::string page = renderHtml(h, {"ZelkoraLog", "2025-01-02 10:00", floorOf(3000)});
    EXPECT_EQ(occurrences(page, "<tr class=\"item unread\">"), 2u);
    EXPECT_EQ(occurrences(page, "<tr class=\"item listed\">"), 2u);  // a and c
    EXPECT_EQ(occurrences(page, "<tr class=\"item at_floor\">"), 0u);
    EXPECT_EQ(occurrences(page, "<tr class=\"item gone\">"), 1u);  // d
    EXPECT_NE(page.find("<b id=\"unread-now\">2</b>"), std::string::npos);
    EXPECT_NE(page.find("not an integer: &quot;=&lt;価格未定&gt;&quot;"), std::string::npos);
    EXPECT_EQ(page.find("<価格未定>"), std::string::npos);
    EXPECT_LT(page.find("id=\"unread\""), page.find("id=\"listed\""));
    EXPECT_EQ(page.find("empty-log"), std::string::npos);  // the newest file has prices

    // A newer file that found nothing is passed over: the items stay unread, not gone, and the
    // newest run is told to have found no item.
    auto withEmpty = files;
    // The empty file is newer but has no price line, so it only marks a time; unread and unreadIn
    // still refer to the 2025-01-02 file.
    withEmpty.emplace_back("20250103090000.log", "");
    const History later = historyOf(withEmpty);
    EXPECT_EQ(later.unread().size(), 2u);
    EXPECT_EQ(later.status(later.items()[1], 3000), Status::AtFloor);
    EXPECT_EQ(later.unreadIn(), at("20250102090000"));
    // emptyNewest reports the empty newest run after a run with items: listed is that earlier
    // run's 2, and unread is 0.
    const auto empty = emptyNewest(later);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->unread, 0u);
    EXPECT_EQ(empty->listed, 2);

    // Without a failure line the page and the CSV are those of every other history.
    const History plain = historyOf({{"20250101090000.log", priceLine("a", "A", 5000)}});
    // No class, id or text holding "unread" appears when there is no failure line.
    EXPECT_EQ(renderHtml(plain, {"ZelkoraLog", "2025-01-02 10:00", floorOf(3000)}).find("unread"),
              std::string::npos);
}

// A newest file whose every price text failed is no observation, and it found items: the warning
// says that no price was read, not that no item was found.
TEST(ReportUnread, NewestLogReadNoPriceAtAll) {
    // The newest file holds only failure lines, so it adds no observation. a and b become unread,
    // and a is still judged at its last read 5000, above the floor.
    const History h = historyOf({
        {"20250101090000.log", priceLine("a", "A", 5000) + priceLine("b", "B", 4000)},
        {"20250102090000.log", failureLine("a", "not an integer: \"5000（税込）\"") +
                                   failureLine("b", "not an integer: \"4000（税込）\"")},
    });
    ASSERT_EQ(h.observations().size(), 1u);
    EXPECT_EQ(h.unread().size(), 2u);
    EXPECT_EQ(h.status(h.items()[0], 3000), Status::Listed);
    // The fifth line is the warning that no price was read; it counts the newest file's 2 failures
    // and the 2 prices of the file before.
    const auto lines = summaryLines(h, floorOf(3000), "ZelkoraLog", at("20250102100000"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4],
              "警告: 最新の価格ログ（2025-01-02 09:00:00）では、どの商品の価格も読み取れませんでし"
              "た（2 件）。その前の価格ログ（2025-01-01 09:00:00）では 2 件の価格を読み取れました。"
              "出品中の商品一覧の価格の表示が変わった可能性があります");
    // Both items appear once, as unread, so the listed heading counts 0.
    const std::string page = renderHtml(h, {"ZelkoraLog", "2025-01-02 10:00", floorOf(3000)});
    EXPECT_EQ(occurrences(page, "<tr class=\"item unread\">"), 2u);
    EXPECT_EQ(occurrences(page, "<tr class=\"item listed\">"), 0u);  // shown once, as unread
    EXPECT_NE(page.find("出品中の商品（0）"), std::string::npos);
    EXPECT_NE(page.find("<strong>最新の価格ログでは、どの商品の価格も読み取れませんでした。"),
              std::string::npos);
}

// The newest run found no item after one that had some: told once, for the files of one run (a
// run writes two), and never again for the next run's empty files; what came before decides N.
TEST(ReportEmptyNewest, ToldOnceAfterARunWithItems) {
    // By these cases, a warning stands when the newest file has no price line and the last file
    // with prices is at most two files back. listed is that file's item count, and before is its
    // time. No file with prices, a newest file with prices, or three empty files in a row give no
    // warning.
    const struct {
        std::string files;    // one letter per day: P a file with prices, E one without
        std::int64_t listed;  // 0: no warning
        std::string before;
    } cases[] = {
        {"P", 0, ""},          {"E", 0, ""},           {"EE", 0, ""},
        {"PE", 2, "20250101"}, {"PEE", 2, "20250101"}, {"PEEE", 0, ""},
        {"PEP", 0, ""},        {"PPE", 3, "20250102"}, {"PEEPE", 3, "20250104"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> files;
        // items starts at 1 and grows before each P file is written, so the first P file holds 2
        // lines and each later one holds one more. In PEEPE the day-4 file holds 3, the count the
        // warning reports.
        std::int64_t items = 1;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            std::string text;
            if (c.files[i] == 'P') {
                ++items;
                for (std::int64_t k = 0; k < items; ++k)
                    text += priceLine("i" + std::to_string(k), "I", 5000);
            }
            // The day is a single digit, so a case can hold at most nine files.
            files.emplace_back("2025010" + std::to_string(i + 1) + "090000.log", text);
        }
        const auto empty = emptyNewest(historyOf(files));
        ASSERT_EQ(empty.has_value(), c.listed > 0) << c.files;
        if (!empty) continue;
        EXPECT_EQ(empty->listed, c.listed) << c.files;
        EXPECT_EQ(empty->before, at(c.before + "090000")) << c.files;
        EXPECT_EQ(empty->newest, at("2025010" + std::to_string(c.files.size()) + "090000"))
            << c.files;
        // The empty files here hold no failure lines, so no item is unread.
        EXPECT_EQ(empty->unread, 0u) << c.files;
    }
}

// Item names and the title go through the HTML escaping, and the page has no script and no "http"
// text. Each item has exactly one row: a, listed in the newest file, and g, gone.
TEST(ReportHtml, PageHoldsEveryItemOnceAndEscapesNames) {
    const History h = historyOf({
        {"20250101090000.log",
         priceLine("a", "<b>bold</b> & co", 5000) + priceLine("g", "Gone \"one\"", 4000)},
        {"20250102090000.log", priceLine("a", "<b>bold</b> & co", 4900)},
    });
    const std::string page = renderHtml(h, {"Zelkora<Log>", "2025-01-02 10:00", floorOf(3000)});
    EXPECT_EQ(page.find("<b>bold"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;bold&lt;/b&gt; &amp; co"), std::string::npos);
    EXPECT_NE(page.find("Gone &quot;one&quot;"), std::string::npos);
    EXPECT_NE(page.find("Zelkora&lt;Log&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);  // nothing loaded from anywhere
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<tr class=\"item listed\">"), 1u);
    EXPECT_EQ(count("<tr class=\"item gone\">"), 1u);

    // An empty History gives the no-logs block and no svg element.
    const std::string empty =
        renderHtml(History{}, {"ZelkoraLog", "2025-01-02 10:00", floorOf(3000)});
    EXPECT_NE(empty.find("id=\"no-logs\""), std::string::npos);
    EXPECT_EQ(empty.find("<svg"), std::string::npos);
}

// The warning of a page or a summary whose newest price log is more than two days old: none up to
// two days, the whole days after that; a log from the future (a clock set back) is not old.
TEST(ReportStaleLogs, AgeOfTheNewestPriceLog) {
    // The newest log is 2025-01-03 09:00:00. A warning needs more than two days, and then counts
    // whole days: one second past two days gives 2, 2025-01-06 09:00:00 gives 3, and 2025-02-03
    // 12:00:00 gives 31. Reaching 2028-03-01 takes 1095 days to 2028-01-03 and 58 more through 29
    // February, 1153 in all.
    const History h = historyOf({
        {"20250101090000.log", priceLine("a", "A", 5000)},
        {"20250103090000.log", priceLine("a", "A", 4900)},
    });
    const struct {
        std::string now;
        std::int64_t days;  // 0: no warning
    } cases[] = {
        {"20250103090000", 0},    {"20250105090000", 0},  // exactly two days
        {"20250105090001", 2},    {"20250106085959", 2}, {"20250106090000", 3},
        {"20250203120000", 31},   {"20250102090000", 0},  // before the newest log
        {"20280301090000", 1153},                         // across a leap day
    };
    for (const auto& c : cases) {
        const auto stale = staleLogs(h, at(c.now));
        EXPECT_EQ(stale ? stale->days : 0, c.days) << c.now;
        const auto lines = summaryLines(h, floorOf(3000), "ZelkoraLog", at(c.now));
        // The age warning adds a fourth line to the summary's three.
        ASSERT_EQ(lines.size(), stale ? 4u : 3u) << c.now;
        if (!stale) continue;
        EXPECT_EQ(stale->newest, at("20250103090000")) << c.now;
        EXPECT_EQ(lines[3], "警告: " + std::to_string(c.days) +
                                " 日間、新しい価格ログがありません（最新は 2025-01-03 09:00:00）。"
                                "毎日の実行が価格ログを作っていません（サインインしていない、"
                                "ブラウザを起動できない、タイマーが止まっている、のいずれかです）");
    }
    // With no log there is no newest time to age.
    EXPECT_FALSE(staleLogs(History{}, at("20250103090000")));  // no log, no age
}

// The page: with a fresh newest log it is byte for byte the page without an age; with an old one
// the warning stands once, right under the title.
TEST(ReportStaleLogs, WarningAtTheTopOfThePage) {
    // The fourth render field is the now the age is measured from. At 2025-01-05 09:00:00, exactly
    // two days after the newest log, the page must equal the one without it.
    const History h = historyOf({
        {"20250101090000.log", priceLine("a", "A", 5000)},
        {"20250103090000.log", priceLine("a", "A", 4900)},
    });
    const std::string plain = renderHtml(h, {"ZelkoraLog", "2025-01-04 10:00", floorOf(3000)});
    EXPECT_EQ(
        renderHtml(h, {"ZelkoraLog", "2025-01-04 10:00", floorOf(3000), at("20250105090000")}),
        plain);
    EXPECT_EQ(plain.find("warning"), std::string::npos);
    EXPECT_NE(plain.find("<html lang=\"ja\">"), std::string::npos);

    // At 2025-01-09 10:00:00 the newest log is six days and one hour old, so the warning says 6
    // days and gives the log's time to the minute.
    std::string page =
        renderHtml(h, {"ZelkoraLog", "2025-01-04 10:00", floorOf(3000), at("20250109100000")});
    const std::string warning =
        "<p class=\"warning\" id=\"stale-logs\" role=\"alert\"><strong>6 日間、新しい価格ログが"
        "ありません。</strong>最新は 2025-01-03 09:00 のものです。毎日の実行が価格ログを作っていま"
        "せん（サインインしていない、ブラウザを起動できない、タイマーが止まっている、のいずれか"
        "です）。zelkora-discount を手で実行して、理由を確かめてください。</p>\n";
    const std::string title = "<h1>価格の推移</h1>\n";
    // The warning must follow the h1 directly.
    const auto top = page.find(title + warning);
    ASSERT_NE(top, std::string::npos) << page;
    const auto after = top + title.size();
    EXPECT_EQ(page.find("stale-logs", after + warning.size()), std::string::npos);  // once
    // Taken out with its style, the rest is the page without an age.
    page.erase(after, warning.size());
    // The warning's style runs from "\n.warning{" to just before "</style>", so removing that span
    // as well must give back the plain page byte for byte.
    page.erase(page.find("\n.warning{"), page.find("</style>") - page.find("\n.warning{"));
    EXPECT_EQ(page, plain);
}

// A folder on disk, read by the same code as the program.
class ReportFolder : public ::testing::Test {
  protected:
    // Binary mode writes the bytes as given, and the temporary stream is closed at the end of the
    // statement, before anything reads the file.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
    }
    // The folder each test of this fixture writes into and reads back.
    testing::TempDir dir;
};

// The logs are written out of time order, so readFolder must sort them by LogName.
TEST_F(ReportFolder, ReadsLogsInTimeOrderAndPassesOverTheRest) {
    write("20250102090000.log", priceLine("a", "A", 4800));
    write("20250101090000-10.log", priceLine("a", "A", 4900));
    write("20250101090000-2.log", priceLine("a", "A", 5000));
    write("20250101090000.log", priceLine("a", "A", 5100));
    write("20250103090000.log", "");                                   // empty
    write("20250104090000.log", "2025/01/04 09:00:00 ERROR: boom\n");  // no price line
    write("20250105090000.log", "PK\x03\x04 zip");                     // not a price log
    write("notes.txt", "hello");
    write("report.html", "old");
    write("report.csv", "old");
    // The folder with a log's name gets a warning; sub, report.html and report.csv get none, and
    // notes.txt is warned about as not a price log.
    fs::create_directory(dir.path() + "/20250106090000.log");  // a folder with a log's name
    fs::create_directory(dir.path() + "/sub");

    std::ostringstream warnings;
    auto h = readFolder(dir.path(), warnings);
    ASSERT_TRUE(h.ok()) << h.error().message();
    std::vector<std::int64_t> prices;
    for (const auto& p : h->items().at(0).prices) prices.push_back(p.price);
    // Time order, then pass order: 2025-01-01 pass 1, pass 2, pass 10, then 2025-01-02.
    EXPECT_EQ(prices, (std::vector<std::int64_t>{5100, 5000, 4900, 4800}));

    const std::string w = warnings.str();
    // One warning line for each file passed over: five.
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 5) << w;
    for (const char* name : {"20250103090000.log: empty", "20250104090000.log: no price line",
                             "20250105090000.log: not a price log", "notes.txt: not a price log",
                             "20250106090000.log: not a regular file"})
        EXPECT_NE(w.find(name), std::string::npos) << name << "\n" << w;
}

// Only regular files of at most 64 MiB are read: a FIFO would block the report until a writer came,
// a device such as /dev/zero never ends, a huge file is not a log the tool wrote.
TEST_F(ReportFolder, PassesOverWhatIsNotARegularFileOrTooBig) {
    write("20250101090000.log", priceLine("a", "A", 5000));
    const std::string fifo = dir.path() + "/20250102090000.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link has a log's name but leads to a device.
    fs::create_symlink("/dev/zero", dir.path() + "/20250103090000.log");
    constexpr std::uintmax_t kMiB = 1024 * 1024;
    write("20250104090000.log", "");
    // 64 MiB + 1 is 67108865 bytes, one past the bound, and the warning gives that exact size.
    fs::resize_file(dir.path() + "/20250104090000.log", 64 * kMiB + 1);  // sparse
    write("20250105090000.log", "");
    // Exactly 64 MiB of zero bytes is read and then refused as not a price log.
    fs::resize_file(dir.path() + "/20250105090000.log", 64 * kMiB);  // at the bound: read

    std::ostringstream warnings;
    // readFolder runs on its own thread, so a read blocked on the FIFO cannot hold the test past
    // 30 seconds.
    auto reading = std::async(std::launch::async, [&] { return readFolder(dir.path(), warnings); });
    if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go on
        // FAIL returns at once, and the future from std::async then waits for its thread in its
        // destructor; opening the write end first is what lets that wait end.
        FAIL() << "the report waited on the FIFO";
    }
    auto h = reading.get();
    ASSERT_TRUE(h.ok()) << h.error().message();
    // Of the five files, only the first is read as an observation.
    ASSERT_EQ(h->observations().size(), 1u);
    EXPECT_EQ(h->observations()[0].fileName, "20250101090000.log");

    const std::string w = warnings.str();
    // Four lines, one for each other file.
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 4) << w;
    for (const char* line :
         {"20250102090000.log: not a regular file\n", "20250103090000.log: not a regular file\n",
          "20250104090000.log: 67108865 bytes, more than 64 MiB\n",
          "20250105090000.log: not a price log"})
        EXPECT_NE(w.find(line), std::string::npos) << line << "\n" << w;
}

// Two passes on 2025-01-01 and one file on 2025-01-02: a stays listed at 4900, and b is gone.
TEST_F(ReportFolder, WritesBothFilesAndTheSummary) {
    write("20250101090000.log", priceLine("a", "A", 5000) + priceLine("b", "B", 3100));
    write("20250101090000-2.log", priceLine("a", "A", 4900) + priceLine("b", "B", 3000));
    write("20250102090000.log", priceLine("a", "A", 4900));
    std::ostringstream out, err;
    const LogName now = at("20250104090000");  // the newest log is two days old, not more
    // makeReport prints the HTML path, the CSV path and then the summary on out, returning 0 with
    // nothing on err.
    ASSERT_EQ(makeReport(dir.path(), floorOf(3000), now, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), dir.path() + "/report.html\n" + dir.path() + "/report.csv\n" +
                             "価格ログ 3 件: 2025-01-01 09:00:00 〜 2025-01-02 09:00:00\n"
                             "出品中 1 件、合計 4,900 円。うち下限 3,000 円以下が 0 件\n"
                             "出品終了 1 件（以前の価格ログにあり、最新の価格ログにない商品）\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(testing::readFile(dir.path() + "/report.csv").find("b,B,"), std::string::npos);
    const std::string page = testing::readFile(dir.path() + "/report.html");
    EXPECT_NE(page.find("作成 2025-01-04 09:00</p>"), std::string::npos);
    EXPECT_EQ(page.find("stale-logs"), std::string::npos);
    // Nothing else is left in the folder; a second report replaces the first.
    ASSERT_EQ(makeReport(dir.path(), floorOf(3000), now, out, err), 0) << err.str();
    // Listing the folder after the second run must show only the three logs and the two reports.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"20250101090000-2.log", "20250101090000.log",
                                               "20250102090000.log", "report.csv", "report.html"}));
}

// A run that wrote price log files without a price line (an empty shop, a pass that stopped
// early) still wrote them: their time is the newest price log's, told beside the range. After a
// file with items, such a file is also the newest run's finding of no item, told beside the age
// of the newest price log when that is old too.
TEST_F(ReportFolder, FilesWithoutPriceLinesCountForTheNewestLog) {
    // With only a file without price lines and one that is not a price log, the summary says no
    // price log has price lines and gives the empty file's time; the zip counts for nothing.
    write("20250105090000.log", "");
    write("20250107090000.log", "PK\x03\x04 zip");  // not a price log: not counted
    std::ostringstream out, err;
    ASSERT_EQ(makeReport(dir.path(), floorOf(3000), at("20250106090000"), out, err), 0);
    // Skipping past ".csv" and its line feed drops the two path lines and leaves only the summary.
    EXPECT_EQ(out.str().substr(out.str().find(".csv\n") + 5),
              dir.path() +
                  " に価格の行のある価格ログがありません（最新の価格ログ 2025-01-05 "
                  "09:00:00）\n出品中 0 件\n出品終了 0 件\n");
    EXPECT_NE(testing::readFile(dir.path() + "/report.html")
                  .find(dir.path() + " には、まだ価格の行のある価格ログがありません（最新の価格ロ"
                                     "グは 2025-01-05 09:00 のもの）。"),
              std::string::npos);

    // A file with prices four days earlier makes the empty 2025-01-05 file the newest run's
    // finding of no item after a run with 1 listed item.
    write("20250101090000.log", priceLine("a", "A", 5000));
    const std::string stale =
        "警告: 3 日間、新しい価格ログがありません（最新は 2025-01-05 09:00:00）。毎日の実行が価格"
        "ログを作っていません（サインインしていない、ブラウザを起動できない、タイマーが止まって"
        "いる、のいずれかです）\n";
    // At 2025-01-06 the newest log is one day old and no age line comes. At 2025-01-08 it is three
    // days old, and the age warning comes before the empty-run warning.
    for (const auto& [now, last] : {std::pair<const char*, std::string>{"20250106090000", ""},
                                    std::pair<const char*, std::string>{"20250108090000", stale}}) {
        std::ostringstream out2, err2;
        ASSERT_EQ(makeReport(dir.path(), floorOf(3000), at(now), out2, err2), 0);
        EXPECT_EQ(out2.str().substr(out2.str().find(".csv\n") + 5),
                  "価格ログ 1 件: 2025-01-01 09:00:00 〜 2025-01-01 09:00:00（最新の価格ログ "
                  "2025-01-05 09:00:00 には価格の行がありません）\n出品中 1 件、合計 5,000 円。"
                  "うち下限 3,000 円以下が 0 件\n出品終了 0 件（以前の価格ログにあり、最新の価格"
                  "ログにない商品）\n" +
                      last +
                      "警告: 最新の価格ログ（2025-01-05 09:00:00）では商品が 1 件も見つかりません"
                      "でした。その前の価格ログ（2025-01-01 09:00:00）では 1 件が出品中でした。"
                      "まだ出品中の商品があるなら、出品中の商品一覧を読み取れなかったということ"
                      "です\n")
            << now;
        const std::string page = testing::readFile(dir.path() + "/report.html");
        EXPECT_NE(page.find("<time datetime=\"2025-01-01T09:00:00\">2025-01-01 09:00</time> 〜 "
                            "<time datetime=\"2025-01-01T09:00:00\">2025-01-01 09:00</time> · "
                            "最新の価格ログ <time datetime=\"2025-01-05T09:00:00\">2025-01-05 "
                            "09:00</time>（価格の行なし） · 下限"),
                  std::string::npos);
        // The age first, then what the newest price log found, right under the title.
        const auto staleAt = page.find("id=\"stale-logs\""),
                   emptyAt = page.find("id=\"empty-log\"");
        // The age block is on the page only when the summary has its age line, while the empty-run
        // block is there in both runs.
        EXPECT_EQ(staleAt != std::string::npos, !last.empty()) << now;
        ASSERT_NE(emptyAt, std::string::npos) << now;
        if (staleAt != std::string::npos) {
            EXPECT_LT(staleAt, emptyAt);
        }
        // One request for a run by hand, in the first warning.
        EXPECT_EQ(occurrences(page, "zelkora-discount を手で実行して"), 1u) << now;
        // The warnings stand above the meta paragraph.
        EXPECT_LT(emptyAt, page.find("<p class=\"meta\">"));
    }
}

// An empty folder is no error: exit 0, the no-logs page, and a CSV with only its byte order mark
// and header row.
TEST_F(ReportFolder, EmptyMissingAndUnwritableFolders) {
    std::ostringstream out, err;
    EXPECT_EQ(makeReport(dir.path(), floorOf(3000), at("20250101090000"), out, err), 0)
        << err.str();
    EXPECT_NE(out.str().find(dir.path() + " に価格ログがありません\n"), std::string::npos);
    EXPECT_NE(testing::readFile(dir.path() + "/report.html").find("no-logs"), std::string::npos);
    EXPECT_EQ(testing::readFile(dir.path() + "/report.csv"),
              "\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,lowest_price,"
              "observations,status,price_error\r\n");

    std::ostringstream out2, err2;
    // A folder that cannot be read exits 2, with the system's error text on err and nothing on
    // out.
    EXPECT_EQ(makeReport(dir.path() + "/missing", floorOf(3000), at("20250101090000"), out2, err2),
              2);
    EXPECT_EQ(err2.str(), "zelkora-price-report: cannot read the folder " + dir.path() +
                              "/missing: No such file or directory\n");
    EXPECT_EQ(out2.str(), "");

    // A report that cannot be written (a folder in the way): exit 1, nothing half-made left.
    fs::remove(dir.path() + "/report.html");
    // A non-empty folder named report.html makes the final rename fail.
    fs::create_directories(dir.path() + "/report.html/keep");
    std::ostringstream out3, err3;
    // A failed write exits 1 and prints no summary.
    EXPECT_EQ(makeReport(dir.path(), floorOf(3000), at("20250101090000"), out3, err3), 1);
    EXPECT_NE(err3.str().find("cannot write " + dir.path() + "/report.html: rename: "),
              std::string::npos)
        << err3.str();
    EXPECT_EQ(out3.str(), "");
    std::size_t entries = 0;
    // Every directory entry has a name, so this counts all of them; two means the failed run added
    // nothing beside the folder and report.csv.
    for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "";
    EXPECT_EQ(entries, 2u);  // report.html (the folder) and report.csv from before
}

}  // namespace
}  // namespace zelkora::report
