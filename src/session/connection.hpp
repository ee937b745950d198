// The WebSocket connection to the browser's DevTools endpoint: version lookup, dial, one command
// counter for browser and tab commands, reply waiters matched by number, events routed by session
// ID. One I/O thread reads in arrival order and writes in issue order.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkora::session {

// Every wait of one session blocks here: command replies, pauses, page changes, a navigation.
// end() wakes them all for good; notify() wakes them to look at their condition again.
class Waits {
  public:
    enum class Outcome { Done, Ended, TimedOut };

    // Blocks until done() holds (checked under the lock), the end, or `deadline`.
    template <class Pred>
    Outcome waitUntil(std::chrono::steady_clock::time_point deadline, Pred done) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (ended_) return Outcome::Ended;
            if (done()) return Outcome::Done;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (ended_) return Outcome::Ended;
                return done() ? Outcome::Done : Outcome::TimedOut;
            }
        }
    }

    // Sets the end once; true for the caller that set it.
    bool end();
    bool ended() const;
    // Wakes every waiter; call after changing something that a waiter's condition reads.
    void notify();

    std::mutex& mutex() { return mutex_; }
    std::condition_variable& cv() { return cv_; }
    bool endedLocked() const { return ended_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// Receives the messages that carry one session ID, on the connection's I/O thread, in arrival
// order. Replies never reach it: they complete their waiters directly.
using SessionSink = std::function<void(std::string method, boost::json::object params)>;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    struct Limits {
        std::chrono::milliseconds version{20'000};  // /json/version request and reply together
        std::chrono::milliseconds dial{10'000};     // TCP connect and WebSocket handshake together
    };

    // Looks up the browser's WebSocket address under "/json/version" of `endpoint`
    // ("http://host:port"), dials it and starts serving it in the background. Losing the
    // connection later ends `waits`.
    static Result<std::shared_ptr<Connection>> open(const std::string& endpoint, Limits limits,
                                                    std::shared_ptr<Waits> waits);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // How a command's wait treats the end of the session: a normal command fails with
    // "context canceled"; a closing command (the release's detach and close) is still sent and
    // waited for until its deadline or the loss of the connection.
    enum class Mode { Normal, Closing };

    // Gives the command the next number, registers its waiter and queues it for sending.
    // `sessionID` empty: a command to the browser.
    Result<std::int64_t> send(std::string_view method, const boost::json::object& params,
                              std::string_view sessionID, Mode mode = Mode::Normal);

    // Queues a command whose reply nobody waits for: numbered and sent in issue order like any
    // other, its reply dropped on arrival. Fails only when the connection has ended (in the mode
    // Normal also when the session has).
    MaybeError post(std::string_view method, const boost::json::object& params,
                    std::string_view sessionID, Mode mode = Mode::Normal);

    // Waits for the reply to command `id`: its "result" object, the browser's error
    // ("message (code)"), the canceled error, or a Timeout error naming `method` and `limit`.
    Result<boost::json::object> await(std::int64_t id, std::string_view method,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds limit, Mode mode = Mode::Normal);

    // send + await with one limit counted from now.
    Result<boost::json::object> call(std::string_view method, const boost::json::object& params,
                                     std::string_view sessionID, std::chrono::milliseconds limit,
                                     Mode mode = Mode::Normal);

    // Routes the messages carrying `sessionID` to `sink` from now on, and last of all the
    // browser's Target.detachedFromTarget for that session. A second registration under one ID is
    // refused with a background error line.
    void addSession(const std::string& sessionID, SessionSink sink);
    void removeSession(const std::string& sessionID);

    // True once reading failed, the browser closed, or the socket was shut.
    bool lost() const;
    // Why the connection was lost on its own (the browser closed it, reading failed, a message
    // could not be decoded); none while it lives or when it was shut by its owner.
    std::optional<std::string> lossCause() const;

    // Shuts the socket without a closing handshake, in the background; nothing waits for it.
    void shut();

    // Stops the I/O thread (shutting the socket first). Called by the owner before it goes away;
    // no sink is called after it returns.
    void stop();

    // The WebSocket address that was dialled.
    const std::string& webSocketURL() const;

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "30s", "1500ms": a limit as the timeout messages print it.
std::string formatLimit(std::chrono::milliseconds limit);

// Decodes one message of the browser. Lone halves of UTF-16 surrogate pairs in its string escapes
// become U+FFFD; a text that is still not JSON gives an error naming the kind of fault and the
// byte offset where decoding stopped.
Result<boost::json::value> decodeMessage(std::string_view text);

// Writes a background error line: "ERROR: " and the text, to the run log.
void backgroundError(std::string_view text);

}  // namespace zelkora::session
