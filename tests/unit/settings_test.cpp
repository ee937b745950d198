/*
 * Checks the settings loaders, which read variables through an injected config::Getenv, so each
 * case builds a fixed map of variables instead of touching the process environment. It covers the
 * defaults with nothing set, overrides, the URLs and endpoint derived from the settings, malformed
 * values whose error must name their variable, and the accepted forms of floor price, price step,
 * preview flag and failure limit. A reader that fails for one chosen name checks that its error
 * comes back word for word.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"

namespace zelkora {
namespace {

// The map is moved into the returned reader, which owns it; a name missing from the map reads as
// unset (nullopt), which differs from a variable set to the empty string.
config::Getenv envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A value that cannot be read (on Windows: not Unicode text) stops the settings with the reader's
// one line, whichever loader reads it.
TEST(Settings, AValueThatCannotBeReadIsTheError) {
    // Builds a reader that fails only for the given name and reports every other variable as
    // unset, so the chosen one is the only error a loader can meet.
    auto failing = [](std::string name) -> config::Getenv {
        return [name](const char* n) -> platform::EnvironmentValue {
            // Comparing the const char* with the std::string compares the characters.
            if (n == name) return Error(name + " must be Unicode text, not \"C:\\\xef\xbf\xbd\"");
            return std::optional<std::string>();
        };
    };
    // Failing any one of these names stops loadSettings with exactly the reader's message.
    for (const char* name : {"ZELKORA_ORIGIN", "ZELKORA_CHROME_PROFILE", "ZELKORA_RULES",
                             "ZELKORA_MAX_FAILURES_IN_A_ROW"}) {
        auto s = config::loadSettings(failing(name));
        ASSERT_FALSE(s.ok()) << name;
        EXPECT_EQ(s.error().message(),
                  std::string(name) + " must be Unicode text, not \"C:\\\xef\xbf\xbd\"");
    }
    // loadPricing reads ZELKORA_RULES and loadMinPrice reads ZELKORA_MIN_PRICE; a failing rules
    // variable leaves the floor's loader untouched.
    EXPECT_FALSE(config::loadPricing(failing("ZELKORA_RULES")).ok());
    EXPECT_FALSE(config::loadMinPrice(failing("ZELKORA_MIN_PRICE")).ok());
    EXPECT_TRUE(config::loadMinPrice(failing("ZELKORA_RULES")).ok());  // not read for the floor
}

TEST(Settings, DefaultsWithNothingSet) {
    auto s = config::loadSettings(envOf({}));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->origin, "https://www.zelkora.jp");
    EXPECT_EQ(s->signinHost, "login.zelkora.jp");
    EXPECT_EQ(s->chromePath, "");  // unset: the launch looks for the platform's usual browser
    EXPECT_EQ(s->chromeProfile, platform::defaultProfileFolder());  // this user's own
    EXPECT_EQ(s->debugPort, 9222);
    // The page URLs are built on the origin, which carries no trailing slash, since an origin
    // ending in a slash is rejected.
    EXPECT_EQ(s->topPageURL(), "https://www.zelkora.jp/");
    EXPECT_EQ(s->listingsURL(), "https://www.zelkora.jp/mypage/listings");
    EXPECT_EQ(s->editPageURL("m123"), "https://www.zelkora.jp/sell/edit/m123");
    // The endpoint pairs localhost with the debug port.
    EXPECT_EQ(s->debugEndpoint(), "localhost:9222");
    // Defaults: a floor of 3000 yen and a step of 100 yen.
    EXPECT_EQ(s->minPrice, 3000);
    EXPECT_EQ(s->priceStep, config::Step::yen(100));
    EXPECT_FALSE(s->rules);
    EXPECT_FALSE(s->dryRun);
}

TEST(Settings, Overrides) {
    auto s = config::loadSettings(envOf({{"ZELKORA_ORIGIN", "http://127.0.0.1:8080"},
                                         {"ZELKORA_SIGNIN_HOST", "localhost"},
                                         {"ZELKORA_CHROME", "/usr/bin/chromium"},
                                         {"ZELKORA_DEBUG_PORT", "9333"},
                                         {"ZELKORA_CHROME_PROFILE", "/home/s/.zelkora chrome"}}));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->listingsURL(), "http://127.0.0.1:8080/mypage/listings");
    EXPECT_EQ(s->signinHost, "localhost");
    EXPECT_EQ(s->chromePath, "/usr/bin/chromium");
    EXPECT_EQ(s->debugPort, 9333);
    EXPECT_EQ(s->chromeProfile, "/home/s/.zelkora chrome");
}

// Each case sets one variable alone; its error must contain that variable's name so the user knows
// which one to fix.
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
        // Whole yen in decimal digits only: no sign, separator, unit, fraction or blank.
        {"ZELKORA_MIN_PRICE", ""},            {"ZELKORA_MIN_PRICE", "-1"},
        {"ZELKORA_MIN_PRICE", "+4000"},       {"ZELKORA_MIN_PRICE", "4,000"},
        {"ZELKORA_MIN_PRICE", "4000円"},      {"ZELKORA_MIN_PRICE", "4000.0"},
        {"ZELKORA_MIN_PRICE", " 4000"},       {"ZELKORA_MIN_PRICE", "10000000"},
        {"ZELKORA_MIN_PRICE", "99999999999999999999999"},
        {"ZELKORA_PRICE_STEP", "0"},          {"ZELKORA_PRICE_STEP", "1e2"},
        {"ZELKORA_PRICE_STEP", "10000000"},   {"ZELKORA_PRICE_STEP", "100 "},
        {"ZELKORA_PRICE_STEP", "0%"},         {"ZELKORA_PRICE_STEP", "90.01%"},
        {"ZELKORA_PRICE_STEP", "2.555%"},     {"ZELKORA_PRICE_STEP", "skip"},
        {"ZELKORA_PRICE_STEP", "5 %"},        {"ZELKORA_PRICE_STEP", "%"},
        {"ZELKORA_RULES", ""},                {"ZELKORA_RULES", "/nonexistent/rules.csv"},
        {"ZELKORA_DRY_RUN", "2"},             {"ZELKORA_DRY_RUN", "yes"},
        {"ZELKORA_DRY_RUN", "true"},          {"ZELKORA_DRY_RUN", " 1"},
        // A count of items from 0 to 1000, in digits alone.
        {"ZELKORA_MAX_FAILURES_IN_A_ROW", ""},     {"ZELKORA_MAX_FAILURES_IN_A_ROW", "-1"},
        {"ZELKORA_MAX_FAILURES_IN_A_ROW", "1001"}, {"ZELKORA_MAX_FAILURES_IN_A_ROW", "+3"},
        {"ZELKORA_MAX_FAILURES_IN_A_ROW", "3 "},   {"ZELKORA_MAX_FAILURES_IN_A_ROW", "three"},
        {"ZELKORA_MAX_FAILURES_IN_A_ROW", "99999999999"},
        // A profile folder is an absolute path: a relative one would move with the working folder.
        {"ZELKORA_CHROME_PROFILE", ""},       {"ZELKORA_CHROME_PROFILE", "chrome-debug"},
        {"ZELKORA_CHROME_PROFILE", "~/chrome"}, {"ZELKORA_CHROME_PROFILE", "/tmp/a\nb"},
    };
    for (const auto& c : cases) {
        auto s = config::loadSettings(envOf({{c.var, c.value}}));
        ASSERT_FALSE(s.ok()) << c.var << "=" << c.value;
        // Only the name is checked, not the rest of the wording.
        EXPECT_NE(s.error().message().find(c.var), std::string::npos) << s.error().message();
    }
    // Accepted origins: https or http, a host name, an IPv4 or bracketed IPv6 address, an optional
    // port, and nothing after the host or port.
    for (const char* ok :
         {"https://www.zelkora.jp", "http://127.0.0.1:8080", "http://[::1]:80", "http://localhost"})
        EXPECT_TRUE(config::loadSettings(envOf({{"ZELKORA_ORIGIN", ok}})).ok()) << ok;
}

// Each case sets one variable while the other two keep their defaults: floor 3000, step 100 yen,
// preview off.
TEST(Settings, FloorStepAndPreview) {
    // Leading zeros are accepted ("04000" reads as 4000), and 9999999 is the highest floor and yen
    // step, since 10000000 is rejected above.
    const config::Step yen100 = config::Step::yen(100);
    // Percent steps are kept in hundredths of a percent: "2.5%" becomes 250 and "0.01%" becomes 1,
    // up to 90% as 9000, since "90.01%" and three decimals are rejected.
    const struct {
        const char* var;
        const char* value;
        std::int64_t minPrice;
        config::Step priceStep;
        bool dryRun;
    } cases[] = {
        {"ZELKORA_MIN_PRICE", "0", 0, yen100, false},
        {"ZELKORA_MIN_PRICE", "04000", 4000, yen100, false},
        {"ZELKORA_MIN_PRICE", "9999999", 9'999'999, yen100, false},
        {"ZELKORA_PRICE_STEP", "1", 3000, config::Step::yen(1), false},
        {"ZELKORA_PRICE_STEP", "250", 3000, config::Step::yen(250), false},
        {"ZELKORA_PRICE_STEP", "9999999", 3000, config::Step::yen(9'999'999), false},
        // A percentage of the price, up to two decimals.
        {"ZELKORA_PRICE_STEP", "5%", 3000, config::Step::percent(500), false},
        {"ZELKORA_PRICE_STEP", "2.5%", 3000, config::Step::percent(250), false},
        {"ZELKORA_PRICE_STEP", "0.01%", 3000, config::Step::percent(1), false},
        {"ZELKORA_PRICE_STEP", "90%", 3000, config::Step::percent(9000), false},
        {"ZELKORA_DRY_RUN", "1", 3000, yen100, true},
        {"ZELKORA_DRY_RUN", "0", 3000, yen100, false},
        {"ZELKORA_DRY_RUN", "", 3000, yen100, false},
    };
    // An empty ZELKORA_DRY_RUN counts as off, while an empty floor price is an error.
    for (const auto& c : cases) {
        auto s = config::loadSettings(envOf({{c.var, c.value}}));
        ASSERT_TRUE(s.ok()) << c.var << "=" << c.value << ": " << s.error().message();
        EXPECT_EQ(s->minPrice, c.minPrice) << c.var << "=" << c.value;
        EXPECT_EQ(s->priceStep, c.priceStep) << c.var << "=" << c.value;
        EXPECT_EQ(s->dryRun, c.dryRun) << c.var << "=" << c.value;
    }
    EXPECT_EQ(*config::loadMinPrice(envOf({})), 3000);
    // The failure limit defaults to 3.
    EXPECT_EQ(config::loadSettings(envOf({}))->maxFailuresInARow, 3);
    EXPECT_EQ(*config::loadMinPrice(envOf({{"ZELKORA_MIN_PRICE", "4500"}})), 4500);
    // loadMinPrice applies the same digits-only rule as loadSettings, so a separator fails here
    // too.
    EXPECT_FALSE(config::loadMinPrice(envOf({{"ZELKORA_MIN_PRICE", "4,500"}})).ok());
}

// Both ends of the range, 0 and 1000, are accepted, and leading zeros are dropped: "007" reads as
// 7.
TEST(Settings, MaxFailuresInARow) {
    const struct {
        const char* value;
        int want;
    } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"007", 7}, {"1000", 1000}};
    for (const auto& c : cases) {
        auto s = config::loadSettings(envOf({{"ZELKORA_MAX_FAILURES_IN_A_ROW", c.value}}));
        ASSERT_TRUE(s.ok()) << c.value << ": " << s.error().message();
        EXPECT_EQ(s->maxFailuresInARow, c.want) << c.value;
    }
}

}  // namespace
}  // namespace zelkora
