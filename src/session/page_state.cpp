// The page state: its readers, and its writer, which applies the tab's events to the frame, the
// contexts, the node records and the requests. The records' tree and the decoding of the fields
// are in page_records.cpp.
#include "session/page_state.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <mutex>

#include "common/text.hpp"
#include "session/page_records.hpp"

namespace zelkora::session {

namespace json = boost::json;

// ---- Readers ----

PageState::Frame PageState::current() const {
    // Takes the shared lock, so several readers may run at once while the writer waits. The
    // context and document node are filled in only once a top-level frame is known; after
    // Page.frameNavigated the document node stays empty until setDocument has run for the new
    // document.
    std::shared_lock lock(mutex_);
    Frame f;
    f.frameId = frameId_;
    if (!frameId_.empty()) {
        // The context is looked up by the top-level frame's ID, so a frame whose context was
        // destroyed or is not yet created leaves contextId unset.
        if (auto it = contexts_.find(frameId_); it != contexts_.end()) f.contextId = it->second;
        f.documentNodeId = documentNodeId_;
    }
    return f;
}

bool PageState::hasNode(std::int64_t nodeId) const {
    std::shared_lock lock(mutex_);
    // False once the node's record is gone, as after DOM.childNodeRemoved above it or
    // DOM.documentUpdated, which clears every record.
    return nodes_.contains(nodeId);
}

std::string PageState::url() const {
    std::shared_lock lock(mutex_);
    return url_;
}

std::optional<PageState::Response> PageState::documentResponse() const {
    std::shared_lock lock(mutex_);
    return response_;
}

// Raised by setFrame, setURL, setDocument and by each applied event that changes something; a
// reader compares two values to tell whether anything changed between them. Loading starts and
// stops do not raise it.
std::uint64_t PageState::version() const {
    std::shared_lock lock(mutex_);
    return version_;
}

PageState::Activity PageState::activity() const {
    std::shared_lock lock(mutex_);
    // The count leaves out push requests and those past kMaxOpenRequests, which apply never
    // records.
    return {loading_, requests_.size(), lastChange_};
}

PageState::LaterRequests PageState::requestsSince(
    std::chrono::steady_clock::time_point since) const {
    std::shared_lock lock(mutex_);
    LaterRequests later;
    // Each open request that started at or after `since` adds one, the bool counting as 0 or 1.
    for (const auto& [id, request] : requests_) later.open += request.started >= since;
    // Only the last kRecentlyEnded ended requests are remembered, so an older end that started
    // after `since` is no longer seen here.
    for (const auto& [started, end] : ended_)
        if (started >= since) later.lastEnd = std::max(later.lastEnd, end);
    return later;
}

void PageState::watchSubtree(std::int64_t nodeId) const {
    // Const, but it writes the watch fields under the exclusive lock. Only one subtree is watched
    // at a time: a new call replaces the old and starts its count again from zero.
    std::unique_lock lock(mutex_);
    watched_ = nodeId;
    watchedChanges_ = 0;
    // Whatever changed the node before the watch began came with an event of the page.
    watchedChange_ = lastChange_;
}

PageState::SubtreeChanges PageState::watchedSubtree() const {
    std::shared_lock lock(mutex_);
    // The first value is false both when nothing is watched (0) and when the watched node's record
    // has been removed.
    return {watched_ != 0 && nodes_.contains(watched_), watchedChanges_, watchedChange_};
}

// ---- Writer ----

namespace {

using records::addSubtree;
using records::DecodeError;
using records::eraseId;
using records::field;
using records::integer;
using records::Nodes;
using records::obj;
using records::removeSubtree;
using records::str;
using records::touchedNode;
using records::within;

// The Page events that the session knows; they change nothing or only what navigate looks at.
constexpr std::array kQuietPageEvents{
    "Page.domContentEventFired",
    "Page.loadEventFired",
    "Page.lifecycleEvent",
    "Page.frameAttached",
    "Page.frameDetached",
    "Page.frameSubtreeWillBeDetached",
    "Page.frameStartedLoading",
    "Page.frameStoppedLoading",
    "Page.frameStartedNavigating",
    "Page.frameRequestedNavigation",
    "Page.frameScheduledNavigation",
    "Page.frameClearedScheduledNavigation",
    "Page.documentOpened",
    "Page.frameResized",
    "Page.windowOpen",
    "Page.javascriptDialogOpening",
    "Page.javascriptDialogClosed",
    "Page.fileChooserOpened",
    "Page.downloadWillBegin",
    "Page.downloadProgress",
    "Page.interstitialShown",
    "Page.interstitialHidden",
    "Page.backForwardCacheNotUsed",
    "Page.screencastFrame",
    "Page.screencastVisibilityChanged",
    "Page.compilationCacheProduced",
    "Page.prerenderAttemptCompleted",
};

// DOM events that carry nothing the node records keep.
constexpr std::array kQuietNodeEvents{
    "DOM.characterDataModified",
    "DOM.childNodeCountUpdated",
    "DOM.inlineStyleInvalidated",
    "DOM.distributedNodesUpdated",
    "DOM.topLayerElementsUpdated",
    "DOM.scrollableFlagUpdated",
    "DOM.affectedByStartingStylesFlagUpdated",
};

// Requests that a page keeps open for the server's pushes: they never end while the page lives.
constexpr std::array kPushRequestTypes{"EventSource", "WebSocket"};
// Beyond this many open requests, new ones are not followed (a page that opens that many is
// busy anyway, and the count must not grow without bound).
constexpr std::size_t kMaxOpenRequests = 4096;
// How many ended requests are remembered with their start and end.
constexpr std::size_t kRecentlyEnded = 64;

template <class List>
bool listed(const List& list, std::string_view method) {
    // A linear search, comparing each listed C string with the method as a string_view.
    return std::find(list.begin(), list.end(), method) != list.end();
}

}  // namespace

// `changed` is called after each change that raises the version, always with the lock let go.
PageStateWriter::PageStateWriter(PageState& state, std::function<void()> changed)
    : s_(state), changed_(std::move(changed)) {}

std::string PageStateWriter::frameId() const {
    // Read under the shared lock; the fetch of the document takes it to name the frame it asks
    // for.
    std::shared_lock lock(s_.mutex_);
    return s_.frameId_;
}

void PageStateWriter::setFrame(std::string frameId) {
    {
        std::unique_lock lock(s_.mutex_);
        s_.frameId_ = std::move(frameId);
        // A new frame means the old document's root no longer applies.
        s_.documentNodeId_.reset();
        ++s_.version_;
    }
    // Called outside the lock, so the callback can itself read the state: locking the shared mutex
    // again on this thread while it is held would be undefined.
    changed_();
}

void PageStateWriter::setURL(std::string url) {
    {
        std::unique_lock lock(s_.mutex_);
        s_.url_ = std::move(url);
        ++s_.version_;
    }
    changed_();
}

MaybeError PageStateWriter::setDocument(const json::object& root) {
    // Decoded into a map of its own first, so a malformed reply returns an Error and leaves the
    // current records as they were.
    Nodes nodes;
    std::int64_t rootId = 0;
    try {
        rootId = integer(root, "nodeId");
        // Parent 0 marks the root: `within` stops its walk at 0.
        addSubtree(nodes, root, 0);
    } catch (const DecodeError& e) {
        return Error(e.text);
    }
    {
        std::unique_lock lock(s_.mutex_);
        // The old records are freed after the lock is let go: steps read on meanwhile.
        s_.nodes_.swap(nodes);
        s_.documentNodeId_ = rootId;
        ++s_.version_;
    }
    changed_();
    return {};
}

// Everything is applied under the exclusive lock. The field helpers throw DecodeError on a
// malformed event; it is caught below and returned as an Error, with no call to `changed`. Returns
// FetchDocument only for DOM.documentUpdated, and UnhandledPage or UnhandledNode for events not in
// the lists.
Result<PageStateWriter::Action> PageStateWriter::apply(std::string_view method,
                                                       const json::object& params) {
    Action action = Action::None;
    bool changed = false;
    try {
        std::unique_lock lock(s_.mutex_);
        auto& nodes = s_.nodes_;
        // A change below the watched node is told by the records as they were before the event
        // (a removal drops the path that tells it); a watched node that is gone counts as well.
        const bool watchedBefore = s_.watched_ != 0 && nodes.contains(s_.watched_);
        if (watchedBefore && method.starts_with("DOM.")) {
            const std::int64_t touched = touchedNode(method, params);
            // For example, with node 10 watched and an attribute changed on node 42 whose parent
            // is 17, whose parent is 10, the walk 42, 17, 10 reaches the watched node and the
            // change is counted.
            if (touched != 0 && within(nodes, touched, s_.watched_)) {
                ++s_.watchedChanges_;
                s_.watchedChange_ = std::chrono::steady_clock::now();
            }
        }
        auto node = [&nodes](std::int64_t id) -> NodeRecord* {
            auto it = nodes.find(id);
            return it == nodes.end() ? nullptr : &it->second;
        };

        // Keyed by frame: a later context for the same frame replaces the earlier one. A context
        // with no auxData or no frameId in it is not recorded.
        if (method == "Runtime.executionContextCreated") {
            const json::object& context = obj(params, "context");
            const std::int64_t id = integer(context, "id");
            const std::string uniqueId = str(context, "uniqueId", false);
            if (const json::value* aux = field(context, "auxData"); aux && !aux->is_null()) {
                std::string frame;
                try {
                    if (!aux->is_object()) throw DecodeError{"auxData is not an object"};
                    frame = str(aux->get_object(), "frameId", false);
                } catch (const DecodeError& e) {
                    // Returned from inside the lock's scope; the lock is let go as the function
                    // returns, and `changed` is not called.
                    return Error("could not decode executionContextCreated auxData " +
                                 text::quote(json::serialize(*aux)) + ": " + e.text);
                }
                if (!frame.empty()) {
                    s_.contexts_[frame] = id;
                    s_.contextUniqueIds_[frame] = uniqueId;
                    changed = true;
                }
            }
        } else if (method == "Runtime.executionContextDestroyed") {
            const json::value* idValue = field(params, "executionContextId");
            const std::string uniqueId = str(params, "executionContextUniqueId", false);
            // An entry goes when either its numeric ID or its unique ID matches, so one event may
            // remove several entries, and a missing ID field simply matches by the other.
            if (idValue && !idValue->is_int64())
                throw DecodeError{"field \"executionContextId\" is not an integer"};
            for (auto it = s_.contexts_.begin(); it != s_.contexts_.end();) {
                const bool byId = idValue && it->second == idValue->get_int64();
                const bool byUnique =
                    !uniqueId.empty() && s_.contextUniqueIds_[it->first] == uniqueId;
                if (byId || byUnique) {
                    s_.contextUniqueIds_.erase(it->first);
                    it = s_.contexts_.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
        } else if (method == "Runtime.executionContextsCleared") {
            // Every context is gone at once, as on a navigation that clears them all.
            s_.contexts_.clear();
            s_.contextUniqueIds_.clear();
            changed = true;
        } else if (method == "Page.frameNavigated") {
            const json::object& frame = obj(params, "frame");
            const std::string id = str(frame, "id");
            // Only the top-level frame, the one with no parent, changes the state; child frames'
            // navigations are passed over. The fragment is appended to the URL as the browser
            // reports it separately.
            if (str(frame, "parentId", false).empty()) {
                s_.frameId_ = id;
                s_.url_ = str(frame, "url", false) + str(frame, "urlFragment", false);
                s_.response_.reset();
                // The answer recorded for this navigation's loader becomes the document's
                // response; the answers for other loaders are dropped with it.
                auto answer = s_.pendingResponses_.find(str(frame, "loaderId", false));
                if (answer != s_.pendingResponses_.end()) s_.response_ = std::move(answer->second);
                s_.pendingResponses_.clear();
                s_.documentNodeId_.reset();  // known again once the new document is fetched
                // The old document's requests end with it, whether or not their ends are told.
                const std::string loader = str(frame, "loaderId", false);
                // A request whose loader differs from the new one is dropped, including one
                // recorded with no loader when the new loader is not empty.
                std::erase_if(s_.requests_,
                              [&](const auto& r) { return r.second.loaderId != loader; });
                changed = true;
            }
        } else if (method == "Page.navigatedWithinDocument") {
            // A fragment or history change of the top-level frame changes its address only.
            const std::string frame = str(params, "frameId", false);
            if (!frame.empty() && frame == s_.frameId_) {
                s_.url_ = str(params, "url", false);
                changed = true;
            }
        } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
            const std::string frame = str(params, "frameId", false);
            // Before any top-level frame is known, any frame's start or stop sets the loading
            // flag.
            if (s_.frameId_.empty() || frame == s_.frameId_)
                s_.loading_ = method == "Page.frameStartedLoading";
        } else if (method == "Page.loadEventFired") {
            // No frame check here: this event is taken as the top-level document's.
            s_.loading_ = false;  // the top-level document's load event
        } else if (method.starts_with("Page.")) {
            // An unlisted Page event changes nothing; the caller reports it as a background error.
            if (!listed(kQuietPageEvents, method)) action = Action::UnhandledPage;
        } else if (method == "DOM.documentUpdated") {
            // The records are emptied at once; the FetchDocument action makes the caller ask for
            // the new document, whose reply comes back through setDocument.
            s_.nodes_.clear();
            s_.documentNodeId_.reset();
            changed = true;
            action = Action::FetchDocument;
        } else if (method == "DOM.setChildNodes") {
            const std::int64_t parentId = integer(params, "parentId");
            const json::value* list = field(params, "nodes");
            // The list is checked before the parent is looked up, so a malformed event is an error
            // even for an unknown parent.
            if (!list || !list->is_array()) throw DecodeError{"field \"nodes\" is not an array"};
            if (NodeRecord* parent = node(parentId)) {
                // The parent's old children and all below them are removed before the reported
                // ones are added, so the list is replaced, not merged.
                std::vector<std::int64_t> old = std::move(parent->children);
                parent->children.clear();
                for (std::int64_t id : old) removeSubtree(nodes, id);
                std::vector<std::int64_t> ids;
                for (const auto& c : list->get_array()) {
                    if (!c.is_object()) throw DecodeError{"field \"nodes\" holds a non-object"};
                    addSubtree(nodes, c.get_object(), parentId);
                    ids.push_back(integer(c.get_object(), "nodeId"));
                }
                node(parentId)->children = std::move(ids);
                changed = true;
            }
        } else if (method == "DOM.childNodeInserted") {
            const std::int64_t parentId = integer(params, "parentNodeId");
            // A previous ID of 0 puts the node first. Otherwise it goes just after that sibling:
            // with children [5, 7] and previous 5, the list becomes [5, id, 7]. A previous sibling
            // that is not found puts it at the end.
            const std::int64_t previousId = integer(params, "previousNodeId");
            const json::object& n = obj(params, "node");
            const std::int64_t id = integer(n, "nodeId");
            if (node(parentId)) {
                // A node moved within the page arrives again with its ID: its old records and its
                // old place among this parent's children are dropped before it is added.
                removeSubtree(nodes, id);
                addSubtree(nodes, n, parentId);
                auto& children = node(parentId)->children;
                eraseId(children, id);
                auto at = children.begin();
                if (previousId != 0) {
                    at = std::find(children.begin(), children.end(), previousId);
                    if (at != children.end()) ++at;
                }
                children.insert(at, id);
                changed = true;
            }
        } else if (method == "DOM.childNodeRemoved") {
            const std::int64_t parentId = integer(params, "parentNodeId");
            const std::int64_t id = integer(params, "nodeId");
            if (NodeRecord* parent = node(parentId)) {
                // An unknown parent leaves the records untouched, even if the node's own record
                // exists.
                eraseId(parent->children, id);
                removeSubtree(nodes, id);
                changed = true;
            }
        } else if (method == "DOM.attributeModified") {
            const std::int64_t id = integer(params, "nodeId");
            std::string name = str(params, "name");
            std::string value = str(params, "value");
            if (NodeRecord* r = node(id)) {
                // A known attribute's value is replaced in its place, keeping the attributes'
                // order; a new one is appended.
                auto it = std::find_if(r->attributes.begin(), r->attributes.end(),
                                       [&](const auto& a) { return a.first == name; });
                if (it != r->attributes.end())
                    it->second = std::move(value);
                else
                    r->attributes.emplace_back(std::move(name), std::move(value));
                changed = true;
            }
        } else if (method == "DOM.attributeRemoved") {
            const std::int64_t id = integer(params, "nodeId");
            const std::string name = str(params, "name");
            if (NodeRecord* r = node(id)) {
                std::erase_if(r->attributes, [&](const auto& a) { return a.first == name; });
                changed = true;
            }
        } else if (method == "DOM.shadowRootPushed" || method == "DOM.pseudoElementAdded") {
            // Shadow roots and pseudo-elements go to the host's other list, not its children, and
            // a repeated one moves to the end of that list.
            const bool shadow = method == "DOM.shadowRootPushed";
            const std::int64_t hostId = integer(params, shadow ? "hostId" : "parentId");
            const json::object& n = obj(params, shadow ? "root" : "pseudoElement");
            if (NodeRecord* host = node(hostId)) {
                const std::int64_t id = integer(n, "nodeId");
                eraseId(host->others, id);
                host->others.push_back(id);
                removeSubtree(nodes, id);
                addSubtree(nodes, n, hostId);
                changed = true;
            }
        } else if (method == "DOM.shadowRootPopped" || method == "DOM.pseudoElementRemoved") {
            const bool shadow = method == "DOM.shadowRootPopped";
            const std::int64_t hostId = integer(params, shadow ? "hostId" : "parentId");
            const std::int64_t id = integer(params, shadow ? "rootId" : "pseudoElementId");
            // As with insertion, nothing is removed when the host has no record.
            if (NodeRecord* host = node(hostId)) {
                eraseId(host->others, id);
                removeSubtree(nodes, id);
                changed = true;
            }
        } else if (method.starts_with("DOM.")) {
            // Quiet DOM events leave the records as they are but still count as a sign of life
            // below.
            if (!listed(kQuietNodeEvents, method)) action = Action::UnhandledNode;
        } else if (method == "Network.requestWillBeSent") {
            // A redirect keeps its request id: the request stays open.
            const std::string request = str(params, "requestId", false);
            // Requests with no ID, push requests and any past kMaxOpenRequests are not followed.
            // emplace leaves an existing entry alone, so a redirect keeps its first start time and
            // loader.
            if (!request.empty() && !listed(kPushRequestTypes, str(params, "type", false)) &&
                s_.requests_.size() < kMaxOpenRequests)
                s_.requests_.emplace(request,
                                     PageState::OpenRequest{str(params, "loaderId", false),
                                                            std::chrono::steady_clock::now()});
        } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed" ||
                   method == "Network.requestServedFromCache") {
            // An answer from the page's memory cache is whole at once.
            if (auto it = s_.requests_.find(str(params, "requestId", false));
                it != s_.requests_.end()) {
                // The oldest remembered end is dropped once there are more than kRecentlyEnded. A
                // request that was never followed leaves no trace here.
                s_.ended_.emplace_back(it->second.started, std::chrono::steady_clock::now());
                if (s_.ended_.size() > kRecentlyEnded) s_.ended_.pop_front();
                s_.requests_.erase(it);
            }
        } else if (method == "Network.responseReceived") {
            // Only a document's answer is kept, until its navigation commits.
            // Anything that is not plainly such an answer is passed over: it only decides how
            // soon an error page is recognized.
            const json::value* response = field(params, "response");
            // A response that is not an object, or has no status, yields no status and so no
            // answer is kept.
            const json::value* status = response && response->is_object()
                                            ? field(response->get_object(), "status")
                                            : nullptr;
            const std::string loader = str(params, "loaderId", false);
            // At most 64 answers wait for their navigation. The status is read as a number and
            // cast, so 404.0 gives 404.
            if (str(params, "type", false) == "Document" && status && status->is_number() &&
                !loader.empty() && s_.pendingResponses_.size() < 64) {
                s_.pendingResponses_[loader] = {
                    static_cast<std::int64_t>(status->to_number<double>()),
                    str(response->get_object(), "statusText", false)};
            }
        }
        // Checked after the event: a watched node removed by it, as by DOM.documentUpdated, counts
        // as one more change.
        if (watchedBefore && !nodes.contains(s_.watched_)) {
            ++s_.watchedChanges_;
            s_.watchedChange_ = std::chrono::steady_clock::now();
        }
        // Only events that set `changed` raise the version; quiet, loading and network events do
        // not.
        if (changed) ++s_.version_;
        // Any event of the page, of its nodes or of its requests is a sign of life, also one
        // that changes nothing the records keep.
        s_.lastChange_ = std::chrono::steady_clock::now();
    } catch (const DecodeError& e) {
        return Error("could not unmarshal event: " + std::string(method) + ": " + e.text);
    }
    // Called after the lock is let go, as in the setters above, and only when the version was
    // raised.
    if (changed) changed_();
    return action;
}

}  // namespace zelkora::session
