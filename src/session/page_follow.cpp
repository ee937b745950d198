// Following the tab: its events handed to the registered handlers, then applied to the page state
// one at a time and in arrival order: on the I/O thread while nothing waits before them, else by
// the page-state activity, which also fetches the document after DOM.documentUpdated. And the
// catch-up that lets a step wait until the page state has seen what came before a reply.
#include <boost/json.hpp>

#include "session/session_impl.hpp"

namespace zelkora::session {

namespace json = boost::json;

namespace {

// Events that the page state follows; the others go to the handlers only.
bool forPageState(std::string_view method) {
    return method.starts_with("Page.") || method.starts_with("DOM.") ||
           method.starts_with("Runtime.executionContext") || method == "Network.responseReceived" ||
           method == "Network.requestWillBeSent" || method == "Network.loadingFinished" ||
           method == "Network.loadingFailed" || method == "Network.requestServedFromCache";
}

}  // namespace

// ---- Handlers ----

std::uint64_t Registry::add(Session::Handler handler) {
    std::lock_guard lock(mutex);
    entries.push_back(std::make_shared<Entry>(Entry{++next, std::move(handler)}));
    return next;
}

void Registry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const auto& e) {
        if (e->id != id) return false;
        e->live = false;
        return true;
    });
}

void Registry::deliver(const Event& event) {
    std::lock_guard lock(mutex);
    if (entries.empty()) return;
    const auto snapshot = entries;  // a handler may register or cancel while we walk
    for (const auto& e : snapshot)
        if (e->live) e->handler(event);
}

void Registry::clear() {
    std::lock_guard lock(mutex);
    for (auto& e : entries) e->live = false;
    entries.clear();
}

std::string stringField(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// ---- The tab's messages, on the connection's I/O thread, in arrival order ----

void Session::Impl::onTabEvent(std::string method, json::object params) {
    // A dialog holds the page, and with it the tab's close at the release: answered even then.
    if (method == "Page.javascriptDialogOpening")
        answerDialog(params);
    else
        noticeTabGone(method, params);
    if (waits->ended()) return;
    Event event{std::move(method), std::move(params)};
    registry->deliver(event);
    if (!forPageState(event.method)) return;
    {
        std::lock_guard lock(queueMutex);
        if (stopQueue) return;
        ++queued;
        // While the page-state activity has events to apply or a document to fetch, the event
        // waits behind them. Otherwise it is applied here and now, which spares a hand-off to the
        // activity for every event, and a step's catch-up a wait for it. Only this thread adds
        // events, so the activity stays idle meanwhile.
        if (following || fetchDue || !queue.empty()) {
            queue.push_back(std::move(event));
            queueCv.notify_one();
            return;
        }
    }
    if (applyEvent(event)) return markApplied();
    // The fetch waits for a reply that this thread reads: the activity makes it, and the event
    // counts as applied once the document is there.
    {
        std::lock_guard lock(queueMutex);
        fetchDue = true;
    }
    queueCv.notify_one();
}

void Session::Impl::markApplied() {
    applied.fetch_add(1);
    if (catchingUp.load() > 0) waits->notify();
}

bool Session::Impl::applyEvent(const Event& event) {
    auto action = writer.apply(event.method, event.params);
    if (!action) {
        backgroundError(action.error().message());
        return true;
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
            return false;
    }
    return true;
}

bool acceptsDialog(std::string_view type) {
    return type == "alert" || type == "beforeunload";
}

void Session::Impl::answerDialog(const json::object& params) {
    Dialog dialog{stringField(params, "type"), stringField(params, "message"),
                  stringField(params, "url")};
    dialog.accepted = acceptsDialog(dialog.type);
    std::shared_ptr<Connection> c;
    std::string sid;
    DialogObserver observer;
    {
        std::lock_guard lock(mutex);
        c = conn;
        sid = sessionID;
        observer = dialogObserver;
    }
    if (!c || sid.empty()) return;
    // Queued at once, without waiting for the reply: this is the thread that reads it.
    (void)c->post("Page.handleJavaScriptDialog", json::object{{"accept", dialog.accepted}}, sid,
                  Connection::Mode::Closing);
    if (observer) observer(dialog);
}

void Session::Impl::noticeTabGone(std::string_view method, const json::object& params) {
    std::string reason;
    if (method == "Inspector.detached") {
        const std::string why = stringField(params, "reason");
        reason =
            why == "target_closed" ? "the tab was closed" : "the tab was detached (" + why + ")";
    } else if (method == "Inspector.targetCrashed") {
        reason = "the tab's page crashed";
    } else if (method.starts_with("Target.")) {
        // The tab's own target among the targets that it reports (its frames' and workers' too).
        const bool own = method == "Target.detachedFromTarget"
                             ? stringField(params, "sessionId") == sessionIDNow()
                             : stringField(params, "targetId") == targetIDNow();
        if (!own) return;
        if (method == "Target.detachedFromTarget")
            reason = "the tab was detached";
        else if (method == "Target.targetDestroyed")
            reason = "the tab was closed";
        else if (method == "Target.targetCrashed")
            reason = "the tab's page crashed";
    }
    if (reason.empty()) return;
    {
        std::lock_guard lock(mutex);
        if (released || connectionReleased || interrupted.load() || !goneReason.empty()) return;
        goneReason = std::move(reason);
    }
    waits->end();
}

// ---- The page-state activity ----

void Session::Impl::followPage() {
    for (;;) {
        Event event;
        bool fetch = false;
        {
            std::unique_lock lock(queueMutex);
            following = false;
            queueCv.wait(lock, [&] { return stopQueue || fetchDue || !queue.empty(); });
            if (stopQueue) return;
            following = true;
            if (fetchDue) {
                fetchDue = false;
                fetch = true;
            } else {
                event = std::move(queue.front());
                queue.pop_front();
            }
        }
        // An event counts as applied once handled, whatever the outcome, its document fetched
        // (catchUp() waits for it).
        if (fetch || !applyEvent(event)) fetchDocument();
        markApplied();
    }
}

Waits::Outcome Session::Impl::catchUp(Clock::time_point deadline) {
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

void Session::Impl::fetchDocument() {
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
        backgroundError("could not retrieve document root for " + frame + ": " + err->message());
}

void Session::Impl::stopFollowing() {
    {
        std::lock_guard lock(queueMutex);
        stopQueue = true;
        queue.clear();
    }
    queueCv.notify_all();
}

}  // namespace zelkora::session
