// Command round trips through the session: against the scripted peer (the client's own cost plus
// a loopback WebSocket) and against headless Chromium, beside a bare synchronous Beast client on
// a tab of the same Chromium (on the tab's endpoint, and through a flattened session on the
// browser's endpoint): the difference is the session's share. Then the same comparison for a
// navigation to an edit page of the demo market. Prints median, p99 and rate per second.
//
//   bench_session [round trips against the peer] [round trips against Chromium] [navigations]
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/devtools_peer.hpp"
#include "support/e2e.hpp"

namespace {

using namespace std::chrono_literals;
using zelkora::session::Clock;
using zelkora::session::Options;
using zelkora::session::Session;
namespace json = boost::json;

struct Figures {
    double medianUs = 0;
    double p99Us = 0;
    double perSecond = 0;
};

// `threads` callers issue `count` commands each, one after another; every round trip is timed.
Figures measure(Session& s, const char* method, const json::object& params, int count,
                int threads = 1) {
    std::vector<std::vector<double>> times(threads);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            times[t].reserve(count);
            for (int i = 0; i < count; ++i) {
                const auto a = Clock::now();
                auto r = s.execute(method, params);
                const auto b = Clock::now();
                if (!r) {
                    std::fprintf(stderr, "command failed: %s\n", r.error().message().c_str());
                    std::exit(1);
                }
                times[t].push_back(std::chrono::duration<double, std::micro>(b - a).count());
            }
        });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.medianUs = all[all.size() / 2];
    f.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.perSecond = static_cast<double>(all.size()) / seconds;
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-52s median %8.1f us   p99 %8.1f us   %9.0f commands/s\n", what, f.medianUs,
                f.p99Us, f.perSecond);
}

// The floor for a browser: a bare synchronous Beast client on a new tab, one thread, write then
// read, no session. The difference to the session's figure is the session's share.
class BareTab {
  public:
    // A new tab, reached on its own WebSocket or, with `flatten`, through a flattened session on
    // the browser's endpoint (as the tool reaches it).
    BareTab(std::uint16_t port, bool flatten) : ws_(io_) {
        namespace asio = boost::asio;
        auto tab = zelkora::testing::httpRequest("PUT", port, "/json/new?about:blank");
        if (!tab || tab->status != 200) throw std::runtime_error("no new tab");
        const json::value info = json::parse(tab->body);
        std::string address = json::value_to<std::string>(info.at("webSocketDebuggerUrl"));
        if (flatten) {
            auto version = zelkora::testing::httpRequest("GET", port, "/json/version");
            if (!version) throw std::runtime_error("no version reply");
            address = json::value_to<std::string>(
                json::parse(version->body).at("webSocketDebuggerUrl"));
        }
        auto url = boost::urls::parse_uri(address);
        if (!url) throw std::runtime_error("bad address " + address);
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws_.auto_fragment(false);
        ws_.read_message_max(64u * 1024 * 1024);
        ws_.handshake(std::string(url->encoded_host_and_port()), std::string(url->encoded_path()));
        if (flatten) {
            auto r = call("Target.attachToTarget",
                          {{"targetId", info.at("id")}, {"flatten", true}});
            sessionId_ = json::value_to<std::string>(r.at("result").at("sessionId"));
        }
    }
    ~BareTab() {
        boost::beast::error_code ignored;
        ws_.next_layer().close(ignored);
    }

    // Sends a command and reads until its reply; events that come first are dropped.
    json::object call(std::string_view method, json::object params = {}) {
        json::object cmd{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!sessionId_.empty()) cmd["sessionId"] = sessionId_;
        ws_.write(boost::asio::buffer(json::serialize(cmd)));
        for (;;) {
            json::object msg = read();
            if (const auto* rid = msg.if_contains("id"); rid && rid->as_int64() == id_) return msg;
        }
    }
    // Reads until an event called `method`.
    void waitEvent(std::string_view method) {
        for (;;) {
            json::object msg = read();
            if (const auto* m = msg.if_contains("method"); m && m->as_string() == method) return;
        }
    }

  private:
    json::object read() {
        buffer_.clear();
        ws_.read(buffer_);
        return json::parse(boost::beast::buffers_to_string(buffer_.data())).as_object();
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t id_ = 0;
    std::string sessionId_;
};

Figures timed(int count, int warmUp, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < warmUp; ++i) body();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto a = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(times.begin(), times.end());
    Figures f;
    f.medianUs = times[times.size() / 2];
    f.p99Us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    f.perSecond = static_cast<double>(count) / seconds;
    return f;
}

// As timed(), but each iteration gives the part of its time that counts.
Figures timedParts(int count, int warmUp, const std::function<Clock::duration()>& body) {
    std::vector<double> times;
    for (int i = 0; i < warmUp; ++i) body();
    Clock::duration total{};
    for (int i = 0; i < count; ++i) {
        const auto part = body();
        total += part;
        times.push_back(std::chrono::duration<double, std::micro>(part).count());
    }
    std::sort(times.begin(), times.end());
    Figures f;
    f.medianUs = times[times.size() / 2];
    f.p99Us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    f.perSecond = static_cast<double>(count) / std::chrono::duration<double>(total).count();
    return f;
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
    // A failure anywhere still unwinds, so the Chromium this program started is ended with it.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_session: %s\n", e.what());
        return 1;
    }
}

int run(int argc, char** argv) {
    const int peerCount = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int chromeCount = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int navigations = argc > 3 ? std::atoi(argv[3]) : 100;
    const json::object evaluate{{"expression", "1 + 1"}, {"returnByValue", true}};

    {
        zelkora::testing::DevToolsPeer peer;
        Options o;
        o.endpoint = peer.endpoint();
        auto s = Session::make("PAGE-1", o);
        if (auto err = s->open()) {
            std::fprintf(stderr, "peer: %s\n", err->message().c_str());
            return 1;
        }
        measure(*s, "Runtime.evaluate", evaluate, 1000);  // warm up
        print("scripted peer, Runtime.evaluate, 1 caller",
              measure(*s, "Runtime.evaluate", evaluate, peerCount));
        print("scripted peer, Runtime.evaluate, 4 callers",
              measure(*s, "Runtime.evaluate", evaluate, peerCount / 4, 4));
        s->release();
    }

    auto chrome = zelkora::testing::Chromium::launch();
    if (!chrome) {
        std::fprintf(stderr, "Chromium: %s\n", chrome.error().message().c_str());
        return 1;
    }
    Options o;
    o.endpoint = "http://localhost:" + std::to_string(chrome->port());
    auto s = Session::make("", o);
    if (auto err = zelkora::session::run(
            *s, {zelkora::session::navigate("data:text/html,<title>b</title>")})) {
        std::fprintf(stderr, "Chromium: %s\n", err->message().c_str());
        return 1;
    }
    // A new page keeps the browser busy for a second or two: measure after that.
    std::this_thread::sleep_for(2s);
    measure(*s, "Runtime.evaluate", evaluate, 500);  // warm up
    print("Chromium, Runtime.evaluate \"1 + 1\", 1 caller",
          measure(*s, "Runtime.evaluate", evaluate, chromeCount));
    print("Chromium, DOM.getDocument depth 1, 1 caller",
          measure(*s, "DOM.getDocument", json::object{{"depth", 1}}, chromeCount));
    print("Chromium, Runtime.evaluate \"1 + 1\", 4 callers",
          measure(*s, "Runtime.evaluate", evaluate, chromeCount / 4, 4));
    s->release();

    for (bool flatten : {false, true}) {
        BareTab tab(chrome->port(), flatten);
        for (const char* m : {"Runtime.enable", "Network.enable", "Page.enable", "DOM.enable"})
            tab.call(m);
        std::this_thread::sleep_for(2s);
        print(flatten ? "Chromium, bare client, flattened session, evaluate"
                      : "Chromium, bare client, tab endpoint, evaluate",
              timed(chromeCount, 500, [&] { tab.call("Runtime.evaluate", evaluate); }));
    }

    // Navigation to an edit page of the demo market: the session's navigate step (which waits
    // for the load event, while the session also fetches each new document) beside the same
    // navigation by the bare client with the same domains enabled.
    zelkora::testing::DemoOptions demoOptions;
    demoOptions.generate = 5;
    auto demo = zelkora::testing::DemoMarket::launch(demoOptions);
    if (!demo) throw std::runtime_error("demo market: " + demo.error().message());
    int page = 0;
    auto nextURL = [&] { return demo->origin() + "/sell/edit/g" + std::to_string(page++ % 5 + 1); };
    {
        auto nav = Session::make("", o);
        if (auto err = zelkora::session::run(*nav, {zelkora::session::navigate(nextURL())}))
            throw std::runtime_error(err->message());
        print("Chromium, session, navigate step to an edit page",
              timed(navigations, 5, [&] {
                  if (auto err = zelkora::session::run(*nav, {zelkora::session::navigate(nextURL())}))
                      throw std::runtime_error(err->message());
              }));
        // What an element step right after a navigation waits for: the page state's new document.
        print("Chromium, session, wait-visible \"body\" after it",
              timedParts(navigations, 5, [&] {
                  if (auto err = zelkora::session::run(*nav, {zelkora::session::navigate(nextURL())}))
                      throw std::runtime_error(err->message());
                  const auto start = Clock::now();
                  if (auto err = zelkora::session::run(*nav, {zelkora::session::waitVisible("body")}))
                      throw std::runtime_error(err->message());
                  return Clock::now() - start;
              }));
        nav->release();
    }
    {
        BareTab tab(chrome->port(), true);
        for (const char* m : {"Runtime.enable", "Network.enable", "Page.enable", "DOM.enable"})
            tab.call(m);
        tab.call("Page.setLifecycleEventsEnabled", {{"enabled", true}});
        print("Chromium, bare client, navigate to an edit page",
              timed(navigations, 5, [&] {
                  tab.call("Page.navigate", {{"url", nextURL()}});
                  tab.waitEvent("Page.loadEventFired");
              }));
    }
    return 0;
}
