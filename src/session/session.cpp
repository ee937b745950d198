// The session's public face: the commands to the tab and to the browser, the listeners, the waits
// on the session, and the releases, over the parts in tab_attach.cpp and page_follow.cpp.
#include "session/session.hpp"

#include <boost/json.hpp>

#include "session/session_impl.hpp"

namespace zelkora::session {

namespace json = boost::json;

// ---- Commands ----

Result<Session::Impl::Route> Session::Impl::route(std::string_view method, bool toTab) {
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

Result<json::object> Session::Impl::command(std::string_view method, const json::object& params,
                                            bool toTab) {
    auto r = route(method, toTab);
    if (!r) return r.error();
    return r->conn->call(method, params, r->sessionID, options.commandTimeout);
}

MaybeError Session::Impl::post(std::string_view method, const json::object& params) {
    auto r = route(method, true);
    if (!r) return r.error();
    return r->conn->post(method, params, r->sessionID);
}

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

std::optional<std::string> Session::lostReason() const {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->goneReason.empty()) return impl_->goneReason;
        c = impl_->conn;
    }
    if (!c) return std::nullopt;
    return c->lossCause();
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
    impl_->interrupted = true;
    impl_->waits->end();
}

void Session::releaseConnection() {
    impl_->releaseConnection();
}

}  // namespace zelkora::session
