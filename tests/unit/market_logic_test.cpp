#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/market.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "session/steps.hpp"

namespace zelkora::app {
namespace {

TEST(PriceText, CleaningAndParsing) {
    const struct {
        std::string text;
        bool ok;
        std::int64_t price;
    } cases[] = {
        {"¥\n3,000", true, 3000},
        {"3,000円", true, 3000},
        {" 12,345 ", true, 12345},
        {"¥\n1,234,567円", true, 1234567},
        {"\u00a0¥\n5,000\u3000", true, 5000},
        {"¥3,000", false, 0},  // a yen sign without a line feed behind it stays
        {"", false, 0},
        {"¥\n", false, 0},
        {"価格未定", false, 0},
        {"¥\n-100", true, -100},
        {"¥\n0", true, 0},
    };
    for (const auto& c : cases) {
        auto price = text::parseInt64(cleanPriceText(c.text));
        EXPECT_EQ(price.ok(), c.ok) << text::quote(c.text);
        if (price.ok() && c.ok) {
            EXPECT_EQ(*price, c.price) << text::quote(c.text);
        }
    }
}

TEST(DiscountRule, LowersByTheStepButNotBelowTheFloor) {
    const struct {
        std::int64_t floor, step, price, want;
    } cases[] = {
        // The constants.
        {3000, 100, 5000, 4900},
        {3000, 100, 3101, 3001},
        {3000, 100, 3100, 3000},
        {3000, 100, 3050, 3000},
        {3000, 100, 3000, 3000},
        {3000, 100, INT64_MAX, INT64_MAX - 100},
        // An own floor and step.
        {4000, 250, 5000, 4750},
        {4000, 250, 4250, 4000},
        {4000, 250, 4100, 4000},
        {4000, 250, 4000, 4000},
        // No floor at all: a price can reach 0, never less.
        {0, 100, 100, 0},
        {0, 100, 50, 0},
        {0, 1, 1, 0},
        // The largest step and floor the settings allow.
        {0, 9'999'999, 10'000'000, 1},
        {9'999'999, 9'999'999, INT64_MAX, INT64_MAX - 9'999'999},
        {9'999'999, 1, 9'999'999, 9'999'999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discountedPrice(c.price, c.floor, c.step), c.want)
            << c.price << " with floor " << c.floor << " and step " << c.step;
    static_assert(config::MinPrice == 3000 && config::PriceDecreaseAmount == 100 &&
                  config::waitTime == 1);
}

TEST(SignInCheck, HostOfAnAddress) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
    };
    std::vector<Case> cases = {
        {"https://login.zelkora.jp/signin?x=1#f", true, "login.zelkora.jp"},
        {"https://login.zelkora.jp:8443/", true, "login.zelkora.jp"},
        {"https://login.zelkora.jp:/", true, "login.zelkora.jp"},  // empty port
        {"http://[::1]:9000/a", true, "::1"},
        {"http://[2001:db8::1]/", true, "2001:db8::1"},
        {"https://LOGIN.zelkora.jp/", true, "LOGIN.zelkora.jp"},  // case kept as is
        {"http://127.0.0.1:8080/mypage/listings", true, "127.0.0.1"},
        {"about:blank", true, ""},
        {"https://a.login.zelkora.jp/", true, "a.login.zelkora.jp"},
        {"https://login.zelkora.jp:80a/", false, ""},
        {"https://login.zelkora.jp/%zz", false, ""},
        {"https://login.zelkora.jp/\x01", false, ""},
        {"http://[::1/", false, ""},
        // What browsers leave in addresses as they are.
        {"https://login.zelkora.jp/signin?from=mypage|listings&ids[]=1&off=10%", true,
         "login.zelkora.jp"},
        {"https://login.zelkora.jp/signin?a=%zz&b=%", true, "login.zelkora.jp"},
        {"https://login.zelkora.jp/signin#a#b", true, "login.zelkora.jp"},
        {"https://login.zelkora.jp/a?b#c?d", true, "login.zelkora.jp"},
        {"https://user:pass@login.zelkora.jp:8443/", true, "login.zelkora.jp"},
        {"https://log%69n.zelkora.jp/", true, "login.zelkora.jp"},  // escapes in the host decoded
        {"https://login.zelkora.jp/%41%2e#%7e", true, "login.zelkora.jp"},
        {"http://[::1]", true, "::1"},
        {"file:///tmp/x", true, ""},
        {"blob:https://login.zelkora.jp/0f3e", true, ""},  // no authority: no host
        // What the address's own rules forbid, wherever it stands.
        {"https://log%zzin.zelkora.jp/", false, ""},
        {"https://login.zelkora.jp/signin#%4", false, ""},
        {"https://login.zelkora.jp/%", false, ""},
        {"https://login.zelkora.jp:-1/", false, ""},
        {"https://login.zelkora.jp: 80/", false, ""},
        {"http://[::1]:x/", false, ""},
        {"http://[::1]x/", false, ""},
        {"https://login.zelkora.jp/signin?\x7f", false, ""},
        {"https://login.zelkora.jp/signin#a\tb", false, ""},
        {"https://login\n.zelkora.jp/", false, ""},
    };
    // The characters that browsers leave unescaped, in each part after the host.
    for (char c : std::string_view("[]|{}^`\\")) {
        for (const char* at : {"/a%sb", "/s?a%sb", "/s#a%sb"}) {
            std::string address = "https://login.zelkora.jp" + std::string(at);
            address.replace(address.find("%s"), 2, 1, c);
            cases.push_back({address, true, "login.zelkora.jp"});
        }
    }
    for (const auto& c : cases) {
        auto host = hostOf(c.address);
        EXPECT_EQ(host.ok(), c.ok) << text::quote(c.address);
        if (host.ok() && c.ok) {
            EXPECT_EQ(*host, c.host) << c.address;
        }
        if (!host.ok()) {
            EXPECT_EQ(host.error().message().rfind("parse " + text::quote(c.address) + ": ", 0), 0u)
                << host.error().message();
        }
    }
    // The reasons say what is wrong and where.
    const std::pair<std::string, std::string> reasons[] = {
        {"https://login.zelkora.jp/%zz", "invalid percent escape \"%zz\" in the path"},
        {"https://login.zelkora.jp/#%4", "invalid percent escape \"%4\" in the fragment"},
        {"https://log%g1.zelkora.jp/", "invalid percent escape \"%g1\" in the host"},
        {"https://login.zelkora.jp:80a/", "invalid port \":80a\" after the host"},
        {"http://[::1/", "missing \"]\" in the host"},
        {"https://login.zelkora.jp/\x01", "invalid control character \"\\x01\""},
    };
    for (const auto& [address, reason] : reasons) {
        auto host = hostOf(address);
        ASSERT_FALSE(host.ok()) << address;
        EXPECT_EQ(host.error().message(), "parse " + text::quote(address) + ": " + reason);
    }
}

TEST(ListingCollection, ItemIDsFromLinks) {
    const std::vector<session::AttributeMap> links = {
        {{"href", "/item/m1"}},
        {{"class", "x"}},                              // no href
        {{"href", "/item/"}},                          // empty ID
        {{"href", "https://www.zelkora.jp/item/m2"}},  // full address
        {{"href", "item/m3"}},                         // no leading slash
        {{"href", "/item/m4?ref=a#b"}},                // query and fragment kept
        {{"href", "/item/m1"}},                        // duplicates kept
        {{"href", "/ITEM/m5"}},
        {{"href", "/item/%41 b"}},  // taken verbatim
    };
    EXPECT_EQ(itemIDsFromLinks(links),
              (std::vector<std::string>{"m1", "", "m4?ref=a#b", "m1", "%41 b"}));
}

TEST(PriceLogFile, NewNameInsteadOfEmptyingAnEarlierFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zelkora-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const mode_t old = ::umask(0);
    auto first = createPriceLogFile(dir.string(), "20250203090507");
    auto second = createPriceLogFile(dir.string(), "20250203090507");
    ::umask(old);
    ASSERT_TRUE(first.ok() && second.ok());
    std::fputs("first pass\n", first->second);
    std::fclose(first->second);
    std::fclose(second->second);
    EXPECT_EQ(first->first, (dir / "20250203090507.log").string());
    EXPECT_EQ(second->first, (dir / "20250203090507-2.log").string());
    EXPECT_EQ(std::filesystem::file_size(first->first), 11u);  // untouched by the second pass
    struct stat st {};
    ASSERT_EQ(::stat(first->first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelkora::app

namespace zelkora::app {
namespace {

TEST(DiscountPass, ItemIDsThatWouldLeaveTheirEditPage) {
    using namespace std::string_view_literals;
    // What the browser strips from the end of the address comes off the ID. A blank or a control
    // before a "?" or "#", or a DEL, stays and is escaped: its segment is no dot segment.
    for (std::string_view ok : {"m123"sv, ""sv, "m1?ref=../x"sv, "m1#.."sv, "a.b"sv, "..."sv,
                                "m%41"sv, "a/b"sv, "%2e%2e%2e"sv, "m1 "sv, "x/.. ?q"sv, "x/.. #f"sv,
                                "x/..\x7f"sv, "x/..\x01y"sv, "x/..\t \x1f\x01?q"sv})
        EXPECT_FALSE(checkItemID(ok)) << text::quote(ok);
    for (std::string_view bad :
         {".."sv, "."sv, "../edit/m5000"sv, "x/../../mypage"sv, "%2e%2E"sv, "%2e."sv, ".%2E/x"sv,
          "..\\x"sv, "x\\.."sv, ".\n."sv, "a/./b"sv, "../?q"sv, "victim/x/.. "sv, "x/..\t"sv,
          "x/.\x1f \r\n"sv, "x/%2e%2e\x0b"sv, "x/.. \x00"sv})
        EXPECT_TRUE(checkItemID(bad)) << text::quote(bad);
}

TEST(Dialogs, TheLineSaysTheKindTheMessageAndTheAnswer) {
    const std::string page = "http://shop.test/sell/edit/a1";
    const struct {
        session::Dialog dialog;
        std::string item;
        std::string line;
    } cases[] = {
        {{"alert", "本日はメンテナンスです", page, true},
         "a1",
         "商品 a1 の処理中に、ページ " + page +
             " がダイアログ「お知らせ（alert）」を開きました: \"本日はメンテナンスです\" → OK "
             "で閉じました"},
        {{"beforeunload", "", page, true},
         "a2",
         "商品 a2 の処理中に、ページ " + page +
             " がダイアログ「ページを離れる確認（beforeunload）」を開きました → "
             "ページを離れました（保存していない入力は破棄されます）"},
        {{"confirm", "削除しますか?", "", false},
         "",
         "ページがダイアログ「確認（confirm）」を開きました: \"削除しますか?\" → "
         "キャンセルで閉じました"},
        {{"prompt", "a\tb\nc\x1b\"", page, false},
         "",
         "ページ " + page +
             " がダイアログ「入力（prompt）」を開きました: \"a\\tb\\nc\\x1b\\\"\" → "
             "キャンセルで閉じました"},
        {{"x\n", "", "", false},
         "",
         "ページがダイアログ「（\"x\\n\"）」を開きました → キャンセルで閉じました"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog.type);
        EXPECT_EQ(dialogLine(c.dialog, c.item), c.line);
    }

    // A long message is cut after 200 characters, never inside one.
    std::string kana;
    for (int i = 0; i < 100; ++i) kana += "あ";
    const auto line = dialogLine({"alert", std::string(150, 'a') + kana, "", true}, "");
    EXPECT_NE(line.find(std::string(150, 'a') + kana.substr(0, 50 * 3) + "…\""), std::string::npos)
        << line;
    EXPECT_EQ(line.find(kana.substr(0, 51 * 3)), std::string::npos);
    const std::string exact(200, 'b');
    EXPECT_NE(dialogLine({"alert", exact, "", true}, "").find("\"" + exact + "\""),
              std::string::npos);
}

TEST(NewPrices, EveryAnnouncedPriceThatTheListingsPageDoesNotShowGetsALine) {
    const PriceMap announced{{"a", 4900}, {"b", 3000}, {"c", 4700}, {"d", 3100}};
    const PriceMap read{{"a", 4900}, {"b", 3000}, {"c", 4800}, {"x", 100}};
    EXPECT_EQ(
        unconfirmedPriceLines(announced, read),
        (std::vector<std::string>{
            "商品 c の価格は 4700 円になるはずですが、一覧ページでは 4800 円です。保存されなかった"
            "可能性があるため、編集ページで確認してください",
            "商品 d の新しい価格 3100 "
            "円を一覧ページで確認できませんでした。編集ページで価格を確認し"
            "てください",
        }));
    EXPECT_TRUE(
        unconfirmedPriceLines(announced, {{"a", 4900}, {"b", 3000}, {"c", 4700}, {"d", 3100}})
            .empty());
    EXPECT_TRUE(unconfirmedPriceLines({}, read).empty());
}

// Each case: the turns of a pass, one letter each (F: its page failed, C: changed, D: done without
// a change, which is also a data fault's turn, U: no edit page opened, as for a skip rule), the
// limit, and the turn after which the pass stops (-1: it goes through every item).
TEST(FailureStreak, PageFailuresInARowStopThePassAndAnyOtherTurnOnAPageResetsTheCount) {
    const struct {
        const char* turns;
        int limit;
        int stopsAfter;
    } cases[] = {
        {"FFF", 3, 2},
        {"FFFFF", 3, 2},
        {"CFFF", 3, 3},
        {"FFCFFDFF", 3, -1},
        {"FFDFFF", 3, 5},
        {"DDDDDD", 3, -1},
        {"FF", 3, -1},
        {"DF", 1, 1},
        {"FFFFFFFFFF", 0, -1},
        {"FFFF", 4, 3},
        {"CCCC", 1, -1},
        // A turn that opened no page neither counts nor resets: a shop that answers 429 is still
        // given up on when every other item is skipped.
        {"FUFUF", 3, 4},
        {"UUUU", 1, -1},
        {"FUUDF", 2, -1},
        // An ID refused before its page opened is the same; a private item and a price that is
        // not a number were on a page that worked.
        {"FRFRF", 3, 4},
        {"FFPFF", 3, -1},
        {"FFNFF", 3, -1},
    };
    for (const auto& c : cases) {
        FailureStreak streak(c.limit);
        int stopped = -1;
        for (int i = 0; c.turns[i] != '\0'; ++i) {
            const Turn turn = c.turns[i] == 'F'   ? Turn::PageFailed
                              : c.turns[i] == 'C' ? Turn::Changed
                              : c.turns[i] == 'U' ? Turn::Unopened
                              : c.turns[i] == 'R' ? Turn::Refused
                              : c.turns[i] == 'P' ? Turn::Private
                              : c.turns[i] == 'N' ? Turn::Unreadable
                                                  : Turn::Done;
            if (streak.add(turn)) {
                stopped = i;
                break;
            }
        }
        EXPECT_EQ(stopped, c.stopsAfter) << c.turns << " with limit " << c.limit;
    }
}

}  // namespace
}  // namespace zelkora::app
