// The tab's attach and release: the connection opened, the tab chosen (or a new window made),
// attached and its domains enabled at the first step list; at the end, the tab detached and closed
// within the release's limit, and the socket shut.
#include <algorithm>
#include <boost/json.hpp>
#include <thread>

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
        auto sent = c.send("Target.getTargets", {}, "");
        if (!sent) return;
        auto reply = c.await(*sent, "Target.getTargets", deadline, limit);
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
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
}

}  // namespace

MaybeError Session::Impl::open() {
    bool following = false;
    MaybeError err = attach(following);
    // The events that arrived meanwhile are applied from here on, after the frame tree and the
    // document, also after a failed opening, so that they are not held without end.
    if (following) {
        if (auto c = connection()) c->dispatch([this] { applyHeld(); });
    } else {
        std::lock_guard lock(mutex);
        fetching = false;
    }
    return err;
}

MaybeError Session::Impl::attach(bool& following) {
    if (ended()) return Error::canceled();
    // The connection's close ends the session; when it was lost on its own, that is the reason.
    auto c = Connection::open(options, [this](const std::string& cause) {
        if (cause.empty())
            end(EndReason::Released);
        else
            end(EndReason::ConnectionLost, cause);
    });
    if (!c) return c.error();
    std::string target;
    {
        std::lock_guard lock(mutex);
        if (endReason) {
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
    const std::string sid(stringField(*attach, "sessionId"));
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
        const std::string frameId = frame && frame->is_object()
                                        ? std::string(stringField(frame->get_object(), "id"))
                                        : std::string();
        if (frameId.empty()) return Error("Page.getFrameTree gave no top frame");
        writer.setFrame(frameId);
        writer.setURL(std::string(stringField(frame->get_object(), "url")) +
                      std::string(stringField(frame->get_object(), "urlFragment")));

        auto doc = command("DOM.getDocument", {}, true);
        if (!doc) return doc.error();
        const json::value* root = doc->if_contains("root");
        if (!root || !root->is_object()) return Error("DOM.getDocument gave no root node");
        if (auto err = writer.setDocument(root->get_object()))
            return Error::wrap("could not retrieve document root for " + frameId, *err);
    }

    return {};
}

// ---- Releases ----

void Session::Impl::close() {
    std::shared_ptr<Connection> c;
    std::string sid, target;
    bool wasAttached, interrupted;
    {
        std::lock_guard lock(mutex);
        if (closing) return;
        closing = true;
        c = conn;
        sid = sessionID;
        target = targetID;
        wasAttached = attached;
        interrupted = endReason == EndReason::Interrupted;
    }
    if (!c) return;
    if (wasAttached) {
        // Detach and close within one limit; their outcome is nobody's business.
        const auto limit = options.closeTimeout;
        const auto deadline = Clock::now() + limit;
        auto detach = c->send("Target.detachFromTarget", json::object{{"sessionId", sid}}, "");
        auto close = c->send("Target.closeTarget", json::object{{"targetId", target}}, "");
        if (detach) (void)c->await(*detach, "Target.detachFromTarget", deadline, limit);
        bool closing = false;
        if (close) closing = c->await(*close, "Target.closeTarget", deadline, limit).ok();
        // A tab cut off in the middle of a navigation closes only while the connection
        // stays up a little longer: after an interrupt, look until it is gone.
        if (closing && interrupted) waitTargetGone(*c, target, deadline, limit);
    }
    c->shut();
}

void Session::Impl::release() {
    end(EndReason::Released);
    close();
}

void Session::Impl::releaseConnection() {
    end(EndReason::Released);
    if (auto c = connection()) c->shut();
}

}  // namespace zelkora::session
