/*
 * Connects to a host by trying every address it resolves to at once, and bounds such blocking work
 * with a deadline. Dial shares one State with every handler it starts, so the handlers keep it
 * alive after the Dial is gone. The look-up's handler hands the addresses to connectAll, each
 * connect ends in onConnect, and finish passes the result to the caller at most once. runUntil
 * runs the context to the deadline, then cancels and drains what is left.
 */
#include "session/dial.hpp"

#include <boost/asio/error.hpp>
#include <vector>

namespace zelkora::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool runUntil(asio::io_context& io, std::chrono::steady_clock::time_point deadline,
              const std::function<void()>& stop) {
    // A context that ran out of work earlier stays stopped, and run_until would then return at
    // once.
    io.restart();
    io.run_until(deadline);
    // The context stops by itself once it has run out of work; otherwise the deadline came first.
    if (io.stopped()) return true;
    stop();
    // The handlers of the cancelled work still run, with operation_aborted; running them here
    // keeps any of them from running after the caller's locals are gone.
    io.restart();
    io.run();
    return false;
}

struct Dial::State : std::enable_shared_from_this<State> {
    struct Attempt {
        explicit Attempt(asio::io_context& io) : socket(io) {}
        Socket socket;
        error_code failure;
        bool pending = true;
    };

    explicit State(asio::io_context& io) : io(io), resolver(io) {}

    asio::io_context& io;
    tcp::resolver resolver;
    std::vector<std::unique_ptr<Attempt>> attempts;  // in the endpoints' order
    std::size_t pending = 0;
    bool cancelled = false;
    Done done;  // empty once called

    void finish(error_code ec, Socket socket) {
        if (!done) return;
        // Done is cleared before the call, so a later finish from another attempt is dropped.
        Done call = std::move(done);
        done = nullptr;
        call(ec, std::move(socket));
    }

    void connectAll(const std::vector<tcp::endpoint>& endpoints) {
        // A cancel that came while the look-up was ending gives operation_aborted instead of
        // starting connects.
        if (cancelled) return finish(asio::error::operation_aborted, Socket(io));
        if (endpoints.empty()) return finish(asio::error::not_found, Socket(io));
        for (const tcp::endpoint& endpoint : endpoints) {
            // Each Attempt sits behind a unique_ptr so that the reference its handler holds stays
            // valid while the vector grows.
            Attempt& attempt = *attempts.emplace_back(std::make_unique<Attempt>(io));
            ++pending;
            attempt.socket.async_connect(endpoint,
                                         [self = shared_from_this(), &attempt](error_code ec) {
                                             self->onConnect(attempt, ec);
                                         });
        }
    }

    void onConnect(Attempt& attempt, error_code ec) {
        attempt.pending = false;
        --pending;
        if (!ec && done) {
            closePending();
            return finish({}, std::move(attempt.socket));
        }
        error_code ignored;
        if (!ec) attempt.socket.close(ignored);  // accepted after another one won
        attempt.failure = ec;
        // The failure reported is that of the last endpoint in the look-up's order, not the last
        // one to fail: if B fails before A in [A, B], B's error is given.
        if (pending == 0) finish(attempts.back()->failure, Socket(io));
    }

    void closePending() {
        error_code ignored;
        for (auto& attempt : attempts)
            if (attempt->pending) attempt->socket.close(ignored);
    }
};

Dial::Dial(asio::io_context& io) : state_(std::make_shared<State>(io)) {}

Dial::~Dial() {
    cancel();
}

void Dial::start(const std::string& host, const std::string& port, Done done) {
    state_->done = std::move(done);
    state_->resolver.async_resolve(
        host, port,
        [self = state_](error_code ec, tcp::resolver::results_type endpoints) {
            // A look-up that was under way when it was cancelled still ends with its addresses.
            if (ec) return self->finish(ec, Socket(self->io));
            std::vector<tcp::endpoint> addresses;
            for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
            self->connectAll(addresses);
        });
}

void Dial::start(std::vector<tcp::endpoint> endpoints, Done done) {
    state_->done = std::move(done);
    state_->connectAll(endpoints);
}

void Dial::cancel() {
    state_->cancelled = true;
    state_->resolver.cancel();
    state_->closePending();
}

}  // namespace zelkora::session
