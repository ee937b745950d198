// Inside the session: the state that the session's parts share. The public face is in session.cpp,
// the tab's attach and release in tab_attach.cpp, the following of the tab's events (handlers and
// page state) and the catch-up in page_follow.cpp.
#pragma once

#include <boost/json/object.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "session/connection.hpp"
#include "session/session.hpp"

namespace zelkora::session {

// The event handlers of the tab. Handlers run under the registry's lock, so once cancel() has
// returned its handler is neither running nor called again. The lock is recursive so that a
// handler may cancel itself.
struct Registry {
    struct Entry {
        std::uint64_t id;
        Session::Handler handler;
        bool live = true;
    };
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    std::uint64_t next = 0;

    std::uint64_t add(Session::Handler handler);
    void remove(std::uint64_t id);
    void deliver(const Event& event);
    void clear();
};

// Why the session ended. Set once; the first reason stays.
enum class EndReason {
    Interrupted,     // interrupt(): the caller's cancellation, before any release
    Released,        // one of the releases
    TabGone,         // the tab was closed, detached from this client or its page crashed
    ConnectionLost,  // the connection to the browser went on its own
};

struct Session::Impl {
    Options options;
    PageState page;
    PageStateWriter writer{page, [this] { pageChanged(); }};
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();

    // Guarded by mutex; `changed` wakes the waits on the session: at the end, at wake(), when the
    // held events have been applied, and on a change of the page state while a wait watches it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // The waits that watch the page state. A change of it wakes them alone: on a busy page the
    // others (a pause, a navigation, which its listener wakes) would wake for every event.
    int pageWatchers = 0;
    std::string targetID;
    std::string sessionID;
    bool attached = false;
    bool worker = false;
    std::shared_ptr<Connection> conn;
    DialogObserver dialogObserver;
    // The end: its reason, and for the two ends of the session's own (the tab gone, the
    // connection lost) the text that says why.
    std::optional<EndReason> endReason;
    std::string lostText;
    bool closing = false;  // the tab's detach and close have been started (once)
    // The page state's events that wait: while the attach has not yet read the frame tree and
    // the document, and while the document fetched after DOM.documentUpdated is outstanding, the
    // events that follow are held here, and applied in order once it is there. Written on the
    // I/O thread only.
    bool fetching = true;
    std::deque<Event> held;

    std::mutex openMutex;
    std::optional<MaybeError> opened;  // the first opening's outcome

    Impl(std::string target, Options o) : options(std::move(o)), targetID(std::move(target)) {}

    std::shared_ptr<Connection> connection() const {
        std::lock_guard lock(mutex);
        return conn;
    }
    std::string sessionIDNow() const {
        std::lock_guard lock(mutex);
        return sessionID;
    }
    std::string targetIDNow() const {
        std::lock_guard lock(mutex);
        return targetID;
    }

    // ---- The end and the waits (session.cpp) ----
    // Ends the session once: every wait on it wakes and every command awaited fails with the
    // canceled error; later ones fail at once. False when it had ended already.
    bool end(EndReason reason, std::string lost = {});
    bool ended() const;
    // Blocks until done() holds (checked under the lock), the end, or `deadline`. With
    // Watch::Page every change of the page state checks done() again; with Watch::Wakes only
    // wake() and the applied held events do.
    enum class Watch { Wakes, Page };
    template <class Pred>
    WaitResult waitUntil(Clock::time_point deadline, Watch watch, Pred done) {
        std::unique_lock lock(mutex);
        // Counted for as long as the wait lasts, under the lock.
        struct Watching {
            int& count;
            int added;
            ~Watching() { count -= added; }
        } watching{pageWatchers, watch == Watch::Page ? 1 : 0};
        pageWatchers += watching.added;
        for (;;) {
            if (endReason) return WaitResult::Ended;
            if (done()) return WaitResult::Done;
            if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (endReason) return WaitResult::Ended;
                return done() ? WaitResult::Done : WaitResult::TimedOut;
            }
        }
    }
    void wake();
    void pageChanged();

    // ---- Commands (session.cpp) ----
    Result<boost::json::object> command(std::string_view method, const boost::json::object& params,
                                        bool toTab);
    MaybeError post(std::string_view method, const boost::json::object& params);

    // ---- Following the tab (page_follow.cpp), on the connection's I/O thread ----
    // A message of the tab, in arrival order.
    void onTabEvent(std::string method, boost::json::object params);
    // Applies one event; false when the document is to be fetched next.
    bool applyEvent(const Event& event);
    // Answers a dialog at once and tells the observer.
    void answerDialog(const boost::json::object& params);
    // Ends the session when `method` says that the tab is gone: closed, detached from this
    // client or crashed. Not after a release or an interrupt: then the tab's end is ours.
    void noticeTabGone(std::string_view method, const boost::json::object& params);
    // Asks for the document; true when its reply is awaited (the held events wait for it).
    bool fetchDocument();
    void documentFetched(const std::string& frame, Result<boost::json::object> reply);
    // Applies the held events in order, up to one that needs a new document.
    void applyHeld();
    // Waits until no event is held and no document fetch is outstanding.
    WaitResult catchUp(Clock::time_point deadline);

    // ---- Attach and release (tab_attach.cpp) ----
    MaybeError open();
    MaybeError attach(bool& following);
    // Underneath the releases: the end with the interrupt's reason, which sends nothing; and the
    // close: the tab detached and closed within the release's limit, then the socket shut.
    void close();
    void release();
    void releaseConnection();
};

}  // namespace zelkora::session
