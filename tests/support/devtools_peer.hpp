// A scripted DevTools peer for tests: an in-process HTTP + WebSocket server on 127.0.0.1 that
// plays the browser's debugging endpoint.
//
//   HTTP   GET /json, /json/list  -> the target list (settable body and status, "[]" by default)
//          GET /json/version      ->
//          {"Browser":"Peer","webSocketDebuggerUrl":"ws://127.0.0.1:<port>
//                                    /devtools/browser/peer"} by default; settable, or silent
//          anything else          -> 404
//   WS     any upgrade request    -> a DevTools connection
//
// Every frame the client sends over the WebSocket is recorded twice: as a parsed JSON message
// (received(), in order) and as a raw frame header (frames(): FIN bit, opcode, payload size), so
// tests can check fragmentation, close frames and message order. Every HTTP request is recorded
// with its target and Host header.
//
// Each command is answered by a script, on the peer's own I/O thread, in arrival order:
//   on("Method", script)   answers that method (last registration wins)
//   setFallback(script)    answers every other method; by default simpleBrowser(browser())
// A script gets the parsed command and the connection's PeerLink, through which it can reply,
// reply with an error, send events (with or without a session ID), raw text, a binary frame,
// a ping or a close frame, drop the TCP connection, or do nothing at all (stay silent). The link
// may be kept and used later from any thread (e.g. to send events from the test body).
//
// simpleBrowser plays a browser with one page target: Target.attachToTarget gives
// browser().sessionId, Target.createTarget gives browser().newTargetId, Page.getFrameTree gives
// browser().frameId, DOM.getDocument gives browser().document, Runtime.evaluate of "self" gives
// an object of class browser().className, and every other command is answered with {}.
//
// Every wait helper takes a bound; nothing here waits forever. The destructor stops the server
// and closes every connection.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.hpp"

namespace zelkora::testing {

using namespace std::chrono_literals;

// One WebSocket connection of the peer. Thread-safe; frames leave in call order.
class PeerLink {
  public:
    virtual ~PeerLink() = default;

    // {"id": <cmd id>, "result": result} (+ the command's "sessionId" when it had one).
    virtual void reply(const boost::json::object& cmd, boost::json::object result = {}) = 0;
    // {"id": <cmd id>, "error": {"code": code, "message": message}} (+ "sessionId").
    virtual void replyError(const boost::json::object& cmd, std::int64_t code,
                            std::string message) = 0;
    // {"method": method, "params": params} (+ "sessionId" when not empty).
    virtual void event(std::string method, boost::json::object params = {},
                       std::string sessionId = {}) = 0;
    virtual void sendText(std::string text) = 0;
    virtual void sendBinary(std::string bytes) = 0;
    virtual void sendPing() = 0;
    virtual void sendClose() = 0;  // a WebSocket close frame (normal closure)
    virtual void drop() = 0;       // the TCP connection is closed at once, no closing handshake

    virtual bool closed() const = 0;  // the connection has ended (either side)
};

using Script = std::function<void(const boost::json::object& cmd, PeerLink& link)>;

// The state that simpleBrowser plays; change it before the client opens.
struct BrowserModel {
    std::string targetId = "PAGE-1";
    std::string newTargetId = "NEW-1";
    std::string sessionId = "SESSION-1";
    std::string frameId = "FRAME-1";
    std::string className = "Window";
    // #document > HTML(lang="en") > [HEAD, BODY(id="main")], node ids 1..4.
    boost::json::object document = defaultDocument();

    static boost::json::object defaultDocument();
};

// One frame the client sent, as it was on the wire.
struct FrameInfo {
    bool fin = false;
    int opcode = 0;  // 1 text, 2 binary, 0 continuation, 8 close, 9 ping, 10 pong
    std::uint64_t length = 0;
};

struct HttpRequestRecord {
    std::string target;
    std::string host;  // the Host header as sent
};

class DevToolsPeer {
  public:
    DevToolsPeer();
    ~DevToolsPeer();
    DevToolsPeer(const DevToolsPeer&) = delete;
    DevToolsPeer& operator=(const DevToolsPeer&) = delete;

    std::uint16_t port() const;
    std::string endpoint() const;      // "http://127.0.0.1:<port>"
    std::string webSocketURL() const;  // "ws://127.0.0.1:<port>/devtools/browser/peer"

    // Session options for this peer: its endpoint, and 5 s limits on commands, navigations and
    // element waits so that a test that goes wrong ends quickly.
    session::Options sessionOptions() const {
        session::Options o;
        o.endpoint = endpoint();
        o.commandTimeout = std::chrono::seconds(5);
        o.navigationTimeout = std::chrono::seconds(5);
        o.elementTimeout = std::chrono::seconds(5);
        return o;
    }

    // ---- HTTP ----
    void setTargetList(std::string body, unsigned status = 200);
    void setVersion(std::string body, unsigned status = 200);
    void setVersionSilent(bool silent);  // /json/version is read but never answered
    std::vector<HttpRequestRecord> httpRequests() const;

    // ---- Scripting ----
    void on(std::string method, Script script);
    void setFallback(Script script);
    BrowserModel& browser();  // the model behind the default fallback
    // The default responder over `model` (which must outlive the peer's use of it).
    static Script simpleBrowser(BrowserModel& model);

    // ---- What the client sent ----
    std::vector<boost::json::object> received() const;  // every message, in order
    std::vector<std::string> methods() const;           // their "method" fields, in order
    std::vector<FrameInfo> frames() const;              // every frame, in order
    // The first received message for which pred holds, waiting up to `timeout` for it.
    std::optional<boost::json::object> waitFor(
        const std::function<bool(const boost::json::object&)>& pred,
        std::chrono::milliseconds timeout = 5s) const;
    std::optional<boost::json::object> waitForMethod(std::string_view method,
                                                     std::chrono::milliseconds timeout = 5s) const;
    // True once every WebSocket connection so far has ended (up to `timeout`).
    bool waitClosed(std::chrono::milliseconds timeout = 5s) const;

    // The most recent WebSocket connection, waiting up to `timeout` for one.
    std::shared_ptr<PeerLink> link(std::chrono::milliseconds timeout = 5s) const;
    std::size_t connectionCount() const;

    // Announces the execution context 1 of browser().frameId on the open session, as a page does
    // once it has one, and waits (up to `timeout`) until the session's page state has it. Element
    // steps query only from then on. True when it arrived.
    bool announceContext(session::Session& session,
                         std::chrono::milliseconds timeout = 5s);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the run log at a temporary file while it lives, so a test can read the background lines.
class RunLogCapture {
  public:
    RunLogCapture();
    ~RunLogCapture();
    RunLogCapture(const RunLogCapture&) = delete;
    RunLogCapture& operator=(const RunLogCapture&) = delete;

    std::string text() const;                // everything written so far
    std::vector<std::string> lines() const;  // the messages, without date and time
    bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }
    // Waits up to `timeout` for a line containing `part`.
    bool waitFor(std::string_view part, std::chrono::milliseconds timeout = 5s) const;

  private:
    std::FILE* file_;
};

// The "method" of a command, "" when it has none.
std::string methodOf(const boost::json::object& msg);
// A string field of a message or of its "params", "" when absent.
std::string paramOf(const boost::json::object& msg, std::string_view key);

}  // namespace zelkora::testing
