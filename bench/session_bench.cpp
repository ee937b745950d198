// Command round trips through the session: against the scripted peer (the client's own cost plus
// a loopback WebSocket) and against headless Chromium, beside a bare synchronous Beast client on
// a tab of the same Chromium (directly, with the session's domains enabled, and through a
// flattened session on the browser's endpoint): the difference is the session's share. Prints
// median, p99 and commands per second.
//
//   bench_session [round trips against the peer] [round trips against Chromium]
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

// The floor for a browser: a bare synchronous Beast client on a tab's own WebSocket, one thread,
// write then read, no session. The difference to the session's figure is the session's share.
Figures bareClient(std::uint16_t port, const json::object& params, int count,
                   bool enableDomains = false, bool flatten = false) {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    auto tab = zelkora::testing::httpRequest("PUT", port, "/json/new?about:blank");
    if (!tab || tab->status != 200) throw std::runtime_error("no new tab");
    const json::value info = json::parse(tab->body);
    const std::string address = json::value_to<std::string>(info.at("webSocketDebuggerUrl"));
    auto url = boost::urls::parse_uri(address);
    if (!url) throw std::runtime_error("bad tab address " + address);
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.read_message_max(64u * 1024 * 1024);
    std::string sessionId;
    std::int64_t id = 0;
    beast::flat_buffer buffer;
    std::vector<double> times;
    auto roundTrip = [&](json::object cmd) {
        cmd["id"] = ++id;
        if (!sessionId.empty()) cmd["sessionId"] = sessionId;
        ws.write(asio::buffer(json::serialize(cmd)));
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            json::value reply = json::parse(beast::buffers_to_string(buffer.data()));
            if (const auto* rid = reply.as_object().if_contains("id"); rid && rid->as_int64() == id)
                return reply;
        }
    };
    if (flatten) {
        auto version = zelkora::testing::httpRequest("GET", port, "/json/version");
        const std::string browserAddress =
            json::value_to<std::string>(json::parse(version->body).at("webSocketDebuggerUrl"));
        auto vurl = boost::urls::parse_uri(browserAddress);
        ws.handshake(vurl->encoded_host_and_port(), vurl->encoded_path());
        auto r = roundTrip({{"method", "Target.attachToTarget"},
                            {"params", json::object{{"targetId", info.at("id")}, {"flatten", true}}}});
        sessionId = json::value_to<std::string>(r.at("result").at("sessionId"));
    } else {
        ws.handshake(url->encoded_host_and_port(), url->encoded_path());
    }
    if (enableDomains) {
        for (const char* m : {"Runtime.enable", "Network.enable", "Page.enable", "DOM.enable"}) {
            roundTrip({{"method", m}, {"params", json::object{}}});
        }
    }
    const auto start = Clock::now();
    for (int i = 0; i < count + 200; ++i) {
        const auto a = Clock::now();
        roundTrip({{"method", "Runtime.evaluate"}, {"params", params}});
        if (i >= 200)  // the first 200 warm up
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
    std::sort(times.begin(), times.end());
    Figures f;
    f.medianUs = times[times.size() / 2];
    f.p99Us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    f.perSecond = static_cast<double>(count + 200) / seconds;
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
    print("Chromium, bare Beast client, Runtime.evaluate",
          bareClient(chrome->port(), evaluate, chromeCount));
    print("Chromium, bare Beast client, domains enabled",
          bareClient(chrome->port(), evaluate, chromeCount, true));
    print("Chromium, bare Beast client, flattened session",
          bareClient(chrome->port(), evaluate, chromeCount, true, true));
    return 0;
}
