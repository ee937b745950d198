#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"

namespace zelkora {
namespace {

config::Getenv envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

TEST(Settings, DefaultsWithNothingSet) {
    auto s = config::loadSettings(envOf({}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->origin, "https://www.zelkora.jp");
    EXPECT_EQ(s->signinHost, "login.zelkora.jp");
    EXPECT_EQ(s->chromePath, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    EXPECT_EQ(s->debugPort, 9222);
    EXPECT_EQ(s->topPageURL(), "https://www.zelkora.jp/");
    EXPECT_EQ(s->listingsURL(), "https://www.zelkora.jp/mypage/listings");
    EXPECT_EQ(s->editPageURL("m123"), "https://www.zelkora.jp/sell/edit/m123");
    EXPECT_EQ(s->debugEndpoint(), "localhost:9222");
}

TEST(Settings, Overrides) {
    auto s = config::loadSettings(envOf({{"ZELKORA_ORIGIN", "http://127.0.0.1:8080"},
                                         {"ZELKORA_SIGNIN_HOST", "localhost"},
                                         {"ZELKORA_CHROME", "/usr/bin/chromium"},
                                         {"ZELKORA_DEBUG_PORT", "9333"}}));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->listingsURL(), "http://127.0.0.1:8080/mypage/listings");
    EXPECT_EQ(s->signinHost, "localhost");
    EXPECT_EQ(s->chromePath, "/usr/bin/chromium");
    EXPECT_EQ(s->debugPort, 9333);
}

TEST(Settings, MalformedValuesNameTheirVariable) {
    const struct {
        const char* var;
        const char* value;
    } cases[] = {
        {"ZELKORA_DEBUG_PORT", "0"},          {"ZELKORA_DEBUG_PORT", "65536"},
        {"ZELKORA_DEBUG_PORT", "92a2"},       {"ZELKORA_DEBUG_PORT", ""},
        {"ZELKORA_DEBUG_PORT", "-1"},         {"ZELKORA_DEBUG_PORT", "999999"},
        {"ZELKORA_ORIGIN", "ftp://x.jp"},     {"ZELKORA_ORIGIN", "https://x.jp/"},
        {"ZELKORA_ORIGIN", "https://"},       {"ZELKORA_ORIGIN", "www.zelkora.jp"},
        {"ZELKORA_ORIGIN", "https://x.jp?q"}, {"ZELKORA_ORIGIN", "https://x.jp:abc"},
        {"ZELKORA_ORIGIN", "https://u@x.jp"}, {"ZELKORA_SIGNIN_HOST", ""},
    };
    for (const auto& c : cases) {
        auto s = config::loadSettings(envOf({{c.var, c.value}}));
        ASSERT_FALSE(s.ok()) << c.var << "=" << c.value;
        EXPECT_NE(s.error().message().find(c.var), std::string::npos) << s.error().message();
    }
    for (const char* ok :
         {"https://www.zelkora.jp", "http://127.0.0.1:8080", "http://[::1]:80", "http://localhost"})
        EXPECT_TRUE(config::loadSettings(envOf({{"ZELKORA_ORIGIN", ok}})).ok()) << ok;
}

}  // namespace
}  // namespace zelkora
