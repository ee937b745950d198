// The price log file as a restore reads it: strictly, every line one that the tool writes, or the
// file is refused with the line named.
#include "common/price_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/e2e.hpp"

namespace zelkora::pricelog {
namespace {

// The stamp that begins every run log line. file() puts it before each message.
constexpr const char* kAt = "2026/12/17 09:00:01 ";

// The file of the given messages, each a run log line.
std::string file(const std::vector<std::string>& messages) {
    std::string text;
    // Each message ends in a newline, so text from file() always ends in one. The cut-short case
    // adds a last line without it.
    for (const auto& m : messages) text += kAt + m + "\n";
    return text;
}

TEST(StrictPriceLog, TheToolsOwnLinesAreReadAndEverythingElseIsRefusedWithItsLine) {
    // Reused as the first line of several cases.
    const std::string coat = priceLine("coat", "ウールのコート", 5000);
    // The name's newline splits this price line over two lines of the file. So in "not whole" the
    // bad line is 3, and in "two prices" the second coat line is 4.
    const std::string mug = priceLine("mug", "マグ\n二個", 3100);  // a name over two lines
    // An empty error means the case must read to prices; otherwise it must be refused with exactly
    // that text.
    const struct {
        const char* what;
        std::string text;
        Prices prices;      // when read
        // Traced: a repeated line at the same price is read once, a price of 0 is read, and other
        // line kinds the tool writes are passed over. An empty text, and a text with no price
        // line, each have their own refusal. A refused line longer than the limit is shown as the
        // stamp plus its first 60 characters, with an ellipsis after the closing quote.
        std::string error;  // when refused
    } cases[] = {
        {"every kind of line the tool writes",
         file({std::string(kPreviewMark), coat, priceParseFailureLine("comma", "not an integer"),
               entryReadFailureLine(3, "waiting for \"a\" timed out after 30s"), mug,
               "ERROR: could not decode message: x",
               "ページ https://shop/mypage/listings がダイアログ「お知らせ（alert）」を開きました: "
               "\"x\" → OK で閉じました",
               "商品 a3 の処理中に、ページ https://shop/sell/edit/a2 "
               "がダイアログ「ページを離れる確認"
               "（beforeunload）」を開きました → "
               "ページを離れました（保存していない入力は破棄されます）",
               priceLine("coat", "ウールのコート", 5000), priceLine("zero", "z", 0)}),
         {{"coat", 5000}, {"mug", 3100}, {"zero", 0}},
         ""},
        {"empty", "", {}, "the file is empty: no price line"},
        {"no price line",
         file({std::string(kPreviewMark), entryReadFailureLine(0, "x")}),
         {},
         "no price line"},
        {"not a run log at all",
         "item_id,price\ncoat,5000\n",
         {},
         "line 1 is not a line that zelkora-discount writes into a price log file: "
         "\"item_id,price\""},
        {"another run log line",
         file({coat, "Page title: 出品した商品"}),
         {},
         "line 2 is not a line that zelkora-discount writes into a price log file: "
         "\"2026/12/17 09:00:01 Page title: 出品した商品\""},
        {"a price line that is not whole",
         file({mug, "商品 x：商品名「n」 現在価格（Before）=3,000円"}),
         {},
         "line 3 is not a line that zelkora-discount writes into a price log file: "
         "\"2026/12/17 09:00:01 商品 x：商品名「n」 現在価格（Before）=3,000円\""},
        {"a read failure without its index",
         file({"商品 a の取得エラー: x"}),
         {},
         "line 1 is not a line that zelkora-discount writes into a price log file: "
         "\"2026/12/17 09:00:01 商品 a の取得エラー: x\""},
        {"cut short",
         file({coat}) + kAt + priceLine("mug", "m", 3100),
         {},
         "line 2: the file ends inside this line, which the tool writes whole: "
         "\"2026/12/17 09:00:01 商品 mug：商品名「m」 現在価格（Before）=3100円\""},
        {"one item at two prices",
         file({coat, mug, priceLine("coat", "ウールのコート", 4900)}),
         {},
         "line 4: item \"coat\" has the price 4900 here and 5000 on line 1"},
        {"a price below 0",
         file({priceLine("n", "x", -100)}),
         {},
         "line 1: item \"n\" has a price below 0 (-100)"},
        {"a long line is cut in its error",
         file({std::string(100, 'x')}),
         {},
         "line 1 is not a line that zelkora-discount writes into a price log file: \"" +
             std::string(kAt) + std::string(60, 'x') + "\"…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The string_view form parses the text itself; the second test passes a std::string path
        // to the form that opens a file.
        const auto read = readPricesStrictly(std::string_view(c.text));
        if (c.error.empty()) {
            // On an unexpected refusal, the refusal's own text is printed.
            ASSERT_TRUE(read.ok()) << read.error().message();
            EXPECT_EQ(*read, c.prices);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

TEST(StrictPriceLog, OnlyARegularFileWithinTheReportsSizeIsOpened) {
    testing::TempDir dir;
    // The file name has the form the run log files are given.
    const std::string good = dir.path() + "/20261217090001.log";
    std::ofstream(good, std::ios::binary) << file({priceLine("coat", "c", 5000)});
    const auto read = readPricesStrictly(good);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, (Prices{{"coat", 5000}}));

    const std::string missing = dir.path() + "/none.log";
    // A missing file's message begins with its path and ": ". Only that prefix is checked, because
    // the rest is the system's wording.
    EXPECT_EQ(readPricesStrictly(missing).error().message().rfind(missing + ": ", 0), 0u);
    // A directory is refused by its type.
    EXPECT_EQ(readPricesStrictly(dir.path()).error().message(),
              dir.path() + ": not a regular file");
    const std::string fifo = dir.path() + "/fifo.log";
    // A FIFO is refused by its type, as the directory is.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readPricesStrictly(fifo).error().message(), fifo + ": not a regular file");
    // One byte above the report's limit (a sparse file: nothing is written).
    const std::string big = dir.path() + "/big.log";
    std::ofstream(big, std::ios::binary) << file({priceLine("coat", "c", 5000)});
    // The file grows to one byte over the limit without any data being written. The message gives
    // the exact size and names the limit as 64 MiB.
    std::filesystem::resize_file(big, kMaxFileSize + 1);
    EXPECT_EQ(readPricesStrictly(big).error().message(),
              big + ": " + std::to_string(kMaxFileSize + 1) + " bytes, more than 64 MiB");
    const std::string bad = dir.path() + "/bad.log";
    std::ofstream(bad, std::ios::binary) << "x\n";
    // When read from a file, the line error is prefixed with the path and a comma, and the error
    // for the line is otherwise the same as for text.
    EXPECT_EQ(readPricesStrictly(bad).error().message(),
              bad +
                  ", line 1 is not a line that zelkora-discount writes into a price log file: "
                  "\"x\"");
}

}  // namespace
}  // namespace zelkora::pricelog
