// One item of the discount pass, step by step: the tool's session and steps beside a bare client
// that sends the same commands (bare_client.hpp), against one headless Chromium and one demo
// market, with the pauses at zero.
//
//   bench_item compare [--items N] [--warm-up W] [--csv FILE]
//       N items (100 by default, after W = 5 unmeasured), each edited once by the tool's steps
//       (the discount pass's two step lists, run on the tool's session in this process) and once
//       by the bare client, in alternating order, each in a window of its own. Prints, per step
//       kind and per item, the median with the 10th and 90th percentiles of both and the ratio of
//       the medians; then the median of each item's own ratio (the two halves of a pair run back
//       to back, so a busy machine slows both alike), and the CPU time this process spent per item
//       on each side (the browser's work is not in it: what is left is the client's own). After
//       each pair the bare client with a reader thread of its own edits the item too: its CPU
//       per item is the floor of the session's shape. FILE gets the same as CSV.
//
//   bench_item wire --tool PATH [--items N] [--out DIR]
//       Records the frames that the built tool sends for the discount pass (a whole run through a
//       logging proxy in front of Chromium, N items, 3 by default), then those of the bare client
//       for the same items, and compares the two command sequences item by item (ids, node ids
//       and object ids aside). Prints the tool's sequence for one item, then the differences;
//       the last line says whether there were any. DIR gets both logs. (A difference need not be
//       a fault: an element query that finds its element a moment later repeats its attempt.)
#include <sys/resource.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_client.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"
#include "wire_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using zelkora::bench::BareClient;
using zelkora::bench::Clock;
using zelkora::bench::ItemTimes;
using zelkora::bench::Kind;
using zelkora::bench::kindNames;
using zelkora::bench::Kinds;
namespace session = zelkora::session;
namespace json = boost::json;

// ---- The tool's side: the discount pass's step lists on the tool's session ----

constexpr const char* kPriceInput = "input[name=\"price\"]";
constexpr const char* kSaveButton = "button[data-testid=\"edit-button\"]";
constexpr const char* kActivateButtonTest =
    "document.querySelector('button[data-testid=\"activate-button\"]') !== null";

// A step that adds its time to `into`.
session::Step timed(session::Step step, Clock::duration& into) {
    return [step = std::move(step), &into](session::Session& s) {
        const auto start = Clock::now();
        auto err = step(s);
        into += Clock::now() - start;
        return err;
    };
}

// The discount pass's turn for one item (as in the tool's discount pass, without its lines),
// each step timed.
ItemTimes toolItem(session::Session& s, const std::string& url) {
    ItemTimes t;
    const auto start = Clock::now();
    const auto pause = session::pause(0ms);  // the pauses as a build without pauses has them
    bool hasActivateBtn = false;
    std::string priceStr;
    if (auto err = session::run(
            s, {timed(session::navigate(url), t.step[Kind::Navigate]),
                timed(session::waitVisible("body"), t.step[Kind::WaitBody]),
                timed(session::consoleEvaluate(kActivateButtonTest, hasActivateBtn),
                      t.step[Kind::Evaluate]),
                timed(session::readValue(kPriceInput, priceStr), t.step[Kind::ReadValue])}))
        throw std::runtime_error("tool, first step list: " + err->message());
    if (hasActivateBtn) {
        t.total = Clock::now() - start;
        return t;
    }
    const std::int64_t price = std::stoll(priceStr);
    const std::int64_t newPrice = std::max<std::int64_t>(3000, price - 100);
    std::string held;
    if (auto err = session::run(
            s,
            {timed(session::focus(kPriceInput), t.step[Kind::Focus]), pause,
             timed(session::setValue(kPriceInput, ""), t.step[Kind::SetValue]),
             timed(session::typeText(kPriceInput, std::to_string(newPrice)), t.step[Kind::Typing]),
             timed(session::blur(kPriceInput), t.step[Kind::Blur]),
             timed(session::readValue(kPriceInput, held), t.step[Kind::ReadBack])}))
        throw std::runtime_error("tool, second step list: " + err->message());
    if (held != std::to_string(newPrice))
        throw std::runtime_error("tool: the price field holds " + held + ", not " +
                                 std::to_string(newPrice));
    if (auto err =
            session::run(s, {timed(session::click(kSaveButton), t.step[Kind::Click]), pause}))
        throw std::runtime_error("tool, save: " + err->message());
    t.total = Clock::now() - start;
    return t;
}

// ---- Figures ----

// CPU time of this process so far, all its threads.
std::chrono::microseconds processCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::microseconds((u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000LL +
                                     u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Context switches of this process so far, all its threads: every wait that a thread hands over
// to another is one or two.
long processSwitches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

template <class F>
ItemTimes withCpu(F&& item) {
    const auto before = processCpu();
    const long switchesBefore = processSwitches();
    rusage m0{};
    ::getrusage(RUSAGE_THREAD, &m0);
    ItemTimes t = item();
    t.cpu = processCpu() - before;
    rusage m1{};
    ::getrusage(RUSAGE_THREAD, &m1);
    auto us = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000LL + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    t.callerCpu = std::chrono::microseconds(us(m1) - us(m0));
    t.switches = processSwitches() - switchesBefore;
    return t;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double median = 0, p10 = 0, p90 = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, std::size_t(q * (v.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.1), at(0.9)};
}

int compare(std::size_t items, std::size_t warmUp, const std::string& csvPath) {
    zelkora::testing::DemoOptions demoOptions;
    demoOptions.generate = items + warmUp;
    auto demo = zelkora::testing::DemoMarket::launch(demoOptions);
    if (!demo) throw std::runtime_error("demo market: " + demo.error().message());
    auto chrome = zelkora::testing::Chromium::launch();
    if (!chrome) throw std::runtime_error("Chromium: " + chrome.error().message());

    session::Options o;
    o.endpoint = "http://localhost:" + std::to_string(chrome->port());
    auto tool = session::Session::make("", o);
    BareClient bare(chrome->port());
    BareClient twoThreads(chrome->port(), BareClient::Threads::Two);

    std::vector<ItemTimes> toolTimes, bareTimes, twoTimes;
    for (std::size_t i = 0; i < items + warmUp; ++i) {
        const std::string url = demo->origin() + "/sell/edit/g" + std::to_string(i + 1);
        ItemTimes a, b, c;
        auto runTool = [&] { a = withCpu([&] { return toolItem(*tool, url); }); };
        auto runBare = [&] { b = withCpu([&] { return bare.item(url); }); };
        auto runTwo = [&] { c = withCpu([&] { return twoThreads.item(url); }); };
        if (i % 2 == 0) {
            runTool();
            runBare();
        } else {
            runBare();
            runTool();
        }
        runTwo();
        if (i < warmUp) continue;
        toolTimes.push_back(a);
        bareTimes.push_back(b);
        twoTimes.push_back(c);
    }
    tool->release();

    std::FILE* csv = csvPath.empty() ? nullptr : std::fopen(csvPath.c_str(), "w");
    if (csv)
        std::fprintf(csv,
                     "step,items,tool_median_ms,tool_p10_ms,tool_p90_ms,bare_median_ms,"
                     "bare_p10_ms,bare_p90_ms,ratio\n");
    std::printf("one item of the discount pass, pauses zero, %zu items: median [p10 .. p90] ms\n",
                items);
    std::printf("%-11s %26s %26s %7s\n", "step", "tool", "bare client", "ratio");
    auto row = [&](const char* name, auto pick) {
        std::vector<double> a, b;
        for (std::size_t i = 0; i < toolTimes.size(); ++i) {
            a.push_back(ms(pick(toolTimes[i])));
            b.push_back(ms(pick(bareTimes[i])));
        }
        const Spread sa = spread(a), sb = spread(b);
        const double ratio = sb.median > 0 ? sa.median / sb.median : 0;
        std::printf("%-11s %8.3f [%6.3f .. %6.3f] %8.3f [%6.3f .. %6.3f] %6.2fx\n", name, sa.median,
                    sa.p10, sa.p90, sb.median, sb.p10, sb.p90, ratio);
        if (csv)
            std::fprintf(csv, "%s,%zu,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", name, items, sa.median,
                         sa.p10, sa.p90, sb.median, sb.p10, sb.p90, ratio);
    };
    for (int k = 0; k < Kinds; ++k)
        row(kindNames[k], [k](const ItemTimes& t) { return t.step[k]; });
    row("item", [](const ItemTimes& t) { return t.total; });
    row("item CPU", [](const ItemTimes& t) { return t.cpu; });
    row("caller CPU", [](const ItemTimes& t) { return t.callerCpu; });
    {
        std::vector<double> a, b;
        for (const auto& t : toolTimes) a.push_back(static_cast<double>(t.switches));
        for (const auto& t : bareTimes) b.push_back(static_cast<double>(t.switches));
        const Spread sa = spread(a), sb = spread(b);
        std::printf("%-11s %8.0f [%6.0f .. %6.0f] %14.0f [%6.0f .. %6.0f] %6.2fx\n",
                    "item switches", sa.median, sa.p10, sa.p90, sb.median, sb.p10, sb.p90,
                    sa.median / sb.median);
        if (csv)
            std::fprintf(csv, "item switches,%zu,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.4f\n", items,
                         sa.median, sa.p10, sa.p90, sb.median, sb.p10, sb.p90,
                         sa.median / sb.median);
    }
    {
        // The floor of the session's shape: the bare client with a reader thread of its own.
        std::vector<double> cpu, bareCpu, switches, caller, own;
        for (std::size_t i = 0; i < twoTimes.size(); ++i) {
            own.push_back(ms(twoTimes[i].total) / ms(bareTimes[i].total));
            cpu.push_back(ms(twoTimes[i].cpu));
            caller.push_back(ms(twoTimes[i].callerCpu));
            bareCpu.push_back(ms(bareTimes[i].cpu));
            switches.push_back(static_cast<double>(twoTimes[i].switches));
        }
        const Spread c = spread(cpu), b = spread(bareCpu), w = spread(switches), k = spread(caller),
                     o = spread(own);
        std::printf(
            "bare client with a reader thread: item CPU %.3f [%.3f .. %.3f] ms (%.2fx the "
            "bare client), caller CPU %.3f ms, %.0f switches; each item's own ratio: "
            "median %.2fx\n",
            c.median, c.p10, c.p90, c.median / b.median, k.median, w.median, o.median);
        if (csv)
            std::fprintf(csv, "two-thread item CPU,%zu,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", items,
                         c.median, c.p10, c.p90, b.median, b.p10, b.p90, c.median / b.median);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < toolTimes.size(); ++i)
        ratios.push_back(ms(toolTimes[i].total) / ms(bareTimes[i].total));
    const Spread r = spread(ratios);
    std::printf("each item's own ratio: median %.2fx [%.2fx .. %.2fx]\n", r.median, r.p10, r.p90);
    if (csv)
        std::fprintf(csv, "item ratio,%zu,%.4f,%.4f,%.4f,1,1,1,%.4f\n", items, r.median, r.p10,
                     r.p90, r.median);
    if (csv) std::fclose(csv);
    return 0;
}

// ---- Wire ----

// The commands of one item: every command the client sent from the navigation to an edit page up
// to the next navigation, without the parts that differ between two clients by nature.
std::vector<std::vector<std::string>> itemSequences(
    const std::vector<zelkora::bench::Frame>& frames) {
    std::vector<std::vector<std::string>> items;
    bool inItem = false;
    for (const auto& f : frames) {
        if (!f.fromClient) continue;
        json::value v = json::parse(f.text);
        json::object& cmd = v.as_object();
        const std::string method(cmd.at("method").as_string());
        json::object params =
            cmd.contains("params") ? cmd.at("params").as_object() : json::object{};
        if (method == "Page.navigate") {
            inItem = std::string_view(params.at("url").as_string()).find("/sell/edit/") !=
                     std::string_view::npos;
            if (inItem) items.emplace_back();
        }
        if (!inItem) continue;
        for (const char* key : {"nodeId", "objectId"})
            if (params.contains(key)) params[key] = "*";
        std::string line = method + " " + json::serialize(params);
        if (cmd.contains("sessionId")) line += " (tab)";
        items.back().push_back(std::move(line));
    }
    return items;
}

void writeLog(const std::string& path, const std::vector<zelkora::bench::Frame>& frames) {
    std::ofstream out(path);
    if (frames.empty()) return;
    const auto t0 = frames.front().at;
    for (const auto& f : frames)
        out << (f.fromClient ? "> " : "< ") << ms(f.at - t0) << " " << f.text << "\n";
}

int wire(const std::string& toolPath, std::size_t items, const std::string& outDir) {
    zelkora::testing::DemoOptions demoOptions;
    demoOptions.generate = items;
    auto demo = zelkora::testing::DemoMarket::launch(demoOptions);
    if (!demo) throw std::runtime_error("demo market: " + demo.error().message());
    auto chrome = zelkora::testing::Chromium::launch();
    if (!chrome) throw std::runtime_error("Chromium: " + chrome.error().message());

    std::vector<zelkora::bench::Frame> toolFrames, bareFrames;
    {
        zelkora::bench::WireProxy proxy(chrome->port());
        zelkora::testing::TempDir work;
        zelkora::testing::ChildProcess run;
        zelkora::testing::SpawnOptions spawn;
        spawn.env = {{"ZELKORA_ORIGIN", demo->origin()},
                     {"ZELKORA_SIGNIN_HOST", "localhost"},
                     {"ZELKORA_DEBUG_PORT", std::to_string(proxy.port())},
                     {"ZELKORA_CHROME", "/nonexistent"}};
        spawn.workingDir = work.path();
        spawn.stderrPath = work.path() + "/stderr";
        if (auto err = run.start(toolPath, {}, spawn))
            throw std::runtime_error("cannot start the tool: " + err->message());
        const int status = run.waitExit(std::chrono::milliseconds(60'000 + items * 5'000));
        if (status != 0)
            throw std::runtime_error("the tool ended with status " + std::to_string(status) + ": " +
                                     zelkora::testing::readFile(work.path() + "/stderr"));
        std::this_thread::sleep_for(200ms);
        toolFrames = proxy.frames();
    }
    {
        zelkora::bench::WireProxy proxy(chrome->port());
        {
            BareClient bare(proxy.port());
            for (std::size_t i = 1; i <= items; ++i)
                bare.item(demo->origin() + "/sell/edit/g" + std::to_string(i));
        }
        std::this_thread::sleep_for(200ms);
        bareFrames = proxy.frames();
    }
    if (!outDir.empty()) {
        writeLog(outDir + "/wire-tool.log", toolFrames);
        writeLog(outDir + "/wire-bare.log", bareFrames);
    }

    const auto tool = itemSequences(toolFrames);
    const auto bare = itemSequences(bareFrames);
    if (!tool.empty()) {
        std::printf("the tool's commands for one item (%zu):\n", tool.back().size());
        for (const auto& line : tool.back()) std::printf("  %s\n", line.c_str());
    }
    bool same = tool.size() == bare.size();
    for (std::size_t i = 0; same && i < tool.size(); ++i) {
        if (tool[i] == bare[i]) continue;
        same = false;
        std::printf("item %zu differs:\n", i + 1);
        for (std::size_t k = 0; k < std::max(tool[i].size(), bare[i].size()); ++k) {
            const std::string a = k < tool[i].size() ? tool[i][k] : "(none)";
            const std::string b = k < bare[i].size() ? bare[i][k] : "(none)";
            if (a != b) std::printf("  %zu: tool %s\n  %zu: bare %s\n", k, a.c_str(), k, b.c_str());
        }
    }
    std::printf("%zu items by the tool, %zu by the bare client: %s\n", tool.size(), bare.size(),
                same ? "the same commands, in the same order" : "THE COMMANDS DIFFER");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw std::runtime_error("usage: bench_item compare|wire ...");
        const std::string mode = argv[1];
        std::size_t items = mode == "wire" ? 3 : 100, warmUp = 5;
        std::string csv, tool, out;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
                return argv[++i];
            };
            if (a == "--items")
                items = std::stoul(value());
            else if (a == "--warm-up")
                warmUp = std::stoul(value());
            else if (a == "--csv")
                csv = value();
            else if (a == "--tool")
                tool = value();
            else if (a == "--out")
                out = value();
            else
                throw std::runtime_error("unknown argument " + a);
        }
        if (mode == "compare") return compare(items, warmUp, csv);
        if (mode == "wire" && !tool.empty())  // the tool runs in a folder of its own
            return wire(std::filesystem::absolute(tool).string(), items, out);
        throw std::runtime_error("usage: bench_item compare|wire --tool PATH ...");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_item: %s\n", e.what());
        return 2;
    }
}
