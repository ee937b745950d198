// The steps that touch no element: the navigation, and the looks at the page state (a check, a
// stop condition, the wait for a settled page).
#include <algorithm>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "session/connection.hpp"
#include "session/steps.hpp"

namespace zelkora::session {

namespace json = boost::json;

// ---- Navigation ----

namespace {

// What the navigate step's listener records. It runs on the session's event delivery, so it only
// records ids and flags; the step reads them after being woken.
class Navigation {
  public:
    explicit Navigation(std::string frame) : watched_(std::move(frame)) {}

    // True when this event set finished.
    bool onEvent(const Event& e) {
        std::lock_guard lock(mutex_);
        if (finished_) return false;
        if (!loaderId_.empty()) {
            follow(e);
            return finished_;
        }
        early_.push_back(e);
        if (e.method == "Page.navigatedWithinDocument") {
            finished_ = true;
            return true;
        }
        if (e.method == "Page.frameNavigated") {
            const json::value* f = e.params.if_contains("frame");
            if (f && f->is_object() && stringField(f->get_object(), "parentId").empty())
                watch(std::string(stringField(f->get_object(), "id")));
        } else {
            nameLoader(e);
        }
        replayOnceNamed();
        return finished_;
    }

    // The frame that Page.navigate reports, used only while no top-level frame is known (a new
    // window before its first navigation). True when this set finished.
    bool onReply(const std::string& frame) {
        std::lock_guard lock(mutex_);
        if (finished_ || !loaderId_.empty() || !watched_.empty() || frame.empty()) return false;
        watch(frame);
        replayOnceNamed();
        return finished_;
    }

    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    // An event that names the loader of the watched frame's navigation.
    void nameLoader(const Event& e) {
        const auto& p = e.params;
        if (e.method == "Network.requestWillBeSent") {
            if (stringField(p, "frameId") == watched_ &&
                stringField(p, "requestId") == stringField(p, "loaderId"))
                loaderId_ = stringField(p, "loaderId");
        } else if (e.method == "Page.lifecycleEvent") {
            if (stringField(p, "frameId") == watched_ && stringField(p, "name") == "init")
                loaderId_ = stringField(p, "loaderId");
        }
    }

    // A new watched frame: the events held so far are looked at again for it, since the browser
    // reports "init" and the document request of a frame before Page.frameNavigated.
    void watch(std::string frame) {
        if (frame == watched_) return;
        watched_ = std::move(frame);
        for (const auto& held : early_) {
            nameLoader(held);
            if (!loaderId_.empty()) break;
        }
    }

    // Once the loader is known, every held event goes through the rules in arrival order.
    void replayOnceNamed() {
        if (loaderId_.empty()) return;
        auto early = std::move(early_);
        early_.clear();
        for (const auto& held : early) {
            follow(held);
            if (finished_) break;
        }
    }

    // The rules once the loader is known.
    void follow(const Event& e) {
        const auto& p = e.params;
        if (e.method == "Network.requestWillBeSent") {
            if (stringField(p, "loaderId") == loaderId_ && stringField(p, "type") == "Document")
                documentRequest_ = stringField(p, "requestId");
        } else if (e.method == "Network.loadingFailed") {
            if (!documentRequest_.empty() && stringField(p, "requestId") == documentRequest_) {
                failure_ = "page load error " + std::string(stringField(p, "errorText"));
                const json::value* canceled = p.if_contains("canceled");
                if (canceled && canceled->is_bool() && canceled->get_bool()) finished_ = true;
            }
        } else if (e.method == "Page.lifecycleEvent") {
            if (stringField(p, "frameId") == watched_ && stringField(p, "name") == "init")
                initSeen_ = true;
        } else if (e.method == "Page.loadEventFired") {
            if (initSeen_) finished_ = true;
        } else if (e.method == "Page.frameStoppedLoading") {
            if (initSeen_ && stringField(p, "frameId") == watched_) finished_ = true;
        }
    }

    mutable std::mutex mutex_;
    std::string watched_;
    std::string loaderId_;
    std::string documentRequest_;
    std::optional<std::string> failure_;
    bool initSeen_ = false;
    bool finished_ = false;
    std::vector<Event> early_;
};

}  // namespace

Step navigate(std::string url) {
    return [url = std::move(url)](Session& session) -> MaybeError {
        const auto limit = session.options().navigationTimeout;
        const auto deadline = Clock::now() + limit;
        auto nav = std::make_shared<Navigation>(session.pageState().current().frameId);
        Session::Listener listener = session.listen([nav, &session](const Event& e) {
            if (nav->onEvent(e)) session.wake();
        });

        auto reply = session.execute("Page.navigate", json::object{{"url", url}});
        if (!reply) return reply.error();
        if (auto errorText = stringField(*reply, "errorText"); !errorText.empty())
            return Error("page load error " + std::string(errorText));
        if (nav->onReply(std::string(stringField(*reply, "frameId")))) session.wake();

        const auto outcome = session.waitFor([&] { return nav->finished(); }, deadline);
        listener.cancel();
        if (auto failure = nav->failure()) return Error(*failure);
        if (nav->finished()) return {};
        if (outcome == Session::WaitResult::TimedOut)
            return Error(
                "navigation to " + text::quote(url) + " timed out after " + text::duration(limit),
                ErrorKind::Timeout);
        return Error::canceled();
    };
}

// ---- Looks at the page state ----

Step checkPage(std::function<MaybeError(const PageState&)> check) {
    return [check = std::move(check)](Session& session) -> MaybeError {
        if (auto err = session.catchUp(Clock::now() + session.options().elementTimeout)) return err;
        return check(session.pageState());
    };
}

Step stopIf(StopWhen stop) {
    return checkPage([stop = std::move(stop)](const PageState& page) -> MaybeError {
        if (stop.holds && stop.holds(page))
            return Error("stopped: " + stop.reason, ErrorKind::WaitStopped);
        return std::nullopt;
    });
}

}  // namespace zelkora::session
