// Following the tab, on the connection's I/O thread: its events handed to the registered handlers,
// then applied to the page state one at a time and in arrival order. After DOM.documentUpdated the
// document is asked for without blocking the thread, and the events that follow are held until its
// reply is applied. And the catch-up that lets a step wait until the page state has seen what came
// before a reply.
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

// ---- The tab's messages, on the connection's I/O thread, in arrival order ----

void Session::Impl::onTabEvent(std::string method, json::object params) {
    // A dialog holds the page, and with it the tab's close at the release: answered even then.
    if (method == "Page.javascriptDialogOpening")
        answerDialog(params);
    else
        noticeTabGone(method, params);
    if (ended()) return;
    Event event{std::move(method), std::move(params)};
    registry->deliver(event);
    if (!forPageState(event.method)) return;
    {
        std::lock_guard lock(mutex);
        if (endReason) return;
        // Behind the attach's document or a fetch still outstanding, the event waits its turn.
        if (fetching) {
            held.push_back(std::move(event));
            return;
        }
    }
    if (!applyEvent(event)) fetchDocument();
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
    Dialog dialog{std::string(stringField(params, "type")),
                  std::string(stringField(params, "message")),
                  std::string(stringField(params, "url"))};
    dialog.accepted = acceptsDialog(dialog.type);
    DialogObserver observer;
    {
        std::lock_guard lock(mutex);
        if (!conn || sessionID.empty()) return;
        // Queued at once, also after the end, without waiting for the reply: this is the thread
        // that reads it.
        (void)conn->post("Page.handleJavaScriptDialog", json::object{{"accept", dialog.accepted}},
                         sessionID);
        observer = dialogObserver;
    }
    if (observer) observer(dialog);
}

void Session::Impl::noticeTabGone(std::string_view method, const json::object& params) {
    std::string reason;
    if (method == "Inspector.detached") {
        const std::string why(stringField(params, "reason"));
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
    if (!reason.empty()) end(EndReason::TabGone, std::move(reason));
}

// ---- The document fetch and the held events ----

bool Session::Impl::fetchDocument() {
    const std::string frame = writer.frameId();
    if (frame.empty()) {
        backgroundError("received DOM.documentUpdated when there's no top-level frame");
        return false;
    }
    std::lock_guard lock(mutex);
    if (endReason || !conn || sessionID.empty()) return false;
    fetching = true;
    conn->callLater(
        "DOM.getDocument", {}, sessionID, options.commandTimeout,
        [this, frame](Result<json::object> reply) { documentFetched(frame, std::move(reply)); });
    return true;
}

void Session::Impl::documentFetched(const std::string& frame, Result<json::object> reply) {
    if (!reply) {
        if (!reply.error().isCanceled())
            backgroundError("could not retrieve document root for " + frame + ": " +
                            reply.error().message());
    } else {
        MaybeError err;
        if (const json::value* root = reply->if_contains("root"); root && root->is_object())
            err = writer.setDocument(root->get_object());
        else
            err = Error("the reply has no root node");
        if (err)
            backgroundError("could not retrieve document root for " + frame + ": " +
                            err->message());
    }
    applyHeld();
}

void Session::Impl::applyHeld() {
    for (;;) {
        Event event;
        {
            std::lock_guard lock(mutex);
            if (held.empty()) {
                fetching = false;
                break;
            }
            event = std::move(held.front());
            held.pop_front();
        }
        // A new document to fetch: the rest wait for it.
        if (!applyEvent(event) && fetchDocument()) return;
    }
    changed.notify_all();
}

Session::WaitResult Session::Impl::catchUp(Clock::time_point deadline) {
    return waitUntil(deadline, Watch::Wakes, [this] { return !fetching && held.empty(); });
}

}  // namespace zelkora::session
