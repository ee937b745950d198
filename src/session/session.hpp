// The browser session: one WebSocket connection to the browser's DevTools endpoint and one attached
// tab, opened on first use. Knows nothing of what the pages are for.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "session/options.hpp"
#include "session/page_state.hpp"

namespace zelkora::session {

// One decoded event of the tab.
struct Event {
    std::string method;
    boost::json::object params;
};

// A dialog that a page of the tab opened, and the session's answer to it.
struct Dialog {
    std::string type;     // as the browser names it: "alert", "confirm", "prompt", "beforeunload"
    std::string message;  // the page's text, verbatim
    std::string url;      // the address of the page that opened it
    bool accepted = false;
};

// The answer the session gives at once to every dialog: an alert is taken note of and a
// beforeunload prompt is accepted (the page is left, and an unsaved edit with it); a confirm or a
// prompt is dismissed, since nobody asked for what it confirms.
bool acceptsDialog(std::string_view type);

class Session {
  public:
    using Handler = std::function<void(const Event&)>;

    // Registration of an event handler; dropping (or cancel()) is its cancellation.
    class Listener {
      public:
        Listener() = default;
        Listener(Listener&&) noexcept;
        Listener& operator=(Listener&&) noexcept;
        ~Listener();
        void cancel();

      private:
        friend class Session;
        Listener(std::weak_ptr<void> registry, std::uint64_t id);
        std::weak_ptr<void> registry_;
        std::uint64_t id_ = 0;
    };

    // Makes a session for `targetID` (empty: a new window is opened). Sends nothing.
    static std::shared_ptr<Session> make(std::string targetID, Options options = {});

    ~Session();  // releases whatever is still held
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects and attaches on the first call; later calls give the first call's outcome.
    MaybeError open();

    // A command to the attached tab / to the browser. Waits for the reply, the end of the session
    // (canceled) or options().commandTimeout (a Timeout error naming the method).
    Result<boost::json::object> execute(std::string_view method, boost::json::object params = {});
    Result<boost::json::object> executeBrowser(std::string_view method,
                                               boost::json::object params = {});
    // A command to the attached tab whose outcome is ignored: it leaves after every command issued
    // before it, and nobody waits for its reply. Fails only when the session is not open.
    MaybeError post(std::string_view method, boost::json::object params = {});

    // From now until the listener is cancelled or the session ends, `handler` sees every event of
    // the tab in arrival order, before the page state does. It runs on the session's event
    // delivery and must not block.
    Listener listen(Handler handler);

    // Every dialog of the tab is answered at once (acceptsDialog), so that none holds a step; then
    // `observer`, when set, is told. It runs on the session's event delivery and must not block.
    using DialogObserver = std::function<void(const Dialog&)>;
    void observeDialogs(DialogObserver observer);

    const PageState& pageState() const;

    // Sleeps until `deadline`; the end of the session cuts it short with the canceled error.
    MaybeError sleepUntil(Clock::time_point deadline);
    // As sleepUntil, but also wakes (with none) when the page state's version passes `seen`.
    MaybeError waitPageChange(std::uint64_t seen, Clock::time_point deadline);

    // Waits until the page state has caught up: no event of the tab held unapplied and no fetch
    // of the document outstanding (a reply that has come in was preceded by its events, which are
    // then applied), or until `deadline`; the end of the session cuts it short with the canceled
    // error.
    MaybeError catchUp(Clock::time_point deadline);

    // Waits until done() holds, the session ends or `deadline` passes. done() is called under the
    // session's wait lock; whoever changes what it reads calls wake() afterwards.
    enum class WaitResult { Done, Ended, TimedOut };
    WaitResult waitFor(const std::function<bool()>& done, Clock::time_point deadline);
    void wake();

    bool ended() const;
    // Why the session ended on its own: the connection to the browser was lost, or the tab was
    // closed, detached or its page crashed. None while it lives; the tab's going after a release
    // or an interrupt is the session's own doing and not counted.
    std::optional<std::string> lostReason() const;
    bool isWorker() const;
    std::string targetID() const;
    std::string sessionID() const;  // given by the browser at attach; empty before
    const Options& options() const;

    // The session release: ended at once (every wait fails with "context canceled"), then the tab
    // is detached and closed within options().closeTimeout, then the socket is shut. Done once;
    // a later call does nothing.
    void release();
    // Cancels what the session does: every wait and command still running, and every later one,
    // fails at once with "context canceled", and nothing more reaches the tab. Unlike release()
    // it sends nothing and returns at once, so any thread may call it while a step runs. The
    // session release still detaches and closes the tab afterwards, and then, within its limit,
    // keeps the connection until the browser no longer knows the tab: a tab cut off in the middle
    // of a navigation is not closed when the connection goes at once.
    void interrupt();
    // The connection release: marks the connection side ended; sends and waits for nothing.
    void releaseConnection();

    // Counters of the element steps' queries on this session: every attempt, and the attempts
    // that found nothing usable and had to be repeated. Read by benchmarks.
    struct ElementStats {
        std::atomic<std::uint64_t> attempts{0};
        std::atomic<std::uint64_t> retries{0};
    };
    ElementStats& elementStats() const { return elementStats_; }

  private:
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    mutable ElementStats elementStats_;
};

// Opens a tab of its own in the browser at `options.endpoint` that loads `url`, in front, and
// leaves it there: nothing is attached to it, and the connection is shut as soon as the browser
// has given the new tab's ID, which is the result. Bounded by the options' version, dial and
// command limits.
Result<std::string> openTab(const Options& options, const std::string& url);

}  // namespace zelkora::session
