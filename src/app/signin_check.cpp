// The sign-in check: a tab on the sign-in host means the seller is not signed in.
#include <boost/url/parse.hpp>

#include "app/market.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

Result<std::string> hostOf(std::string_view address) {
    auto parsed = boost::urls::parse_uri_reference(address);
    if (!parsed) return Error("parse " + text::quote(address) + ": " + parsed.error().message());
    // RFC 3986: after an authority the path is empty or begins with "/". Boost.URL 1.81 lets
    // "host:80a/" through as port "80" and path "a/"; such a port is not made of digits.
    if (parsed->has_authority() && !parsed->encoded_path().empty() &&
        !parsed->encoded_path().starts_with('/'))
        return Error("parse " + text::quote(address) + ": invalid port");
    // host_address() gives a registered name or IP address without port and without the
    // brackets of an IPv6 literal.
    return std::string(parsed->host_address());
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
