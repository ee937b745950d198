/*
 * Tests the text helpers: quoting with escapes, escaping controls while keeping a line whole,
 * cutting to a count of characters, removing substrings, trimming Unicode white space, strict
 * integer parsing, duration formatting, and Error's wrapping. Most tests feed a table of inputs
 * through one function and compare the output exactly. The parseInt64 test also ties two helpers
 * together by requiring that each failure message contain the input as quote renders it.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace zelkora {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"円 ¥ 商品", "\"円 ¥ 商品\""},  // printable UTF-8 stays as it is
        {"\xc2\x85", R"("\u0085")"},     // a C1 control
        {"bad\xff", R"("bad\xff")"},     // a byte that is not UTF-8
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.out) << c.in;
}

// Unlike quote, escapeControls leaves quotes and backslashes alone and adds no quotes around the
// text. It writes BEL as \a. Only the last line feed stays raw: "a\rb\tc\n\n" keeps its final "\n"
// and escapes the one before it.
TEST(EscapeControls, EscapesControlsAsQuoteDoesButKeepsTheLineAndItsQuotes) {
    const struct {
        std::string in, out;
    } cases[] = {
        // Sequences a page could use to set the window title, clear the screen, move the cursor.
        {"商品 a：商品名「\x1b]0;pwned\x07」\n", "商品 a：商品名「\\x1b]0;pwned\\a」\n"},
        {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
        {"\xc2\x9b"
         "31m",
         R"(\u009b31m)"},  // CSI as a C1 control
        {"\x9b"
         "31m",
         R"(\x9b31m)"},  // the same byte alone, not UTF-8
        {"a\rb\tc\n\n", R"(a\rb\tc\n)"
                        "\n"},                     // only the very last line feed ends the line
        {"say \"hi\" C:\\x", "say \"hi\" C:\\x"},  // quotes and backslashes unchanged
        {"円 ¥ 商品", "円 ¥ 商品"},
        {"", ""},
    };
    // The failure message passes the input through quote so that its controls print visibly.
    for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << text::quote(c.in);
}

TEST(FirstChars, CountsCharactersNotBytesAndAStrayByteAsOne) {
    EXPECT_EQ(text::firstChars("", 3), "");
    EXPECT_EQ(text::firstChars("abc", 3), "abc");
    EXPECT_EQ(text::firstChars("abcd", 3), "abc");
    EXPECT_EQ(text::firstChars("価格ログ", 2), "価格");
    // Worked example with a count of 3: 'a' is one character, the stray 0xff byte is the second,
    // and 価 (three bytes) is the third, so "b" is cut off.
    EXPECT_EQ(text::firstChars("a\xff価b", 3), "a\xff価");
}

TEST(RemoveAll, RemovesEveryOccurrence) {
    EXPECT_EQ(text::removeAll("1,234,567", ","), "1234567");
    EXPECT_EQ(text::removeAll("3,000円円", "円"), "3,000");
    // An empty pattern leaves the input unchanged.
    EXPECT_EQ(text::removeAll("abc", ""), "abc");
    EXPECT_EQ(text::removeAll(",,,", ","), "");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trimSpace(" \t\n12345\r\n "), "12345");
    EXPECT_EQ(text::trimSpace("\u00a012\u3000"), "12");  // no-break and ideographic spaces
    EXPECT_EQ(text::trimSpace("\u2003x\u2029"), "x");
    EXPECT_EQ(text::trimSpace("a b"), "a b");          // inner blanks stay
    // Trimming follows the Unicode White_Space property. U+200B is not in it, so it stays, while
    // U+00A0, U+3000, U+2003 and U+2029 are trimmed.
    EXPECT_EQ(text::trimSpace("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    EXPECT_EQ(text::trimSpace("   "), "");
    EXPECT_EQ(text::trimSpace("¥"), "¥");
}

// Accepts an optional sign and then ASCII digits only, with leading zeros allowed. The range ends
// exactly at INT64_MAX and INT64_MIN, so one past the maximum fails.
TEST(ParseInt64, AcceptsOnlyASignAndDigits) {
    const struct {
        std::string in;
        bool ok;
        std::int64_t value;
    } cases[] = {
        {"3000", true, 3000},
        {"+4500", true, 4500},
        {"-100", true, -100},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"123456789012345678901234567890", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"4,500", false, 0},
        {" 4500", false, 0},
        {"4500円", false, 0},
        {"０４５００", false, 0},  // full-width digits
        {"1e3", false, 0},
        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        auto r = text::parseInt64(c.in);
        EXPECT_EQ(r.ok(), c.ok) << c.in;
        // The value is read only when the result succeeded, so a case whose ok flag is wrong never
        // dereferences a failed result.
        if (r.ok() && c.ok) {
            EXPECT_EQ(*r, c.value) << c.in;
        }
        // A failure must name the input in its quoted form, as quote prints it.
        if (!r.ok()) {
            EXPECT_NE(r.error().message().find(text::quote(c.in)), std::string::npos);
        }
    }
}

// Below 1000 ms, the output is whole milliseconds. From 1000 ms on, it is seconds with up to three
// decimals and no trailing zeros: 1250 gives "1.25s" and 3'600'050 gives "3600.05s". Minutes are
// never used, so 90000 gives "90s".
TEST(Duration, MillisecondsUnderASecondThenSecondsWithoutTrailingZeros) {
    const struct {
        long long ms;
        std::string text;
    } cases[] = {
        {0, "0ms"},       {5, "5ms"},      {999, "999ms"},          {1000, "1s"},
        {1001, "1.001s"}, {1250, "1.25s"}, {1500, "1.5s"},          {20000, "20s"},
        {60000, "60s"},   {90000, "90s"},  {3'600'050, "3600.05s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::duration(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
}

// wrap joins the text and the cause's message with ": " and keeps the cause reachable. isCanceled
// also holds for the wrapper, because its cause was canceled.
TEST(Error, WrapPrintsTextColonCauseAndKeepsTheCause) {
    const Error inner = Error::canceled();
    const Error outer = Error::wrap("一覧ページの読み込み失敗", inner);
    EXPECT_EQ(outer.message(), "一覧ページの読み込み失敗: context canceled");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "context canceled");
    EXPECT_TRUE(outer.isCanceled());

    // A protocol error's message adds the code in parentheses, while protocolMessage returns the
    // text alone.
    const Error proto = Error::protocol("No node with given id found", -32000);
    EXPECT_EQ(proto.message(), "No node with given id found (-32000)");
    EXPECT_EQ(proto.protocolMessage(), "No node with given id found");
}

}  // namespace
}  // namespace zelkora
