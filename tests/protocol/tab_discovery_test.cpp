// Tab discovery against a local debugging endpoint that serves a scripted target list.
#include <gtest/gtest.h>

#include "app/tabs.hpp"
#include "support/devtools_peer.hpp"
#include "support/e2e.hpp"

namespace zelkora::app {
namespace {

TEST(TabDiscovery, ChoosesFromTheEndpointsTargetList) {
    testing::DevToolsPeer peer;
    config::Settings s;
    s.debugPort = peer.port();
    const struct {
        const char* name;
        std::string body;
        unsigned status;
        std::string want;
    } cases[] = {
        {"first of two new tabs",
         R"([{"id":"A","type":"page","url":"chrome://newtab/"},{"id":"B","type":"page","url":"chrome://newtab/"}])",
         200, "A"},
        {"top page first", R"([{"id":"T","url":"https://www.zelkora.jp/"},{"id":"N","url":"chrome://newtab/"}])", 200, "T"},
        {"exact addresses only",
         R"([{"id":"1","url":"https://www.zelkora.jp"},{"id":"2","url":"https://www.zelkora.jp/?x"},{"id":"3","url":"chrome://newtab"}])",
         200, ""},
        {"empty ID", R"([{"id":"","url":"chrome://newtab/"}])", 200, ""},
        {"404 that is not JSON", "404 page not found", 404, ""},
        {"empty array", "[]", 200, ""},
        {"null body", "null", 200, ""},
        {"wrong-typed field", R"([{"id":"A","url":"chrome://newtab/","x":1},{"id":5,"url":"chrome://newtab/"}])", 200, ""},
        {"status is not looked at", R"([{"id":"S","url":"chrome://newtab/"}])", 500, "S"},
    };
    for (const auto& c : cases) {
        peer.setTargetList(c.body, c.status);
        EXPECT_EQ(GetNewTabID(s), c.want) << c.name;
    }
    // The request goes to "/json" on the debugging port.
    ASSERT_FALSE(peer.httpRequests().empty());
    EXPECT_EQ(peer.httpRequests().back().target, "/json");
}

TEST(TabDiscovery, NothingListeningGivesTheEmptyID) {
    config::Settings s;
    s.debugPort = testing::freePort();
    EXPECT_EQ(GetNewTabID(s), "");
}

}  // namespace
}  // namespace zelkora::app
