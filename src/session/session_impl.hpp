// Inside the session: the state that the session's parts share. The public face is in session.cpp,
// the tab's attach and release in tab_attach.cpp, the following of the tab's events (handlers and
// page state) and the catch-up in page_follow.cpp.
#pragma once

#include <boost/json/object.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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

// The text under `key`, or the empty text when there is none or it is not a text.
std::string stringField(const boost::json::object& o, std::string_view key);

struct Session::Impl {
    Options options;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    PageState page;
    PageStateWriter writer{page, [w = waits] { w->notify(); }};
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::string targetID;
    std::string sessionID;
    bool attached = false;
    bool worker = false;
    bool released = false;
    bool connectionReleased = false;
    std::shared_ptr<Connection> conn;
    std::atomic<bool> interrupted{false};  // ended by interrupt() before any release
    std::string goneReason;                // why the tab went away on its own; empty while here
    DialogObserver dialogObserver;

    std::mutex openMutex;
    std::optional<MaybeError> opened;  // the first opening's outcome

    // The page-state activity and its queue of events.
    std::thread stateThread;
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Event> queue;
    bool stopQueue = false;
    std::uint64_t queued = 0;  // events ever queued; guarded by queueMutex
    // Events applied so far, and callers of catchUp() waiting for that count to grow.
    std::atomic<std::uint64_t> applied{0};
    std::atomic<int> catchingUp{0};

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

    // ---- Commands (session.cpp) ----
    // The connection and session ID that a command goes out on: the tab's, or the browser's
    // (no session ID).
    struct Route {
        std::shared_ptr<Connection> conn;
        std::string sessionID;
    };
    Result<Route> route(std::string_view method, bool toTab);
    Result<boost::json::object> command(std::string_view method, const boost::json::object& params,
                                        bool toTab);
    MaybeError post(std::string_view method, const boost::json::object& params);

    // ---- Following the tab (page_follow.cpp) ----
    // A message of the tab, on the connection's I/O thread, in arrival order.
    void onTabEvent(std::string method, boost::json::object params);
    // Answers a dialog at once and tells the observer.
    void answerDialog(const boost::json::object& params);
    // Ends the session for good when `method` says that the tab is gone: closed, detached from
    // this client or crashed. Not after a release or an interrupt: then the tab's end is ours.
    void noticeTabGone(std::string_view method, const boost::json::object& params);
    // The page-state activity: applies the queued events one at a time.
    void followPage();
    // Waits until the page state has applied every event that was queued before the call.
    Waits::Outcome catchUp(Clock::time_point deadline);
    // While the document is fetched the next events wait in the queue.
    void fetchDocument();
    void stopFollowing();

    // ---- Attach and release (tab_attach.cpp) ----
    MaybeError open();
    MaybeError attach(bool& following);
    void release();
    void releaseConnection();
};

}  // namespace zelkora::session
