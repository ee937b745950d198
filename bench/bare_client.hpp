// The floor for one item of the discount pass: a bare DevTools client, one thread, synchronous
// Beast and Boost.JSON, no page state and no step machinery. It sends the very commands that the
// tool sends for an item, in the same order and with the same parameters, and awaits each reply
// and the page events that the tool waits for; everything else it leaves out.
//
// With Threads::Two it is the floor of the session's own shape instead: a reader thread of its
// own takes every message as it arrives (blocking reads of the socket, the frames taken apart by
// the session's frame reader), and the caller writes its commands itself and sleeps until the
// reader wakes it with what it waits for. Nothing else differs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "session/websocket.hpp"

namespace zelkora::bench {

using Clock = std::chrono::steady_clock;

// The step kinds of an item, in the order in which they run.
enum Kind {
    Navigate, WaitBody, Evaluate, ReadValue, Focus, SetValue, Typing, Blur, ReadBack, Click, Kinds
};
inline constexpr const char* kindNames[Kinds] = {"navigate",  "wait body", "evaluate", "read value",
                                                 "focus",     "set value", "typing",   "blur",
                                                 "read back", "click"};

// What one item took, per step kind and in all (from the navigation to the end of the click), and
// the CPU time that this process spent on it, on all its threads, and how often its threads gave
// way to another.
struct ItemTimes {
    Clock::duration step[Kinds]{};
    Clock::duration total{};
    std::chrono::microseconds cpu{};
    long switches = 0;                      // context switches of this process, all its threads
    std::chrono::microseconds callerCpu{};  // the CPU of the thread that ran the item alone
};

class BareClient {
  public:
    enum class Threads { One, Two };
    // Opens the browser's WebSocket on 127.0.0.1:`port`, opens a new window and attaches to its
    // tab in flat session mode, enabling the domains the tool enables, in the same order.
    explicit BareClient(std::uint16_t port, Threads threads = Threads::One);
    ~BareClient();
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // One item of the discount pass on the edit page `url`, with the pauses at zero. Throws on
    // any failure (the benchmark then stops).
    ItemTimes item(const std::string& url);

  private:
    // A command to the tab once attached, to the browser before.
    std::int64_t send(std::string_view method, boost::json::object params);
    // The reply's "result", or the browser's error message in `error` (and an empty object).
    boost::json::object await(std::int64_t id, std::string* error = nullptr);
    boost::json::object call(std::string_view method, boost::json::object params = {},
                             std::string* error = nullptr);
    // Sends a command whose reply is dropped unread.
    void post(std::string_view method, boost::json::object params);
    // Reads one message and takes what it says (one thread).
    void pump();
    // Takes what a message says; true when it is something that the caller may wait for.
    bool take(boost::json::object& msg);
    // Until done() holds: messages read (one thread) or a sleep until the reader says (two).
    template <class Done>
    void waitFor(Done done);
    // The reader thread's loop (two threads).
    void readLoop();

    void navigate(const std::string& url);
    // The element query: the document and the context known, then DOM.querySelector until it
    // finds a node, then (`visible`) the box model and the visible script.
    std::int64_t query(std::string_view selector, bool visible);
    // Page-script call: resolve, call, release. The result's "value".
    boost::json::value script(std::int64_t nodeId, std::string_view function,
                              boost::json::array arguments, bool withArguments);

    Threads threads_;
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::int64_t counter_ = 0;
    std::string sessionId_;
    std::string frameId_;  // the tab's top-level frame: a page's main frame has the target's ID

    std::unordered_map<std::int64_t, boost::json::object> replies_;
    std::unordered_set<std::int64_t> dropped_;  // posted commands whose replies nobody reads

    // What the tool's page state would know: the document and the frame's context.
    std::int64_t documentRequest_ = 0;  // the DOM.getDocument sent on DOM.documentUpdated
    std::int64_t documentNode_ = 0;
    bool context_ = false;
    // The navigation: "init" of the top-level frame, then the load event.
    bool initSeen_ = false;
    bool loaded_ = false;

    // Two threads: everything above is guarded by mutex_ (uncontended with one); the writing
    // by writeMutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;
    bool gone_ = false;
    std::mutex writeMutex_;
    std::string frame_;
    std::mt19937 masks_{std::random_device{}()};
    zelkora::session::websocket::FrameReader frames_{512u * 1024 * 1024};
    std::thread reader_;
};

}  // namespace zelkora::bench
