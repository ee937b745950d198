// The session's public face: the commands to the tab and to the browser, the listeners, the waits
// on the session, and the releases, over the parts in tab_attach.cpp and page_follow.cpp.
#include "session/session.hpp"

#include <boost/json.hpp>

#include "session/session_impl.hpp"

namespace zelkora::session {

namespace json = boost::json;

// ---- The end and the waits ----

bool Session::Impl::end(EndReason reason, std::string lost) {
    // The connection is copied out under the lock so that its awaited calls can be cancelled after
    // the lock is let go.
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(mutex);
        // Only the first end counts: a later reason replaces neither the reason nor the lost text,
        // and false tells the caller the session had already ended.
        if (endReason) return false;
        endReason = reason;
        lostText = std::move(lost);
        held.clear();
        c = conn;
    }
    // Every wait sees the end reason set and returns Ended instead of sleeping until its deadline.
    changed.notify_all();
    // Outside the session's lock: a handler that runs meanwhile may look at the session.
    registry->clear();
    // Commands still awaiting their replies fail here, since no reply will be delivered after the
    // end.
    if (c) c->cancelCalls();
    return true;
}

bool Session::Impl::ended() const {
    std::lock_guard lock(mutex);
    return endReason.has_value();
}

void Session::Impl::wake() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
}

void Session::Impl::pageChanged() {
    {
        std::lock_guard lock(mutex);
        // Page changes wake waiters only while some wait watches the page; otherwise every event
        // of the tab would wake the waits on wakes alone.
        if (pageWatchers == 0) return;
    }
    changed.notify_all();
}

// ---- Commands ----

Result<json::object> Session::Impl::command(std::string_view method, const json::object& params,
                                            bool toTab) {
    const auto limit = options.commandTimeout;
    // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
    // against the command's limit.
    const auto deadline = Clock::now() + limit;
    std::shared_ptr<Connection> c;
    std::int64_t id;
    {
        // Sent under the session's lock, so that the end, which cancels what is awaited, cannot
        // come between its check and the sending.
        std::lock_guard lock(mutex);
        if (endReason) return Error::canceled();
        // A browser command needs only the connection; a command to the tab also needs the session
        // id given at attach.
        if (!conn || (toTab && sessionID.empty()))
            return Error("unable to execute " + std::string(method) + ": the session is not open");
        c = conn;
        auto sent = c->send(method, params, toTab ? std::string_view(sessionID) : "");
        if (!sent) return sent.error();
        id = *sent;
    }
    // The reply is awaited outside the lock, so events, other commands and the end go on
    // meanwhile.
    return c->await(id, method, deadline, limit);
}

MaybeError Session::Impl::post(std::string_view method, const json::object& params) {
    std::lock_guard lock(mutex);
    if (endReason) return Error::canceled();
    if (!conn || sessionID.empty())
        return Error("unable to execute " + std::string(method) + ": the session is not open");
    // Nothing waits for a reply here, so the whole post can stay under the lock.
    return conn->post(method, params, sessionID);
}

// ---- Listener ----

Session::Listener::Listener(std::weak_ptr<void> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

Session::Listener::Listener(Listener&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

Session::Listener& Session::Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // The registration this listener held before is removed first, so its handler does not
        // stay registered.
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
    // The registry is held only weakly, so cancelling after the session is gone does nothing; the
    // cast back relies on listen() having stored the Registry.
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
    // The release detaches and closes the tab over the connection, so it comes before the
    // connection is stopped.
    impl_->release();
    if (auto c = impl_->connection()) c->stop();
}

MaybeError Session::open() {
    std::lock_guard lock(impl_->openMutex);
    // The outcome, success or error, is stored on the first call and returned to every later
    // caller, so a failed open is not tried again.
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
    // The condition never holds, so only the deadline or the end stops the wait, and reaching the
    // deadline is no error.
    if (impl_->waitUntil(deadline, Impl::Watch::Wakes, [] { return false; }) == WaitResult::Ended)
        return Error::canceled();
    return {};
}

MaybeError Session::waitPageChange(std::uint64_t seen, Clock::time_point deadline) {
    const PageState& page = impl_->page;
    if (impl_->waitUntil(deadline, Impl::Watch::Page, [&] { return page.version() > seen; }) ==
        WaitResult::Ended)
        return Error::canceled();
    return {};
}

MaybeError Session::catchUp(Clock::time_point deadline) {
    if (impl_->catchUp(deadline) == WaitResult::Ended) return Error::canceled();
    return {};
}

Session::WaitResult Session::waitFor(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    return impl_->waitUntil(deadline, Impl::Watch::Wakes, done);
}

void Session::wake() {
    impl_->wake();
}

bool Session::ended() const {
    return impl_->ended();
}

std::optional<std::string> Session::lostReason() const {
    std::lock_guard lock(impl_->mutex);
    const auto reason = impl_->endReason;
    // An interrupt or a release is the session's own end and gives none, as does a session that
    // has not ended.
    if (reason != EndReason::TabGone && reason != EndReason::ConnectionLost) return std::nullopt;
    return impl_->lostText;
}

void Session::observeDialogs(DialogObserver observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->dialogObserver = std::move(observer);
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
    // Only the end: nothing is sent, and the tab is left for the release.
    impl_->end(EndReason::Interrupted);
}

void Session::releaseConnection() {
    impl_->releaseConnection();
}

}  // namespace zelkora::session
