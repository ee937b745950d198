// Tuning constants of the discount and the tool's settings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/rules.hpp"
#include "platform/platform.hpp"

namespace zelkora::config {

inline constexpr std::int64_t MinPrice = 3000;            // the lowest price, in yen, ever set
inline constexpr std::int64_t PriceDecreaseAmount = 100;  // yen taken off each price per run
// Seconds of each pause on the edit page. Benchmarks build a variant with the pauses at zero
// (-DZELKORA_WAIT_TIME=0) to see the run's own cost; the shipped build keeps 1.
#ifndef ZELKORA_WAIT_TIME
#define ZELKORA_WAIT_TIME 1
#endif
inline constexpr int waitTime = ZELKORA_WAIT_TIME;
static_assert(waitTime >= 0, "the pause on the edit page cannot be negative");

// Edit pages in a row that could not be worked before the discount pass stops, by default, and
// the most that ZELKORA_MAX_FAILURES_IN_A_ROW may ask for.
inline constexpr int MaxFailuresInARow = 3;
inline constexpr int MaxFailuresInARowSetting = 1000;

inline constexpr const char* AppVersion = "1.0.0";

// The floor and the step of every item: the defaults, and each item's own rule from a rules file.
struct Pricing {
    std::int64_t minPrice = MinPrice;  // ZELKORA_MIN_PRICE: the default floor, in yen
    // ZELKORA_PRICE_STEP: the default step, whole yen or a percentage of the price.
    Step priceStep = Step::yen(PriceDecreaseAmount);
    std::optional<Rules> rules;  // ZELKORA_RULES: none when unset

    // The rule of item `id`: its row, the "*" row or the defaults (the defaults alone without a
    // rules file).
    Rule ruleFor(std::string_view id) const {
        if (rules) return rules->ruleFor(id, minPrice, priceStep);
        return {minPrice, priceStep, RuleSource::Defaults, RuleSource::Defaults};
    }
};

// The tool's settings. Each has a default and may be overridden by an environment variable.
struct Settings : Pricing {
    std::string origin = "https://www.zelkora.jp";  // ZELKORA_ORIGIN: scheme and host[:port]
    std::string signinHost = "login.zelkora.jp";    // ZELKORA_SIGNIN_HOST
    // ZELKORA_CHROME; empty when unset: the launch looks for the platform's usual browser.
    std::string chromePath;
    // ZELKORA_CHROME_PROFILE: the profile folder of a browser the tool starts; an absolute path.
    // By default /tmp/chrome-debug; on Windows %LOCALAPPDATA%\zelkora-discount\chrome-profile.
    std::string chromeProfile = platform::defaultProfileFolder();
    std::uint16_t debugPort = 9222;  // ZELKORA_DEBUG_PORT
    bool dryRun = false;             // ZELKORA_DRY_RUN=1: preview, change nothing
    // ZELKORA_MAX_FAILURES_IN_A_ROW: the discount pass stops after this many items in a row whose
    // edit page could not be worked; 0 never stops it.
    int maxFailuresInARow = MaxFailuresInARow;

    std::string topPageURL() const { return origin + "/"; }
    std::string listingsURL() const { return origin + "/mypage/listings"; }
    std::string editPageURL(const std::string& itemID) const {
        return origin + "/sell/edit/" + itemID;
    }
    std::string debugEndpoint() const { return "localhost:" + std::to_string(debugPort); }
};

// The names of the tool's settings, every environment variable that it reads as one.
inline constexpr std::array<const char*, 10> SettingNames = {
    "ZELKORA_ORIGIN",     "ZELKORA_SIGNIN_HOST",
    "ZELKORA_CHROME",     "ZELKORA_CHROME_PROFILE",
    "ZELKORA_DEBUG_PORT", "ZELKORA_MIN_PRICE",
    "ZELKORA_PRICE_STEP", "ZELKORA_RULES",
    "ZELKORA_DRY_RUN",    "ZELKORA_MAX_FAILURES_IN_A_ROW"};

// Refuses the first of `names` (environment variable names) that begins with "ZELKORA_", in any
// letter case, and is none of SettingNames: a misspelt setting would otherwise be ignored without
// a word. The error names it and the closest setting. With `ignoreCase` (Windows, whose variable
// names are not case-sensitive) a setting's name in other letters is that setting.
MaybeError checkSettingNames(const std::vector<std::string>& names, bool ignoreCase);

// The setting whose name is closest to `name`: the fewest letters to add, drop, change or swap,
// letter case aside.
std::string closestSettingName(std::string_view name);

// Reads the settings from `getenv` (the process environment, through platform::environment, by
// default). A malformed value, or one that cannot be read, is an error naming its variable.
using Getenv = platform::Getenv;
Result<Settings> loadSettings(const Getenv& getenv);
// The process's settings: its environment's names are checked first (checkSettingNames).
Result<Settings> loadSettings();

// ZELKORA_MIN_PRICE alone (MinPrice when unset), for programs that need only the floor.
Result<std::int64_t> loadMinPrice(const Getenv& getenv);

// ZELKORA_MIN_PRICE, ZELKORA_PRICE_STEP and ZELKORA_RULES, the rules file read and checked.
Result<Pricing> loadPricing(const Getenv& getenv);

}  // namespace zelkora::config
