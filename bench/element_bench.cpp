// Element steps on a long list in headless Chromium: a page of N list entries is read entry by
// entry, three element steps per entry (the link's "href", the text of its p and of its span), as
// the price log pass reads the listings page. Prints the time per entry for each N (it should stay
// flat, so the whole read grows linearly) and the share of element-query attempts that had to be
// repeated.
//
//   bench_element [N ...]        (default: 100 1000 2000)
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"

namespace {

using namespace std::chrono_literals;
using zelkora::session::Clock;
using zelkora::session::Options;
using zelkora::session::Session;
namespace json = boost::json;
namespace steps = zelkora::session;

std::string writePage(const std::string& dir, int entries) {
    const std::string path = dir + "/list" + std::to_string(entries) + ".html";
    std::ofstream out(path);
    out << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>List</title></head><body>\n"
           "<ul id=\"items\">\n";
    for (int i = 1; i <= entries; ++i) {
        out << "<li><a href=\"/item/m" << i << "\">item " << i << "</a><p>name " << i
            << "</p><span>" << 1000 + i << "</span></li>\n";
    }
    out << "</ul></body></html>\n";
    return "file://" + path;
}

// A new tab of the browser, for one session.
std::string newTab(std::uint16_t port) {
    auto tab = zelkora::testing::httpRequest("PUT", port, "/json/new?about:blank");
    if (!tab || tab->status != 200) return {};
    boost::system::error_code ec;
    json::value v = json::parse(tab->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("id")) return {};
    return json::value_to<std::string>(v.at("id"));
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_element: %s\n", what.c_str());
    std::exit(1);
}

struct Figures {
    double totalMs = 0;
    double perEntryUs = 0;
    double medianEntryUs = 0;
    double p99EntryUs = 0;
    std::uint64_t attempts = 0;
    std::uint64_t retries = 0;
    double firstQueryUs = 0;  // one bare DOM.querySelector for the first entry's link
    double lastQueryUs = 0;   // and for the last entry's, both medians
};

// Median round trip of one bare DOM.querySelector, to tell the browser's share of the cost.
double queryUs(Session& s, std::int64_t document, const std::string& selector) {
    std::vector<double> times;
    for (int i = 0; i < 101; ++i) {
        const auto a = Clock::now();
        auto r = s.execute("DOM.querySelector",
                           json::object{{"nodeId", document}, {"selector", selector}});
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        if (!r) die("query " + selector + ": " + r.error().message());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

Figures readList(std::uint16_t port, const std::string& url, int entries) {
    Options options;
    options.endpoint = "http://localhost:" + std::to_string(port);
    options.elementTimeout = 10s;
    options.commandTimeout = 10s;
    auto session = Session::make(newTab(port), options);
    if (auto err = steps::run(*session, {steps::navigate(url), steps::waitVisible("#items")})) {
        die("could not load " + url + ": " + err->message());
    }
    auto& stats = session->elementStats();
    const std::uint64_t attempts0 = stats.attempts;
    const std::uint64_t retries0 = stats.retries;

    std::vector<double> perEntry;
    perEntry.reserve(entries);
    const auto start = Clock::now();
    for (int i = 1; i <= entries; ++i) {
        const std::string li = "li:nth-child(" + std::to_string(i) + ") ";
        std::string href;
        std::string name;
        std::string price;
        const auto a = Clock::now();
        auto err = steps::run(
            *session, {steps::readAttribute(li + "a", "href", href),
                       steps::readText(li + "p", name), steps::readText(li + "span", price)});
        perEntry.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        if (err) die("entry " + std::to_string(i) + ": " + err->message());
        if (href != "/item/m" + std::to_string(i) || name != "name " + std::to_string(i) ||
            price != std::to_string(1000 + i)) {
            die("entry " + std::to_string(i) + " read wrong: " + href + " | " + name + " | " +
                price);
        }
    }
    Figures f;
    f.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    f.perEntryUs = f.totalMs * 1000.0 / entries;
    std::sort(perEntry.begin(), perEntry.end());
    f.medianEntryUs = perEntry[perEntry.size() / 2];
    f.p99EntryUs = perEntry[std::min(perEntry.size() - 1, perEntry.size() * 99 / 100)];
    f.attempts = stats.attempts - attempts0;
    f.retries = stats.retries - retries0;
    const std::int64_t document = session->pageState().current().documentNodeId.value_or(0);
    f.firstQueryUs = queryUs(*session, document, "li:nth-child(1) a");
    f.lastQueryUs = queryUs(*session, document, "li:nth-child(" + std::to_string(entries) + ") a");
    session->release();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000, 2000};

    zelkora::testing::TempDir dir;
    if (dir.path().empty()) die("no temporary folder");
    auto chrome = zelkora::testing::Chromium::launch();
    if (!chrome) die("could not start Chromium: " + chrome.error().message());

    std::printf("%8s %10s %14s %13s %13s %9s %8s %8s %14s %14s\n", "entries", "total ms",
                "us/entry mean", "us/entry med", "us/entry p99", "attempts", "retries", "retry %",
                "query 1st us", "query last us");
    for (int n : sizes) {
        if (n <= 0) die("bad entry count");
        const Figures f = readList(chrome->port(), writePage(dir.path(), n), n);
        std::printf("%8d %10.1f %14.1f %13.1f %13.1f %9llu %8llu %8.2f %14.1f %14.1f\n", n,
                    f.totalMs, f.perEntryUs, f.medianEntryUs, f.p99EntryUs,
                    static_cast<unsigned long long>(f.attempts),
                    static_cast<unsigned long long>(f.retries),
                    f.attempts ? 100.0 * static_cast<double>(f.retries) / f.attempts : 0.0,
                    f.firstQueryUs, f.lastQueryUs);
    }
    return 0;
}
