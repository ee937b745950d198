// What the session knows of the attached tab: the top-level frame, execution contexts per frame,
// the document node and a record for every node the browser has reported. One activity of the
// session changes it, event after event; steps read it at any time under a shared lock.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelkora::session {

struct NodeRecord {
    std::int64_t nodeId = 0;
    std::string nodeName;  // as the browser gives it, e.g. "INPUT"
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::int64_t parentId = 0;
    std::vector<std::int64_t> children;  // child nodes, in document order
    std::vector<std::int64_t> others;    // shadow roots, pseudo elements, content documents
};

class PageState {
  public:
    struct Frame {
        std::string frameId;                         // empty while no top-level frame is known
        std::optional<std::int64_t> contextId;       // the frame's execution context
        std::optional<std::int64_t> documentNodeId;  // the frame's document node
    };

    // The current top-level frame with its execution context and document node, when known.
    Frame current() const;

    // Calls f(const NodeRecord&) under the shared lock when a record exists; false when none.
    template <class F>
    bool withNode(std::int64_t nodeId, F&& f) const {
        std::shared_lock lock(mutex_);
        auto it = nodes_.find(nodeId);
        if (it == nodes_.end()) return false;
        std::forward<F>(f)(it->second);
        return true;
    }

    bool hasNode(std::int64_t nodeId) const;

    // The current top-level frame's address, as the browser last reported it (at the attach, on
    // its navigations and on its changes within the document); empty while none is known.
    std::string url() const;

    // The HTTP answer that the current top-level document came with; none when it came from
    // elsewhere (a blank page, a file, the cache of the tab's history) or is not known yet.
    struct Response {
        std::int64_t status = 0;
        std::string statusText;
    };
    std::optional<Response> documentResponse() const;

    // Raised by every change; lets waiters notice that something happened.
    std::uint64_t version() const;

    // Whether the tab is still busy with its page: its top-level document loading, requests of
    // its pages (document, script, XHR, fetch...) not yet answered in full, and when the last
    // event of either kind or of the document's nodes came. A request that a page keeps open for
    // pushes (an event stream; a WebSocket has no request) is not counted.
    struct Activity {
        bool loading = false;
        std::size_t requests = 0;
        std::chrono::steady_clock::time_point lastChange;

        // The document has loaded and no request is open.
        bool idle() const { return !loading && requests == 0; }
        // Idle, and nothing has happened for `quiet` up to `now`.
        bool quietFor(std::chrono::steady_clock::duration quiet,
                      std::chrono::steady_clock::time_point now) const {
            return idle() && now - lastChange >= quiet;
        }
    };
    Activity activity() const;

    // The requests of the tab's pages that started at or after `since`: how many are still open,
    // and when the last of those that ended did (the epoch when none has).
    struct LaterRequests {
        std::size_t open = 0;
        std::chrono::steady_clock::time_point lastEnd{};
    };
    LaterRequests requestsSince(std::chrono::steady_clock::time_point since) const;

    // One node whose subtree a wait watches: from watchSubtree() on, every event that touches the
    // node or a node below it (a child added or removed, an attribute or a text changed, a count
    // of children told) raises `changes` and stamps `lastChange`, found by walking up the records'
    // parent links. Watching is the reader's request, not the page's state, so a reader may start
    // it; one node at a time, 0 ends it. `known`: the node's record still exists (a new document or
    // a removal drops it, which counts as a change).
    struct SubtreeChanges {
        bool known = false;
        std::uint64_t changes = 0;
        std::chrono::steady_clock::time_point lastChange;
    };
    void watchSubtree(std::int64_t nodeId) const;
    SubtreeChanges watchedSubtree() const;

  private:
    friend class Session;
    friend class PageStateWriter;

    mutable std::shared_mutex mutex_;
    std::string frameId_;
    std::string url_;                   // the top-level frame's address
    std::optional<Response> response_;  // the top-level document's answer
    // Document answers not yet committed, by loader id: the browser reports the answer of a
    // navigation before the navigation itself.
    std::unordered_map<std::string, Response> pendingResponses_;
    std::unordered_map<std::string, std::int64_t> contexts_;         // frame id -> context id
    std::unordered_map<std::string, std::string> contextUniqueIds_;  // frame id -> unique id
    std::optional<std::int64_t> documentNodeId_;
    std::unordered_map<std::int64_t, NodeRecord> nodes_;
    std::uint64_t version_ = 0;
    // The tab's activity: only looked at by waits that poll it, so it raises no version.
    bool loading_ = false;
    struct OpenRequest {
        std::string loaderId;
        std::chrono::steady_clock::time_point started;
    };
    std::unordered_map<std::string, OpenRequest> requests_;  // by request id
    // The start and the end of the requests that ended last, the newest at the back.
    std::deque<
        std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        ended_;
    std::chrono::steady_clock::time_point lastChange_ = std::chrono::steady_clock::now();
    // The watched subtree: set by readers under the exclusive lock, stamped by the writer.
    mutable std::int64_t watched_ = 0;
    mutable std::uint64_t watchedChanges_ = 0;
    mutable std::chrono::steady_clock::time_point watchedChange_;
};

// ---- Writer side, used only by the session's page-state activity ----
// Applies the tab's events (and the replies that carry a frame tree or a document) to a PageState
// under its exclusive lock; every change raises the version and then calls `changed`.
class PageStateWriter {
  public:
    // What the session has to do after an event was applied.
    enum class Action {
        None,
        FetchDocument,  // DOM.documentUpdated: the old records are gone; fetch the new document
        UnhandledPage,  // a Page event of a kind that is not followed
        UnhandledNode,  // a DOM event of a kind that is not followed
    };

    PageStateWriter(PageState& state, std::function<void()> changed);

    // One event of the tab, in arrival order. An event that cannot be decoded gives an error
    // whose text is the whole background line (without "ERROR: ").
    Result<Action> apply(std::string_view method, const boost::json::object& params);

    // The frame tree's top frame becomes the current top-level frame.
    void setFrame(std::string frameId);
    // A DOM.getDocument root becomes the current document: a record for every node of the reply,
    // as deep as it goes; the DOM events (DOM.setChildNodes above all) bring the rest.
    MaybeError setDocument(const boost::json::object& root);

    std::string frameId() const;

    // The current top-level frame's address, from the frame tree at the attach.
    void setURL(std::string url);

  private:
    PageState& s_;
    std::function<void()> changed_;
};

}  // namespace zelkora::session
