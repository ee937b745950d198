/*
 * Turns each parsed HTTP request into a reply for the demo shop. handle decodes the target into
 * path segments, route matches them by count and name to pages, files and a small JSON API, and
 * handle then appends the busy script to HTML pages and empties the body for HEAD. The shop's
 * state (catalog_, signedOut_, saves_, editPageRequests_) is set by reset() and changed by the API
 * routes, and the sign-out flag gates the listings, edit pages and saves. The server calls
 * answerDelay before handle to hold some answers back. The helpers stamp each reply with no-store
 * and the request's version and keep-alive.
 */
#include "site.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "pages.hpp"

namespace zelkora::demo {

namespace http = boost::beast::http;
namespace json = boost::json;
namespace urls = boost::urls;

namespace {

// How long the busy page's long poll is held open before it is answered (and made again).
constexpr std::chrono::milliseconds kLongPollHold{60'000};

// The reply copies the request's HTTP version and keep-alive choice, so the session closes after
// answering a client that did not ask to keep the connection; prepare_payload sets Content-Length
// from the body.
Site::Response makeResponse(const Site::Request& request, http::status status,
                            std::string_view contentType, std::string body) {
    Site::Response res{status, request.version()};
    res.set(http::field::server, "zelkora-demo-market");
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(request.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// handle compares a reply's content type with this exact string to decide whether to add the busy
// script, so pages meant to get it must be built with htmlType.
constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view jsonType = "application/json";

Site::Response html(const Site::Request& request, std::string body,
                    http::status status = http::status::ok) {
    return makeResponse(request, status, htmlType, std::move(body));
}

Site::Response jsonReply(const Site::Request& request, const json::value& body,
                         http::status status = http::status::ok) {
    return makeResponse(request, status, jsonType, json::serialize(body) + "\n");
}

Site::Response jsonError(const Site::Request& request, http::status status, std::string message) {
    return jsonReply(request, json::object{{"error", std::move(message)}}, status);
}

Site::Response notFound(const Site::Request& request) {
    return html(request, pages::notFound(), http::status::not_found);
}

Site::Response methodNotAllowed(const Site::Request& request, std::string_view allow) {
    auto res = makeResponse(request, http::status::method_not_allowed, "text/plain; charset=utf-8",
                            "method not allowed\n");
    res.set(http::field::allow, allow);
    return res;
}

// HEAD is routed like GET; handle empties the body afterwards.
bool isGet(const Site::Request& request) {
    return request.method() == http::verb::get || request.method() == http::verb::head;
}

// Suffixes are tried in table order and the first match wins; the name must be longer than the
// suffix, so a file named just ".js" gets application/octet-stream. Example:
// "react.production.min.js" ends in ".js", giving text/javascript.
std::string_view contentTypeFor(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
    };
    for (const auto& [ext, type] : types)
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

}  // namespace

// If loading fails, the method returns before any assignment, so the catalog, sign-out flag and
// counters keep their previous values.
MaybeError Site::reset() {
    if (options_.generate) {
        catalog_ = Catalog::generate(*options_.generate);
    } else {
        auto loaded = Catalog::load(options_.dataFile);
        if (!loaded) return loaded.error();
        catalog_ = std::move(*loaded);
    }
    signedOut_ = options_.signedOut;
    saves_ = 0;
    editPageRequests_ = 0;
    return std::nullopt;
}

Site::Response Site::handle(const Request& request) {
    // Only origin-form targets starting with "/" parse; absolute URLs and "*" get a 400 here.
    auto target = urls::parse_origin_form(request.target());
    if (!target) {
        return makeResponse(request, http::status::bad_request, "text/plain; charset=utf-8",
                            "bad request target\n");
    }
    // Routing works on the decoded path segments, so "%2F" inside a segment never splits it.
    std::vector<std::string> segments;
    // segments() yields percent-decoded text, and the target "/" yields no segments at all, which
    // route treats as the top page.
    for (auto segment : target->segments()) segments.push_back(segment);
    Response res = route(request, segments);
    // A busy shop is busy on every page.
    if (res[http::field::content_type] == htmlType && res.result() != http::status::found) {
        const std::string busy =
            pages::busyScript(options_.longPoll, options_.pingEvery, options_.clockEvery);
        if (auto at = res.body().rfind("</body>"); !busy.empty() && at != std::string::npos) {
            res.body().insert(at, busy);
            res.prepare_payload();
        }
    }
    // Content-Length is set after clearing, so a HEAD reply reports the size a GET body would
    // have.
    if (request.method() == http::verb::head) {
        // Same headers as for GET, no body.
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

// Works on the raw, undecoded target: a path matches when it is the whole target or is followed by
// a query, so "/api/listings?part=2" matches while "/api/listings/" and "/api/listingsX" do not.
std::chrono::milliseconds Site::answerDelay(const Request& request) const {
    const std::string_view target = request.target();
    auto is = [&](std::string_view path) {
        return target.starts_with(path) &&
               (target.size() == path.size() || target[path.size()] == '?');
    };
    if (options_.listDelay && is("/api/listings")) return *options_.listDelay;
    if (options_.longPoll && is("/api/poll")) return kLongPollHold;
    return std::chrono::milliseconds(0);
}

// The listings page and the /api/listings route both call this, so a page drawn for its script to
// fill in always has the route it asks for.
bool Site::deferredList() const {
    return options_.listDelay || options_.listParts > 1 || options_.loadOnScroll;
}

Site::Response Site::route(const Request& request, const std::vector<std::string>& seg) {
    const auto n = seg.size();
    // at() checks the bounds itself, so each test below holds even before its count check.
    auto at = [&](std::size_t i, std::string_view want) { return i < n && seg[i] == want; };

    // Pages.
    if (n == 0)
        return isGet(request) ? html(request, pages::top()) : methodNotAllowed(request, "GET");
    if (n == 2 && at(0, "mypage") && at(1, "listings")) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        // The method check comes first, so a signed-out POST still gets 405 rather than a
        // redirect.
        if (signedOut_) return redirectToSignin(request);
        return html(request, pages::listings(catalog_, {deferredList(), options_.listParts,
                                                        options_.loadOnScroll}));
    }
    if (n == 2 && at(0, "api") && at(1, "listings") && deferredList()) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        if (signedOut_) return jsonError(request, http::status::unauthorized, "signed out");
        // Part defaults to 1 when "part" is absent or has no value; "part=3" gives 3, and text
        // strtoul cannot read gives 0, which goes on as is.
        std::size_t part = 1;
        if (auto target = urls::parse_origin_form(request.target()); target) {
            auto params = target->params();
            if (auto it = params.find("part"); it != params.end() && (*it).has_value) {
                const std::string value = (*it).value;
                part = std::strtoul(value.c_str(), nullptr, 10);
            }
        }
        // Served as HTML, so handle checks these entries for "</body>" like any page.
        return html(request, pages::listingEntries(catalog_, part, options_.listParts));
    }
    if (n == 2 && at(0, "api") && (at(1, "poll") || at(1, "ping"))) {
        // The busy page's requests: the answer says nothing.
        Response res{http::status::no_content, request.version()};
        res.set(http::field::server, "zelkora-demo-market");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(request.keep_alive());
        res.prepare_payload();
        return res;
    }
    if (n == 1 && at(0, "signin"))
        return isGet(request) ? html(request, pages::signin()) : methodNotAllowed(request, "GET");
    if (n == 3 && at(0, "sell") && at(1, "edit")) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        // Counted before the sign-in check, so redirected requests count too. With
        // busyAfterEditPages at 3, the fourth request since reset() and every later one get 429.
        ++editPageRequests_;
        if (signedOut_) return redirectToSignin(request);
        if (options_.busyAfterEditPages && editPageRequests_ > *options_.busyAfterEditPages)
            return html(request, pages::tooManyRequests(), http::status::too_many_requests);
        const Item* item = catalog_.find(seg[2]);
        return item ? html(request, pages::editPage(*item, options_.priceField))
                    : notFound(request);
    }
    if (n == 2 && at(0, "item")) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        const Item* item = catalog_.find(seg[1]);
        return item ? html(request, pages::itemPage(*item)) : notFound(request);
    }
    if (n == 2 && at(0, "static") && (at(1, "react.js") || at(1, "react-dom.js"))) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        // "react.js" maps to <reactDir>/react/umd/react.production.min.js, and likewise for
        // react-dom.
        const std::string name = at(1, "react.js") ? "react" : "react-dom";
        return file(request,
                    options_.reactDir + "/" + name + "/umd/" + name + ".production.min.js");
    }
    // With no fixtures folder set, this route does not exist and the request falls through to 404.
    if (n == 2 && at(0, "fixtures") && !options_.fixturesDir.empty()) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        return fixture(request, seg[1]);
    }

    // The API used by the pages, tests and scripts.
    if (n == 2 && at(0, "api") && at(1, "state")) {
        if (!isGet(request)) return methodNotAllowed(request, "GET");
        return jsonReply(request, json::object{{"signedOut", signedOut_},
                                               {"editPageRequests", editPageRequests_},
                                               {"items", catalog_.toJson()}});
    }
    if (n == 2 && at(0, "api") && at(1, "reset")) {
        if (request.method() != http::verb::post) return methodNotAllowed(request, "POST");
        // A failed reset answers 500 and leaves the state from before the call.
        if (auto e = reset())
            return jsonError(request, http::status::internal_server_error, e->message());
        return jsonReply(request, json::object{{"reset", true}});
    }
    if (n == 2 && at(0, "api") && at(1, "signed-out")) {
        if (request.method() != http::verb::post) return methodNotAllowed(request, "POST");
        const std::string& body = request.body();
        // The body must be exactly "true" or "false"; a trailing newline gets 400.
        if (body == "true") {
            signedOut_ = true;
        } else if (body == "false") {
            signedOut_ = false;
        } else {
            return jsonError(request, http::status::bad_request, "the body must be true or false");
        }
        return jsonReply(request, json::object{{"signedOut", signedOut_}});
    }
    if (n == 4 && at(0, "api") && at(1, "items") && at(3, "input")) {
        if (request.method() != http::verb::post) return methodNotAllowed(request, "POST");
        Item* item = catalog_.find(seg[2]);
        if (!item) return jsonError(request, http::status::not_found, "no such item");
        // This route needs no sign-in and stores the raw body as given.
        item->inputs.push_back(request.body());
        return jsonReply(request, json::object{{"id", item->id}});
    }
    if (n == 4 && at(0, "api") && at(1, "items") && (at(3, "price") || at(3, "activate"))) {
        if (request.method() != http::verb::post) return methodNotAllowed(request, "POST");
        // Checked after the method and before the item lookup, so a signed-out save of an unknown
        // item gets 401, not 404.
        if (signedOut_) return jsonError(request, http::status::unauthorized, "signed out");
        Item* item = catalog_.find(seg[2]);
        if (!item) return jsonError(request, http::status::not_found, "no such item");
        return at(3, "price") ? savePrice(request, *item) : activate(request, *item);
    }
    return notFound(request);
}

Site::Response Site::savePrice(const Request& request, Item& item) {
    // A shop that refuses the save changes nothing and says why.
    if (item.refuseSave) return jsonError(request, http::status::conflict, *item.refuseSave);
    // A JSON object {"value": text, "trusted": bool, "events": {...}} from the edit page, or any
    // other body taken as the raw value of a trusted save (for scripts).
    Save save;
    json::error_code ec;
    // Only a JSON object takes the first branch: a body of 1500 parses as a number and is saved as
    // the trusted raw value "1500", while {"value":1500} gets 400.
    json::value body = json::parse(request.body(), ec);
    if (!ec && body.is_object()) {
        const json::object& o = body.get_object();
        const json::value* value = o.if_contains("value");
        if (!value || !value->is_string())
            return jsonError(request, http::status::bad_request, "\"value\" must be a string");
        save.value = std::string(value->get_string());
        if (const json::value* trusted = o.if_contains("trusted"))
            save.trusted = trusted->is_bool() && trusted->get_bool();
        if (const json::value* events = o.if_contains("events"); events && events->is_object())
            save.events = events->get_object();
        if (const json::value* title = o.if_contains("title"); title && title->is_string())
            save.title = std::string(title->get_string());
    } else {
        save.value = request.body();
        save.trusted = true;
    }
    // Copied before save is moved into the catalog.
    const bool trusted = save.trusted;
    catalog_.save(item, std::move(save));
    // The shop's session for the seller runs out after this save.
    if (options_.signOutAfterSaves && ++saves_ >= *options_.signOutAfterSaves) signedOut_ = true;
    return jsonReply(request,
                     json::object{{"id", item.id}, {"price", item.price}, {"trusted", trusted}});
}

Site::Response Site::activate(const Request& request, Item& item) {
    json::error_code ec;
    json::value body = json::parse(request.body(), ec);
    // Only an object whose "trusted" is true makes the item public; otherwise nothing changes, and
    // the 200 reply shows the current flag, which this route never clears.
    const bool trusted = !ec && body.is_object() && body.get_object().if_contains("trusted") &&
                         body.at("trusted").is_bool() && body.at("trusted").get_bool();
    if (trusted) item.isPublic = true;
    return jsonReply(request, json::object{{"id", item.id}, {"public", item.isPublic}});
}

Site::Response Site::fixture(const Request& request, const std::string& name) {
    // Plain file names only: no way out of the fixtures folder.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return notFound(request);
    return file(request, options_.fixturesDir + "/" + name);
}

Site::Response Site::file(const Request& request, const std::string& path) {
    // A missing or unreadable file gets the same 404 page as an unknown route.
    std::ifstream in(path, std::ios::binary);
    if (!in) return notFound(request);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return notFound(request);
    return makeResponse(request, http::status::ok, contentTypeFor(path), std::move(content).str());
}

Site::Response Site::redirectToSignin(const Request& request) {
    auto host = request[http::field::host];
    const std::string origin =
        "http://" + (host.empty() ? "127.0.0.1:" + std::to_string(port_) : std::string(host));
    const std::string back = origin + std::string(request.target());
    auto res = makeResponse(request, http::status::found, htmlType,
                            "<!DOCTYPE html>\n<title>302 Found</title>\n");
    // back is encoded down to unreserved characters, so its "/", ":" and "?" cannot break the
    // query. Example: Host "localhost:8080" and target "/mypage/listings" give
    // return=http%3A%2F%2Flocalhost%3A8080%2Fmypage%2Flistings.
    res.set(http::field::location,
            "http://" + options_.signinHost + ":" + std::to_string(port_) +
                "/signin?return=" + urls::encode(back, urls::unreserved_chars));
    return res;
}

}  // namespace zelkora::demo
