// The tab's attach and release: the connection opened, the tab chosen (or a new window made),
// attached and its domains enabled at the first step list; at the end, the tab detached and closed
// within the release's limit, and the socket shut.
#include <algorithm>
#include <boost/json.hpp>

#include "session/session_impl.hpp"

namespace zelkora::session {

namespace json = boost::json;

namespace {

// Looks every 50 ms at the browser's targets until `target` is no longer among them or
// `deadline` passes. A tab cut off in the middle of a navigation can stay half closed until
// it is asked again, so every fifth look that still finds it asks for the close once more.
void waitTargetGone(Connection& c, const std::string& target, Clock::time_point deadline,
                    std::chrono::milliseconds limit) {
    for (int look = 1; Clock::now() + std::chrono::milliseconds(50) < deadline; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto sent = c.send("Target.getTargets", {}, "", Connection::Mode::Closing);
        if (!sent) return;
        auto reply =
            c.await(*sent, "Target.getTargets", deadline, limit, Connection::Mode::Closing);
        if (!reply) return;
        const json::value* infos = reply->if_contains("targetInfos");
        if (!infos || !infos->is_array()) return;
        const auto& list = infos->get_array();
        if (std::none_of(list.begin(), list.end(), [&](const json::value& t) {
                return t.is_object() && stringField(t.get_object(), "targetId") == target;
            }))
            return;
        if (look % 5 == 0)
            (void)c.call(
                "Target.closeTarget", json::object{{"targetId", target}}, "",
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                Connection::Mode::Closing);
    }
}

}  // namespace

MaybeError Session::Impl::open() {
    bool following = false;
    MaybeError err = attach(following);
    // Once the tab's messages flow, the page state follows them, also after a failed opening,
    // so that its queue does not grow without end.
    if (following) stateThread = std::thread([this] { followPage(); });
    return err;
}

MaybeError Session::Impl::attach(bool& following) {
    if (waits->ended()) return Error::canceled();
    auto c =
        Connection::open(options.endpoint, {options.versionTimeout, options.dialTimeout}, waits);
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
    auto self =
        command("Runtime.evaluate",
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
        enables.emplace_back("Target.setAutoAttach", json::object{{"autoAttach", true},
                                                                  {"waitForDebuggerOnStart", false},
                                                                  {"flatten", true}});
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
        const std::string frameId =
            frame && frame->is_object() ? stringField(frame->get_object(), "id") : std::string();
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

void Session::Impl::release() {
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
            closing =
                c->await(*close, "Target.closeTarget", deadline, limit, Connection::Mode::Closing)
                    .ok();
        // A tab cut off in the middle of a navigation closes only while the connection
        // stays up a little longer: after an interrupt, look until it is gone.
        if (closing && interrupted.load()) waitTargetGone(*c, target, deadline, limit);
    }
    c->shut();
}

void Session::Impl::releaseConnection() {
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

}  // namespace zelkora::session
