// The WebSocket connection to the browser's DevTools endpoint: version lookup, dial, one command
// counter for browser and tab commands, reply waiters matched by number, events routed by session
// ID. One I/O thread reads in arrival order; a command is written, in issue order, by the thread
// that issues it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "session/options.hpp"

namespace zelkora::session {

// Receives the messages that carry one session ID, on the connection's I/O thread, in arrival
// order. Replies never reach it: they complete their waiters directly.
using SessionSink = std::function<void(std::string method, boost::json::object params)>;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Called once, on the I/O thread, when the connection closes: with why it was lost on its own
    // (the browser closed it, reading failed, a message could not be decoded), or with the empty
    // text when its owner shut it.
    using ClosedHandler = std::function<void(const std::string& cause)>;

    // Looks up the browser's WebSocket address under "/json/version" of `options.endpoint`
    // ("http://host:port") within `options.versionTimeout`, dials it within
    // `options.dialTimeout` and starts serving it in the background.
    static Result<std::shared_ptr<Connection>> open(const Options& options, ClosedHandler closed);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Gives the command the next number, registers its reply's slot and writes it.
    // `sessionID` empty: a command to the browser. Fails (canceled) once the connection closed.
    Result<std::int64_t> send(std::string_view method, const boost::json::object& params,
                              std::string_view sessionID);

    // Writes a command whose reply nobody waits for: numbered and sent in issue order like any
    // other, its reply dropped on arrival. Fails only when the connection has closed.
    MaybeError post(std::string_view method, const boost::json::object& params,
                    std::string_view sessionID);

    // Waits for the reply to command `id`: its "result" object, the browser's error
    // ("message (code)"), the canceled error, or a Timeout error naming `method` and `limit`.
    // Only the reply to `id` (or its cancellation) wakes the caller.
    Result<boost::json::object> await(std::int64_t id, std::string_view method,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds limit);

    // send + await with one limit counted from now.
    Result<boost::json::object> call(std::string_view method, const boost::json::object& params,
                                     std::string_view sessionID, std::chrono::milliseconds limit);

    // As call, but nothing blocks: `done` is called once, on the I/O thread, with what await
    // would give. Used from the I/O thread itself, whose reading must never wait.
    using Done = std::function<void(Result<boost::json::object>)>;
    void callLater(std::string_view method, const boost::json::object& params,
                   std::string_view sessionID, std::chrono::milliseconds limit, Done done);

    // Fails every command whose reply is still awaited with the canceled error; later commands
    // are sent and awaited as before.
    void cancelCalls();

    // Runs `f` on the I/O thread, after the messages already read.
    void dispatch(std::function<void()> f);

    // Routes the messages carrying `sessionID` to `sink` from now on, and last of all the
    // browser's Target.detachedFromTarget for that session. A second registration under one ID is
    // refused with a background error line.
    void addSession(const std::string& sessionID, SessionSink sink);
    void removeSession(const std::string& sessionID);

    // True once reading failed, the browser closed, or the socket was shut.
    bool lost() const;

    // Shuts the socket without a closing handshake, in the background; nothing waits for it.
    void shut();

    // Stops the I/O thread (shutting the socket first). Called by the owner before it goes away;
    // no sink or handler is called after it returns.
    void stop();

    // The WebSocket address that was dialled.
    const std::string& webSocketURL() const;

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Decodes one message of the browser. Lone halves of UTF-16 surrogate pairs in its string escapes
// become U+FFFD; a text that is still not JSON gives an error naming the kind of fault and the
// byte offset where decoding stopped.
Result<boost::json::value> decodeMessage(std::string_view text);

// The text under `key` of a message's object, or the empty text when there is none or it is not a
// text. The view lives as long as the object.
std::string_view stringField(const boost::json::object& o, std::string_view key);

// Writes a background error line: "ERROR: " and the text, to the run log.
void backgroundError(std::string_view text);

}  // namespace zelkora::session
