// The sign-in check: a tab on the sign-in host means the seller is not signed in.
#include "app/market.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

namespace {

constexpr auto npos = std::string_view::npos;

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s.front())) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The first "%" of `part` that is not followed by two hexadecimal digits, as it stands (at most
// three characters); empty when every "%" starts an escape.
std::string_view badEscape(std::string_view part) {
    for (auto at = part.find('%'); at != npos; at = part.find('%', at + 1)) {
        if (at + 2 >= part.size() || hexValue(part[at + 1]) < 0 || hexValue(part[at + 2]) < 0)
            return part.substr(at, 3);
    }
    return {};
}

std::string decodeEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// The parts of an address are cut apart as RFC 3986 does: the fragment after the first "#", the
// query after the first "?" before it, a scheme, and the authority after "//" up to the next "/".
// Only what makes the host unknowable, or what the address's own rules forbid outright, refuses
// it; the query is taken as it is.
Result<std::string> hostOf(std::string_view address) {
    auto refuse = [address](const std::string& reason) {
        return Error("parse " + text::quote(address) + ": " + reason);
    };
    for (char c : address) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return refuse("invalid control character " + text::quote(std::string_view(&c, 1)));
    }

    std::string_view rest = address;
    std::string_view fragment;
    if (auto hash = rest.find('#'); hash != npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    rest = rest.substr(0, rest.find('?'));
    if (auto colon = rest.find(':'); colon != npos && isScheme(rest.substr(0, colon)))
        rest.remove_prefix(colon + 1);

    std::string_view authority;
    const bool hasAuthority = rest.starts_with("//");
    if (hasAuthority) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        authority = rest.substr(0, slash);
        rest = slash == npos ? std::string_view() : rest.substr(slash);
    }
    const std::string_view path = rest;

    // The host part: the authority without its user information.
    std::string_view host = authority;
    if (auto at = host.rfind('@'); at != npos) host.remove_prefix(at + 1);
    // The port is taken off only when the text after the last colon is empty or digits alone; an
    // IPv6 literal keeps its colons inside its brackets.
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == npos) return refuse("missing \"]\" in the host");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':')
            return refuse("invalid port " + text::quote(port) + " after the host");
    } else if (auto colon = host.rfind(':'); colon != npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    for (char c : port.substr(port.empty() ? 0 : 1)) {
        if (!isDigit(c)) return refuse("invalid port " + text::quote(port) + " after the host");
    }
    const std::pair<const char*, std::string_view> escaped[] = {
        {"host", host}, {"path", path}, {"fragment", fragment}};
    for (const auto& [name, part] : escaped) {
        if (auto bad = badEscape(part); !bad.empty())
            return refuse("invalid percent escape " + text::quote(bad) + " in the " + name);
    }
    if (!hasAuthority) return std::string();
    return decodeEscapes(host);
}

session::StopWhen onSigninHost(const config::Settings& settings) {
    auto holds = [host = settings.signinHost](const session::PageState& page) {
        auto domain = hostOf(page.url());
        return domain && *domain == host;
    };
    return {holds, "the tab is on the sign-in host"};
}

std::pair<bool, MaybeError> IsLoginDomain(Session& ctx, const config::Settings& settings) {
    std::string currentURL;
    if (auto err = session::run(ctx, {session::readLocation(currentURL)})) return {false, err};
    auto domain = hostOf(currentURL);
    if (!domain) return {false, domain.error()};
    runlog::print("現在のドメイン: " + *domain);
    return {*domain == settings.signinHost, std::nullopt};
}

}  // namespace zelkora::app
