// Micro-benchmarks of the session (Google Benchmark), with no browser in the loop:
//   - a command round trip against the scripted peer on loopback, through the session, beside the
//     same exchange made by a bare synchronous Beast client (the floor for this peer);
//   - decoding a DOM.getDocument reply of 50,000 nodes into the page state;
//   - looking up node records in that page state;
//   - the element query of an element that is already there (ready and visible rules, and a
//     text read).
// Round-trip benchmarks time every iteration and add its median and 99th percentile as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "session/connection.hpp"
#include "session/page_state.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/devtools_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
namespace steps = zelkora::session;
using zelkora::session::Session;
using zelkora::testing::DevToolsPeer;
using zelkora::testing::PeerLink;

// Times each iteration of `body` by hand, reports it as the iteration time and adds the median
// and 99th percentile (in microseconds) as counters.
template <class Body>
void timedLoop(benchmark::State& state, Body body) {
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto a = Clock::now();
        if (!body()) return;
        const double d = std::chrono::duration<double>(Clock::now() - a).count();
        state.SetIterationTime(d);
        if (us.size() < (1u << 20)) us.push_back(d * 1e6);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A peer that answers as a page would, and an open session on it with the page's execution
// context announced.
struct OpenPage {
    DevToolsPeer peer;
    std::shared_ptr<Session> session;

    OpenPage() {
        // The default document's BODY (node 4, id "main") is there and visible.
        peer.on("DOM.querySelector", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"nodeId", 4}});
        });
        peer.on("DOM.getBoxModel", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"model", json::object{{"width", 800}, {"height", 600}}}});
        });
        peer.on("DOM.resolveNode", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"object", json::object{{"type", "object"}, {"objectId", "obj-4"}}}});
        });
        peer.on("Runtime.callFunctionOn", [](const json::object& cmd, PeerLink& link) {
            const bool text = json::value_to<std::string>(cmd.at("params").at("functionDeclaration"))
                                  .find("innerText") != std::string::npos;
            link.reply(cmd, {{"result", text ? json::object{{"type", "string"}, {"value", "main"}}
                                             : json::object{{"type", "boolean"}, {"value", true}}}});
        });
        session = Session::make("PAGE-1", peer.sessionOptions());
        if (auto err = session->open()) throw std::runtime_error(err->message());
        if (!peer.announceContext(*session))
            throw std::runtime_error("the page's context never arrived");
    }
    ~OpenPage() { session->release(); }
};

void CommandRoundTrip_Session(benchmark::State& state) {
    DevToolsPeer peer;
    auto session = Session::make("PAGE-1", peer.sessionOptions());
    if (auto err = session->open()) return state.SkipWithError(err->message().c_str());
    const json::object params{{"expression", "1 + 1"}, {"returnByValue", true}};
    timedLoop(state, [&] {
        auto r = session->execute("Runtime.evaluate", params);
        if (!r) state.SkipWithError(r.error().message().c_str());
        return bool(r);
    });
    session->release();
}
BENCHMARK(CommandRoundTrip_Session)->UseManualTime()->MinTime(2.0);

// The floor: one thread, a synchronous write then a synchronous read of the reply, the same
// message serialized and the reply parsed, no waiters, no second thread.
void CommandRoundTrip_BareBeastClient(benchmark::State& state) {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    DevToolsPeer peer;
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(peer.port())));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1:" + std::to_string(peer.port()), "/devtools/browser/peer");
    const json::object params{{"expression", "1 + 1"}, {"returnByValue", true}};
    std::int64_t id = 0;
    beast::flat_buffer buffer;
    timedLoop(state, [&] {
        json::object cmd{{"id", ++id}, {"method", "Runtime.evaluate"}, {"params", params}};
        ws.write(asio::buffer(json::serialize(cmd)));
        buffer.clear();
        ws.read(buffer);
        json::value reply = json::parse(beast::buffers_to_string(buffer.data()));
        return reply.as_object().at("id").as_int64() == id;
    });
    beast::error_code ignored;
    ws.next_layer().close(ignored);
}
BENCHMARK(CommandRoundTrip_BareBeastClient)->UseManualTime()->MinTime(2.0);

// A DOM.getDocument reply: #document > HTML > [HEAD, BODY > UL > LI x n, each LI > [A, P, SPAN],
// each with one text node]. 7 nodes per list entry.
std::string documentReply(std::size_t totalNodes) {
    std::int64_t next = 1;
    auto node = [&](int type, std::string name, json::array children = {}) {
        json::object o{{"nodeId", next++},
                       {"backendNodeId", next},
                       {"nodeType", type},
                       {"nodeName", name},
                       {"localName", type == 1 ? name : ""},
                       {"nodeValue", ""},
                       {"childNodeCount", children.size()},
                       {"children", std::move(children)}};
        if (type == 1) o["attributes"] = json::array{"class", "c-" + name};
        return o;
    };
    const std::size_t entries = totalNodes > 7 ? (totalNodes - 6) / 7 : 1;
    json::array lis;
    for (std::size_t i = 0; i < entries; ++i) {
        auto text = [&](std::string value) {
            json::object t = node(3, "#text");
            t["nodeValue"] = std::move(value);
            return t;
        };
        json::object a = node(1, "A", {text("item " + std::to_string(i))});
        a["attributes"] = json::array{"href", "/item/m" + std::to_string(i)};
        lis.push_back(node(1, "LI",
                           {std::move(a), node(1, "P", {text("name " + std::to_string(i))}),
                            node(1, "SPAN", {text(std::to_string(3000 + i))})}));
    }
    json::object root = node(9, "#document",
                             {node(1, "HTML", {node(1, "HEAD"), node(1, "BODY", {node(1, "UL", std::move(lis))})})});
    return json::serialize(json::object{{"id", 7}, {"result", json::object{{"root", std::move(root)}}}});
}

std::size_t countNodes(const json::object& n) {
    std::size_t c = 1;
    if (const auto* ch = n.if_contains("children"))
        for (const auto& k : ch->as_array()) c += countNodes(k.as_object());
    return c;
}

// Decoded as the connection decodes every message. With `loneSurrogate`, the last list entry's
// price text starts with a lone surrogate escape, as text that a page cut inside a character
// does: the decoder then mends it and parses a second time.
void decodeReply(benchmark::State& state, bool loneSurrogate) {
    std::string reply = documentReply(static_cast<std::size_t>(state.range(0)));
    if (loneSurrogate) {
        const std::size_t at = reply.rfind("\"nodeValue\":\"") + 13;
        reply.insert(at, "\\ud83d");
    }
    zelkora::session::PageState page;
    zelkora::session::PageStateWriter writer(page, [] {});
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto decoded = zelkora::session::decodeMessage(reply);
        if (!decoded) return state.SkipWithError(decoded.error().message().c_str());
        json::value& v = *decoded;
        const json::object& root = v.at("result").at("root").as_object();
        if (auto err = writer.setDocument(root)) return state.SkipWithError(err->message().c_str());
        nodes = countNodes(root);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void DocumentReplyDecode(benchmark::State& state) {
    decodeReply(state, false);
}
BENCHMARK(DocumentReplyDecode)->Arg(50'000)->Unit(benchmark::kMillisecond);

void DocumentReplyDecodeMended(benchmark::State& state) {
    decodeReply(state, true);
}
BENCHMARK(DocumentReplyDecodeMended)->Arg(50'000)->Unit(benchmark::kMillisecond);

void DocumentApplyOnly(benchmark::State& state) {
    const json::value v = json::parse(documentReply(static_cast<std::size_t>(state.range(0))));
    const json::object& root = v.at("result").at("root").as_object();
    zelkora::session::PageState page;
    zelkora::session::PageStateWriter writer(page, [] {});
    for (auto _ : state) {
        if (auto err = writer.setDocument(root)) return state.SkipWithError(err->message().c_str());
    }
}
BENCHMARK(DocumentApplyOnly)->Arg(50'000)->Unit(benchmark::kMillisecond);

void NodeRecordLookup(benchmark::State& state) {
    const json::value v = json::parse(documentReply(50'000));
    zelkora::session::PageState page;
    zelkora::session::PageStateWriter writer(page, [] {});
    if (auto err = writer.setDocument(v.at("result").at("root").as_object()))
        return state.SkipWithError(err->message().c_str());
    std::mt19937 random(7);
    std::vector<std::int64_t> ids(4096);
    for (auto& id : ids) id = std::uniform_int_distribution<std::int64_t>(1, 50'000)(random);
    std::size_t i = 0;
    std::size_t attributes = 0;
    for (auto _ : state) {
        page.withNode(ids[i++ & 4095], [&](const zelkora::session::NodeRecord& r) {
            attributes += r.attributes.size();
        });
    }
    benchmark::DoNotOptimize(attributes);
}
BENCHMARK(NodeRecordLookup);

// One element step on an element that is already there: the ready rule costs the query alone;
// the visible rule adds the box model and the visible script (resolve, call, release).
void ElementQueryPresent(benchmark::State& state, int kind) {
    OpenPage page;
    std::string holder;
    const steps::Step step = kind == 0   ? steps::readAttribute("#main", "id", holder)
                             : kind == 1 ? steps::readText("#main", holder)
                                         : steps::waitVisible("#main");
    timedLoop(state, [&] {
        auto err = step(*page.session);
        if (err) state.SkipWithError(err->message().c_str());
        return !err;
    });
}
BENCHMARK_CAPTURE(ElementQueryPresent, read_attribute_ready_rule, 0)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(ElementQueryPresent, read_text_ready_rule, 1)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(ElementQueryPresent, wait_visible_visible_rule, 2)->UseManualTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
