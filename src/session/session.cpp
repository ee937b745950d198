#include "session/session.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "session/connection.hpp"

namespace zelkora::session {

namespace json = boost::json;

namespace {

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

    std::uint64_t add(Session::Handler handler) {
        std::lock_guard lock(mutex);
        entries.push_back(std::make_shared<Entry>(Entry{++next, std::move(handler)}));
        return next;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const auto& e) {
            if (e->id != id) return false;
            e->live = false;
            return true;
        });
    }

    void deliver(const Event& event) {
        std::lock_guard lock(mutex);
        if (entries.empty()) return;
        const auto snapshot = entries;  // a handler may register or cancel while we walk
        for (const auto& e : snapshot)
            if (e->live) e->handler(event);
    }

    void clear() {
        std::lock_guard lock(mutex);
        for (auto& e : entries) e->live = false;
        entries.clear();
    }
};

// Events that the page state follows; the others go to the handlers only.
bool forPageState(std::string_view method) {
    return method.starts_with("Page.") || method.starts_with("DOM.") ||
           method.starts_with("Runtime.executionContext");
}

std::string stringField(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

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

    // The connection and session ID that a command goes out on: the tab's, or the browser's
    // (no session ID).
    struct Route {
        std::shared_ptr<Connection> conn;
        std::string sessionID;
    };
    Result<Route> route(std::string_view method, bool toTab) {
        Route r;
        {
            std::lock_guard lock(mutex);
            r.conn = conn;
            if (toTab) r.sessionID = sessionID;
        }
        if (waits->ended()) return Error::canceled();
        if (!r.conn || (toTab && r.sessionID.empty()))
            return Error("unable to execute " + std::string(method) + ": the session is not open");
        return r;
    }

    Result<json::object> command(std::string_view method, const json::object& params, bool toTab) {
        auto r = route(method, toTab);
        if (!r) return r.error();
        return r->conn->call(method, params, r->sessionID, options.commandTimeout);
    }

    MaybeError post(std::string_view method, const json::object& params) {
        auto r = route(method, true);
        if (!r) return r.error();
        return r->conn->post(method, params, r->sessionID);
    }

    // ---- The tab's messages, on the connection's I/O thread, in arrival order ----
    void onTabEvent(std::string method, json::object params) {
        if (waits->ended()) return;
        Event event{std::move(method), std::move(params)};
        registry->deliver(event);
        if (!forPageState(event.method)) return;
        {
            std::lock_guard lock(queueMutex);
            if (stopQueue) return;
            queue.push_back(std::move(event));
            ++queued;
        }
        queueCv.notify_one();
    }

    // ---- The page-state activity ----
    void followPage() {
        for (;;) {
            Event event;
            {
                std::unique_lock lock(queueMutex);
                queueCv.wait(lock, [&] { return stopQueue || !queue.empty(); });
                if (stopQueue) return;
                event = std::move(queue.front());
                queue.pop_front();
            }
            // Counted as applied once handled, whatever the outcome (catchUp() waits for it).
            const MarkApplied mark{*this};
            auto action = writer.apply(event.method, event.params);
            if (!action) {
                backgroundError(action.error().message());
                continue;
            }
            switch (*action) {
                case PageStateWriter::Action::None:
                    break;
                case PageStateWriter::Action::UnhandledPage:
                    backgroundError("unhandled page event " + event.method);
                    break;
                case PageStateWriter::Action::UnhandledNode:
                    backgroundError("unhandled node event " + event.method);
                    break;
                case PageStateWriter::Action::FetchDocument:
                    fetchDocument();
                    break;
            }
        }
    }

    struct MarkApplied {
        Impl& impl;
        ~MarkApplied() {
            impl.applied.fetch_add(1);
            if (impl.catchingUp.load() > 0) impl.waits->notify();
        }
    };

    // Waits until the page state has applied every event that was queued before the call.
    Waits::Outcome catchUp(Clock::time_point deadline) {
        std::uint64_t mark;
        {
            std::lock_guard lock(queueMutex);
            mark = queued;
        }
        if (applied.load() >= mark) return Waits::Outcome::Done;
        ++catchingUp;
        auto outcome = waits->waitUntil(deadline, [&] { return applied.load() >= mark; });
        --catchingUp;
        return outcome;
    }

    // While the document is fetched the next events wait in the queue.
    void fetchDocument() {
        const std::string frame = writer.frameId();
        if (frame.empty()) {
            backgroundError("received DOM.documentUpdated when there's no top-level frame");
            return;
        }
        auto reply = command("DOM.getDocument", {}, true);
        if (!reply) {
            if (!reply.error().isCanceled())
                backgroundError("could not retrieve document root for " + frame + ": " +
                                reply.error().message());
            return;
        }
        MaybeError err;
        if (const json::value* root = reply->if_contains("root"); root && root->is_object())
            err = writer.setDocument(root->get_object());
        else
            err = Error("the reply has no root node");
        if (err)
            backgroundError("could not retrieve document root for " + frame + ": " +
                            err->message());
    }

    void stopFollowing() {
        {
            std::lock_guard lock(queueMutex);
            stopQueue = true;
            queue.clear();
        }
        queueCv.notify_all();
    }

    // ---- Opening: connect, then choose and attach the tab ----
    MaybeError open() {
        bool following = false;
        MaybeError err = attach(following);
        // Once the tab's messages flow, the page state follows them, also after a failed opening,
        // so that its queue does not grow without end.
        if (following) stateThread = std::thread([this] { followPage(); });
        return err;
    }

    MaybeError attach(bool& following) {
        if (waits->ended()) return Error::canceled();
        auto c = Connection::open(options.endpoint, {options.versionTimeout, options.dialTimeout},
                                  waits);
        if (!c) return c.error();
        std::string target;
        {
            std::lock_guard lock(mutex);
            if (released || connectionReleased) {
                (*c)->stop();
                return Error::canceled();
            }
            conn = *c;
            target = targetID;
        }

        const bool created = target.empty();
        if (created) {
            auto reply = command("Target.createTarget",
                                 json::object{{"url", "about:blank"}, {"newWindow", true}}, false);
            if (!reply) return reply.error();
            target = stringField(*reply, "targetId");
            if (target.empty()) return Error("Target.createTarget gave no target ID");
            std::lock_guard lock(mutex);
            targetID = target;
        }

        auto attach = command("Target.attachToTarget",
                              json::object{{"targetId", target}, {"flatten", true}}, false);
        if (!attach) return attach.error();
        const std::string sid = stringField(*attach, "sessionId");
        if (sid.empty()) return Error("empty session ID");
        {
            std::lock_guard lock(mutex);
            sessionID = sid;
            attached = true;
        }
        (*c)->addSession(sid, [this](std::string method, json::object params) {
            onTabEvent(std::move(method), std::move(params));
        });
        following = true;

        if (auto r = command("Runtime.enable", {}, true); !r) return r.error();
        auto self = command(
            "Runtime.evaluate",
            json::object{{"expression", "self"}, {"allowUnsafeEvalBlockedByCSP", true}}, true);
        if (!self) return self.error();
        bool isWorker = false;
        if (const json::value* result = self->if_contains("result"); result && result->is_object())
            isWorker = stringField(result->get_object(), "className").find("WorkerGlobalScope") !=
                       std::string::npos;
        {
            std::lock_guard lock(mutex);
            worker = isWorker;
        }

        std::vector<std::pair<const char*, json::object>> enables{{"Log.enable", {}},
                                                                  {"Network.enable", {}}};
        if (!isWorker) {
            enables.emplace_back("Inspector.enable", json::object{});
            enables.emplace_back("Page.enable", json::object{});
            enables.emplace_back("DOM.enable", json::object{});
            enables.emplace_back("CSS.enable", json::object{});
            enables.emplace_back("Target.setDiscoverTargets", json::object{{"discover", true}});
            enables.emplace_back(
                "Target.setAutoAttach",
                json::object{
                    {"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}});
            enables.emplace_back("Page.setLifecycleEventsEnabled", json::object{{"enabled", true}});
        }
        for (const auto& [method, params] : enables)
            if (auto r = command(method, params, true); !r)
                return Error::wrap("unable to execute " + std::string(method), r.error());

        if (!created && !isWorker) {
            auto tree = command("Page.getFrameTree", {}, true);
            if (!tree) return tree.error();
            const json::value* ft = tree->if_contains("frameTree");
            const json::value* frame =
                ft && ft->is_object() ? ft->get_object().if_contains("frame") : nullptr;
            const std::string frameId = frame && frame->is_object()
                                            ? stringField(frame->get_object(), "id")
                                            : std::string();
            if (frameId.empty()) return Error("Page.getFrameTree gave no top frame");
            writer.setFrame(frameId);
            writer.setURL(stringField(frame->get_object(), "url") +
                          stringField(frame->get_object(), "urlFragment"));

            auto doc = command("DOM.getDocument", {}, true);
            if (!doc) return doc.error();
            const json::value* root = doc->if_contains("root");
            if (!root || !root->is_object()) return Error("DOM.getDocument gave no root node");
            if (auto err = writer.setDocument(root->get_object()))
                return Error::wrap("could not retrieve document root for " + frameId, *err);
        }

        // The events that arrived meanwhile are applied from here on, after the document.
        return {};
    }

    // ---- Releases ----
    void release() {
        std::shared_ptr<Connection> c;
        std::string sid, target;
        bool wasAttached;
        {
            std::lock_guard lock(mutex);
            if (released) return;
            released = true;
            c = conn;
            sid = sessionID;
            target = targetID;
            wasAttached = attached;
        }
        waits->end();
        stopFollowing();
        registry->clear();
        if (!c) return;
        if (wasAttached) {
            // Detach and close within one limit; their outcome is nobody's business.
            const auto limit = options.closeTimeout;
            const auto deadline = Clock::now() + limit;
            auto detach = c->send("Target.detachFromTarget", json::object{{"sessionId", sid}}, "",
                                  Connection::Mode::Closing);
            auto close = c->send("Target.closeTarget", json::object{{"targetId", target}}, "",
                                 Connection::Mode::Closing);
            if (detach)
                (void)c->await(*detach, "Target.detachFromTarget", deadline, limit,
                               Connection::Mode::Closing);
            bool closing = false;
            if (close)
                closing = c->await(*close, "Target.closeTarget", deadline, limit,
                                   Connection::Mode::Closing)
                              .ok();
            // A tab cut off in the middle of a navigation closes only while the connection
            // stays up a little longer: after an interrupt, look until it is gone.
            if (closing && interrupted.load()) waitTargetGone(*c, target, deadline, limit);
        }
        c->shut();
    }

    // Looks every 50 ms at the browser's targets until `target` is no longer among them or
    // `deadline` passes. A tab cut off in the middle of a navigation can stay half closed until
    // it is asked again, so every fifth look that still finds it asks for the close once more.
    static void waitTargetGone(Connection& c, const std::string& target,
                               Clock::time_point deadline, std::chrono::milliseconds limit) {
        for (int look = 1; Clock::now() + std::chrono::milliseconds(50) < deadline; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto sent = c.send("Target.getTargets", {}, "", Connection::Mode::Closing);
            if (!sent) return;
            auto reply = c.await(*sent, "Target.getTargets", deadline, limit,
                                 Connection::Mode::Closing);
            if (!reply) return;
            const json::value* infos = reply->if_contains("targetInfos");
            if (!infos || !infos->is_array()) return;
            const auto& list = infos->get_array();
            if (std::none_of(list.begin(), list.end(), [&](const json::value& t) {
                    return t.is_object() && stringField(t.get_object(), "targetId") == target;
                }))
                return;
            if (look % 5 == 0)
                (void)c.call("Target.closeTarget", json::object{{"targetId", target}}, "",
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - Clock::now()),
                             Connection::Mode::Closing);
        }
    }

    void releaseConnection() {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex);
            if (connectionReleased) return;
            connectionReleased = true;
            c = conn;
        }
        waits->end();
        stopFollowing();
        registry->clear();
        if (c) c->shut();
    }
};

// ---- Listener ----

Session::Listener::Listener(std::weak_ptr<void> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

Session::Listener::Listener(Listener&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

Session::Listener& Session::Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        cancel();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Session::Listener::~Listener() {
    cancel();
}

void Session::Listener::cancel() {
    if (auto r = registry_.lock()) std::static_pointer_cast<Registry>(r)->remove(id_);
    registry_.reset();
    id_ = 0;
}

// ---- Session ----

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Session> Session::make(std::string targetID, Options options) {
    return std::shared_ptr<Session>(
        new Session(std::make_unique<Impl>(std::move(targetID), std::move(options))));
}

Session::~Session() {
    impl_->release();
    impl_->stopFollowing();
    if (impl_->stateThread.joinable()) impl_->stateThread.join();
    if (auto c = impl_->connection()) c->stop();
}

MaybeError Session::open() {
    std::lock_guard lock(impl_->openMutex);
    if (!impl_->opened) impl_->opened = impl_->open();
    return *impl_->opened;
}

Result<json::object> Session::execute(std::string_view method, json::object params) {
    return impl_->command(method, params, true);
}

MaybeError Session::post(std::string_view method, json::object params) {
    return impl_->post(method, params);
}

Result<json::object> Session::executeBrowser(std::string_view method, json::object params) {
    return impl_->command(method, params, false);
}

Session::Listener Session::listen(Handler handler) {
    const std::uint64_t id = impl_->registry->add(std::move(handler));
    return Listener(std::weak_ptr<void>(std::static_pointer_cast<void>(impl_->registry)), id);
}

const PageState& Session::pageState() const {
    return impl_->page;
}

MaybeError Session::sleepUntil(Clock::time_point deadline) {
    if (impl_->waits->waitUntil(deadline, [] { return false; }) == Waits::Outcome::Ended)
        return Error::canceled();
    return {};
}

MaybeError Session::waitPageChange(std::uint64_t seen, Clock::time_point deadline) {
    const PageState& page = impl_->page;
    if (impl_->waits->waitUntil(deadline, [&] { return page.version() > seen; }) ==
        Waits::Outcome::Ended)
        return Error::canceled();
    return {};
}

MaybeError Session::catchUp(Clock::time_point deadline) {
    if (impl_->catchUp(deadline) == Waits::Outcome::Ended) return Error::canceled();
    return {};
}

Session::WaitResult Session::waitFor(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    switch (impl_->waits->waitUntil(deadline, done)) {
        case Waits::Outcome::Done:
            return WaitResult::Done;
        case Waits::Outcome::Ended:
            return WaitResult::Ended;
        case Waits::Outcome::TimedOut:
            break;
    }
    return WaitResult::TimedOut;
}

void Session::wake() {
    impl_->waits->notify();
}

bool Session::ended() const {
    return impl_->waits->ended();
}

bool Session::isWorker() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->worker;
}

std::string Session::targetID() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targetID;
}

std::string Session::sessionID() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessionID;
}

const Options& Session::options() const {
    return impl_->options;
}

void Session::release() {
    impl_->release();
}

void Session::interrupt() {
    impl_->interrupted = true;
    impl_->waits->end();
}

void Session::releaseConnection() {
    impl_->releaseConnection();
}

}  // namespace zelkora::session
