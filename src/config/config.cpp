#include "config/config.hpp"

#include <algorithm>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>

#include "common/text.hpp"

namespace zelkora::config {

namespace {

Result<std::uint16_t> parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return Error("ZELKORA_DEBUG_PORT must be a port number from 1 to 65535, not \"" + text +
                     "\"");
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535)
        return Error("ZELKORA_DEBUG_PORT must be a port number from 1 to 65535, not \"" + text +
                     "\"");
    return static_cast<std::uint16_t>(value);
}

// An origin is http:// or https://, a host, an optional port, and nothing else.
MaybeError checkOrigin(const std::string& text) {
    const Error bad(
        "ZELKORA_ORIGIN must be an http:// or https:// origin (scheme, host and "
        "optional port, no path), not \"" +
        text + "\"");
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return bad;
    const auto& u = *parsed;
    if (u.scheme() != "http" && u.scheme() != "https") return bad;
    if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return bad;
    if (!u.encoded_path().empty() || u.has_query() || u.has_fragment()) return bad;
    if (u.has_port() && (u.port().empty() || u.port_number() == 0)) return bad;
    return std::nullopt;
}

// The sign-in host as the browser shows it in an address, which the sign-in check compares byte
// for byte: lower-case ASCII labels of letters, digits, "-" and "_" joined by dots (a name, or an
// IPv4 address), or an IPv6 address, with or without its brackets (kept in the short form that
// the browser writes, without them). Anything else (a scheme, a port, a path, a blank, capitals)
// would never match, and a seller who is not signed in would never be asked to sign in.
Result<std::string> parseSigninHost(const std::string& text) {
    const Error bad(
        "ZELKORA_SIGNIN_HOST must be a host name such as login.zelkora.jp, in lower "
        "case, without a scheme, a port, a path or blanks, not \"" +
        text::escapeControls(text) + "\"");
    std::string_view v = text;
    if (v.size() > 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    if (v.find(':') != std::string_view::npos) {
        auto ipv6 = boost::urls::parse_ipv6_address(v);
        if (!ipv6) return bad;
        return ipv6->to_string();
    }
    if (v.size() != text.size() || v.empty() || v.size() > 253) return bad;
    std::size_t label = 0;  // the length of the label so far
    for (char c : v) {
        if (c == '.') {
            if (label == 0) return bad;
            label = 0;
            continue;
        }
        const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!fits || ++label > 63) return bad;
    }
    if (label == 0) return bad;
    return text;
}

// A whole number of yen in decimal digits (no sign, separator, unit or fraction), from `lowest`
// to MaxYenSetting.
Result<std::int64_t> parseYen(const char* variable, std::string_view text, std::int64_t lowest) {
    if (auto value = parseWholeYen(text, lowest, MaxYenSetting)) return *value;
    return Error(std::string(variable) + " must be a whole number of yen from " +
                 std::to_string(lowest) + " to " + std::to_string(MaxYenSetting) + ", not \"" +
                 std::string(text) + "\"");
}

Result<bool> parseSwitch(const char* variable, std::string_view text) {
    if (text.empty() || text == "0") return false;
    if (text == "1") return true;
    return Error(std::string(variable) + " must be 1 (on), 0 or empty (off), not \"" +
                 std::string(text) + "\"");
}

// A count in decimal digits alone, from 0 to MaxFailuresInARowSetting.
Result<int> parseFailureCount(const char* variable, std::string_view text) {
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        const int value = std::stoi(std::string(text));
        if (value <= MaxFailuresInARowSetting) return value;
    }
    return Error(std::string(variable) + " must be a whole number from 0 to " +
                 std::to_string(MaxFailuresInARowSetting) + " (0: never stop), not \"" +
                 std::string(text) + "\"");
}

// The values of some variables, each read once through a Getenv; the first that could not be
// read (on Windows: not Unicode text) is the error.
class Values {
  public:
    static Result<Values> read(const Getenv& getenv, std::initializer_list<const char*> names) {
        return read<std::initializer_list<const char*>>(getenv, names);
    }
    template <class Names>
    static Result<Values> read(const Getenv& getenv, const Names& names) {
        Values values;
        for (const char* name : names) {
            auto value = getenv(name);
            if (!value) return value.error();
            if (*value) values.set_.emplace(name, std::move(**value));
        }
        return values;
    }
    // The value of `name`; null when it is unset.
    const char* operator()(const char* name) const {
        const auto it = set_.find(name);
        return it == set_.end() ? nullptr : it->second.c_str();
    }

  private:
    std::map<std::string, std::string, std::less<>> set_;
};

Result<std::int64_t> loadMinPrice(const Values& env) {
    if (const char* v = env("ZELKORA_MIN_PRICE")) return parseYen("ZELKORA_MIN_PRICE", v, 0);
    return MinPrice;
}

Result<Pricing> loadPricing(const Values& env) {
    Pricing p;
    auto minPrice = loadMinPrice(env);
    if (!minPrice) return minPrice.error();
    p.minPrice = *minPrice;
    if (const char* v = env("ZELKORA_PRICE_STEP")) {
        auto step = parseStep(v, MaxYenSetting, false);
        if (!step)
            return Error("ZELKORA_PRICE_STEP must be a whole number of yen from 1 to " +
                         std::to_string(MaxYenSetting) +
                         " or a percentage above 0 and at most 90 with up to two decimals (5%, "
                         "2.5%), not \"" +
                         std::string(v) + "\"");
        p.priceStep = *step;
    }
    if (const char* v = env("ZELKORA_RULES")) {
        if (*v == '\0') return Error("ZELKORA_RULES must not be empty");
        auto rules = Rules::load(v);
        if (!rules) return rules.error();
        p.rules = std::move(*rules);
    }
    return p;
}

}  // namespace

Result<std::int64_t> loadMinPrice(const Getenv& getenv) {
    auto values = Values::read(getenv, {"ZELKORA_MIN_PRICE"});
    if (!values) return values.error();
    return loadMinPrice(*values);
}

Result<Pricing> loadPricing(const Getenv& getenv) {
    auto values =
        Values::read(getenv, {"ZELKORA_MIN_PRICE", "ZELKORA_PRICE_STEP", "ZELKORA_RULES"});
    if (!values) return values.error();
    return loadPricing(*values);
}

Result<Settings> loadSettings(const Getenv& getenv) {
    auto values = Values::read(getenv, SettingNames);
    if (!values) return values.error();
    const Values& env = *values;
    Settings s;
    if (const char* v = env("ZELKORA_ORIGIN")) {
        if (auto err = checkOrigin(v)) return *err;
        s.origin = v;
    }
    if (const char* v = env("ZELKORA_SIGNIN_HOST")) {
        if (*v == '\0') return Error("ZELKORA_SIGNIN_HOST must not be empty");
        auto host = parseSigninHost(v);
        if (!host) return host.error();
        s.signinHost = std::move(*host);
    }
    if (const char* v = env("ZELKORA_CHROME")) {
        std::string_view path = v;
        // Explorer's "Copy as path" puts the path in double quotes, which no Windows file name
        // holds.
        if (platform::thisSystem == platform::System::Windows && path.size() >= 2 &&
            path.front() == '"' && path.back() == '"')
            path = path.substr(1, path.size() - 2);
        if (path.empty()) return Error("ZELKORA_CHROME must not be empty");
        s.chromePath = path;
    }
    if (const char* v = env("ZELKORA_CHROME_PROFILE")) {
        // Absolute, so that a run from a timer and one from a terminal use the same profile; a
        // line feed or other control character would make the folder's name unreadable in lines.
        const std::string_view path = v;
        const bool control = std::any_of(path.begin(), path.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (!platform::isAbsolutePath(std::string(path)) || control)
            return Error("ZELKORA_CHROME_PROFILE must be an absolute folder path, not \"" +
                         std::string(path) + "\"");
        s.chromeProfile = path;
    }
    if (const char* v = env("ZELKORA_DEBUG_PORT")) {
        auto port = parsePort(v);
        if (!port) return port.error();
        s.debugPort = *port;
    }
    auto pricing = loadPricing(env);
    if (!pricing) return pricing.error();
    static_cast<Pricing&>(s) = std::move(*pricing);
    if (const char* v = env("ZELKORA_DRY_RUN")) {
        auto on = parseSwitch("ZELKORA_DRY_RUN", v);
        if (!on) return on.error();
        s.dryRun = *on;
    }
    if (const char* v = env("ZELKORA_MAX_FAILURES_IN_A_ROW")) {
        auto count = parseFailureCount("ZELKORA_MAX_FAILURES_IN_A_ROW", v);
        if (!count) return count.error();
        s.maxFailuresInARow = *count;
    }
    return s;
}

std::string closestSettingName(std::string_view name) {
    auto upper = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    // The optimal string alignment distance: insertions, deletions, changes and swaps of two
    // neighbours, each counting one.
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
        return d[a.size()][b.size()];
    };
    // A part of a setting's name ("ZELKORA_PORT", "ZELKORA_MAX_FAILURES") means that setting;
    // otherwise the fewest edits.
    const std::string wanted = upper(name);
    constexpr std::size_t prefix = std::string_view("ZELKORA_").size();
    const std::string_view rest = std::string_view(wanted).substr(std::min(prefix, wanted.size()));
    const char* best = nullptr;
    for (const char* setting : SettingNames) {
        const std::string_view own = std::string_view(setting).substr(prefix);
        if (rest.size() > 1 && own.find(rest) != std::string_view::npos &&
            (!best || own.size() < std::strlen(best) - prefix))
            best = setting;
    }
    if (best) return best;
    best = SettingNames.front();
    std::size_t bestDistance = distance(wanted, best);
    for (const char* setting : SettingNames) {
        const std::size_t d = distance(wanted, setting);
        if (d < bestDistance) best = setting, bestDistance = d;
    }
    return best;
}

MaybeError checkSettingNames(const std::vector<std::string>& names, bool ignoreCase) {
    constexpr std::string_view prefix = "ZELKORA_";
    auto sameLetters = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) ==
                          std::toupper(static_cast<unsigned char>(y));
               });
    };
    for (const std::string& name : names) {
        if (name.size() < prefix.size() ||
            !sameLetters(std::string_view(name).substr(0, prefix.size()), prefix))
            continue;
        const bool known = std::any_of(
            SettingNames.begin(), SettingNames.end(),
            [&](const char* s) { return ignoreCase ? sameLetters(name, s) : name == s; });
        if (known) continue;
        return Error(text::escapeControls(name) + " is not a setting of zelkora-discount; the " +
                     "closest is " + closestSettingName(name) + " (see zelkora-discount --help)");
    }
    return std::nullopt;
}

Result<Settings> loadSettings() {
    if (auto err = checkSettingNames(platform::environmentNames(),
                                     platform::thisSystem == platform::System::Windows))
        return *err;
    return loadSettings(platform::environment);
}

}  // namespace zelkora::config
