// The demo shop's request handling: one request in, one response out. Single-threaded.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "common/error.hpp"

namespace zelkora::demo {

struct SiteOptions {
    std::string dataFile;                 // items, unless `generate` is set
    std::optional<std::size_t> generate;  // make this many items instead of reading dataFile
    bool signedOut = false;               // the mode at start and after a reset
    std::string signinHost = "localhost";
    std::string fixturesDir;  // served under "/fixtures/<name>" when not empty
    // React's browser builds for the React edit forms, served as "/static/react.js" and
    // "/static/react-dom.js" (Debian's node-react and node-react-dom put them here).
    std::string reactDir = "/usr/share/nodejs";
    // A shop that stops cooperating in the middle of a run, as real ones do: the seller is signed
    // out after this many saves; edit pages answer "429 Too Many Requests" after this many have
    // been served; the edit page's price field has this name (a redesigned page).
    std::optional<std::size_t> signOutAfterSaves;
    std::optional<std::size_t> busyAfterEditPages;
    std::string priceField = "price";
    // A listings page drawn first with an empty item list, whose script then fetches the entries
    // from "/api/listings", answered after this long (as shops that fetch their lists do).
    std::optional<std::chrono::milliseconds> listDelay;
    // The deferred list comes in this many parts, each asked for once the one before is drawn and
    // answered `listDelay` after it was asked for. With `loadOnScroll` (an endless list), the parts
    // after the first are asked for only once a marker below the list is scrolled into view, and
    // the entries are 150 px tall.
    std::size_t listParts = 1;
    bool loadOnScroll = false;
    // A shop that never rests, on every page, as real ones do: a request held open for as long as
    // the page is open (answered after a minute, then made again), a request every `pingEvery`,
    // and a clock in the header that changes every `clockEvery`.
    bool longPoll = false;
    std::optional<std::chrono::milliseconds> pingEvery;
    std::optional<std::chrono::milliseconds> clockEvery;
};

class Site {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit Site(SiteOptions options) : options_(std::move(options)) {}

    // Loads (or generates) the items and sets the signed-out mode from the options. On an error
    // the current items stay.
    MaybeError reset();

    // The server's own port, for the sign-in redirect.
    void setPort(std::uint16_t port) { port_ = port; }

    Response handle(const Request& request);
    // How long the server holds back its answer to `request` (handled once that time is over).
    std::chrono::milliseconds answerDelay(const Request& request) const;

  private:
    bool deferredList() const;
    Response route(const Request& request, const std::vector<std::string>& segments);
    Response savePrice(const Request& request, Item& item);
    Response activate(const Request& request, Item& item);
    Response fixture(const Request& request, const std::string& name);
    Response file(const Request& request, const std::string& path);
    Response redirectToSignin(const Request& request);

    SiteOptions options_;
    Catalog catalog_;
    bool signedOut_ = false;
    std::size_t saves_ = 0;             // saves taken since the last reset
    std::size_t editPageRequests_ = 0;  // edit page requests since the last reset, all answers
    std::uint16_t port_ = 0;
};

}  // namespace zelkora::demo
