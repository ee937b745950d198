// Command round trips through the session: against the scripted peer (the client's own cost plus
// a loopback WebSocket) and against headless Chromium. Prints median, p99 and commands per second.
//
//   bench_session [round trips against the peer] [round trips against Chromium]
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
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
    measure(*s, "Runtime.evaluate", evaluate, 200);  // warm up
    print("Chromium, Runtime.evaluate \"1 + 1\", 1 caller",
          measure(*s, "Runtime.evaluate", evaluate, chromeCount));
    print("Chromium, DOM.getDocument depth 1, 1 caller",
          measure(*s, "DOM.getDocument", json::object{{"depth", 1}}, chromeCount));
    print("Chromium, Runtime.evaluate \"1 + 1\", 4 callers",
          measure(*s, "Runtime.evaluate", evaluate, chromeCount / 4, 4));
    s->release();
    return 0;
}
