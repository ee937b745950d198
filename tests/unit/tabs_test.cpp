/*
 * Tests that decodeTargetList turns a JSON body into a list of targets and that chooseTab returns
 * the ID of the first entry whose URL is exactly the new-tab page or the given top page, or an
 * empty string when none is. The first test runs each body through decoding and then choosing, in
 * that order. The second test lists bodies that decoding must refuse.
 */
#include "app/tabs.hpp"

#include <gtest/gtest.h>

namespace zelkora::app {
namespace {

// The top page handed to chooseTab. The query, fragment, path and no-slash cases show that a URL
// matches only when it equals this text exactly.
constexpr const char* kTop = "https://www.zelkora.jp/";

TEST(TargetList, ChoosesTheFirstNewTabOrTopPage) {
    // An empty want means no tab is chosen. In the empty-ID case, "Z" also qualifies but is not
    // taken, so the first qualifying entry decides the result even when its ID is empty or null.
    const struct {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"two new tabs: the first listed",
         R"([{"id":"A","url":"chrome://newtab/"},{"id":"B","url":"chrome://newtab/"}])", "A"},
        {"new tab before top page",
         R"([{"id":"N","url":"chrome://newtab/"},{"id":"T","url":"https://www.zelkora.jp/"}])",
         "N"},
        {"top page before new tab",
         R"([{"id":"T","url":"https://www.zelkora.jp/"},{"id":"N","url":"chrome://newtab/"}])",
         "T"},
        {"keys matched without regard to case",
         R"([{"ID":"X","Url":"chrome://newtab/","type":"page"}])", "X"},
        {"any kind of target qualifies",
         R"([{"id":"W","type":"service_worker","url":"https://www.zelkora.jp/"}])", "W"},
        {"top page with a query", R"([{"id":"Q","url":"https://www.zelkora.jp/?a=1"}])", ""},
        {"top page with a fragment", R"([{"id":"F","url":"https://www.zelkora.jp/#x"}])", ""},
        {"top page with a path", R"([{"id":"P","url":"https://www.zelkora.jp/mypage"}])", ""},
        {"origin without slash", R"([{"id":"O","url":"https://www.zelkora.jp"}])", ""},
        {"new tab without slash", R"([{"id":"S","url":"chrome://newtab"}])", ""},
        {"letter case of the address counts", R"([{"id":"C","url":"CHROME://NEWTAB/"}])", ""},
        {"qualifying entry with an empty ID",
         R"([{"id":"","url":"chrome://newtab/"},{"id":"Z","url":"chrome://newtab/"}])", ""},
        {"null ID", R"([{"id":null,"url":"chrome://newtab/"}])", ""},
        {"empty array", "[]", ""},
        {"null body", "null", ""},
        {"no match at all", R"([{"id":"A","url":"about:blank"}])", ""},
    };
    for (const auto& c : cases) {
        auto tabs = decodeTargetList(c.body);
        // Every body in the table must decode, including "[]" and "null". ASSERT ends the test at
        // the first one that does not, before chooseTab could read a failed result.
        ASSERT_TRUE(tabs.ok()) << c.name << ": " << tabs.error().message();
        EXPECT_EQ(chooseTab(*tabs, kTop), c.want) << c.name;
    }
}

// Each body must fail to decode: text that is not JSON, a second value after the array, a lone
// object, an array of numbers, a number or an array where a string field belongs, and the empty
// string.
TEST(TargetList, DecodingFailures) {
    for (const char* body : {
             "404 page not found",
             R"([{"id":"A","url":"chrome://newtab/"}] [])",  // more than one value
             R"({"id":"A","url":"chrome://newtab/"})",       // not an array
             R"([1,2])",                                     // not objects
             R"([{"id":7,"url":"chrome://newtab/"}])",       // wrong-typed field
             R"([{"id":"A","url":["chrome://newtab/"]}])",
             "",
         })
        EXPECT_FALSE(decodeTargetList(body).ok()) << body;
}

}  // namespace
}  // namespace zelkora::app
