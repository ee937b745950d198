// The connect that tries every address of a host side by side, against real sockets on ::1 and
// 127.0.0.1; and the deadline runner that bounds it. Portable: the Windows unit tests run it too.
#include "session/dial.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/full_listener.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

tcp::endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// A port of `address` where nothing listens.
std::uint16_t closedPort(asio::io_context& io, const char* address) {
    tcp::acceptor acceptor(io, at(address, 0));
    return acceptor.local_endpoint().port();
}

struct Dialled {
    bool inTime = false;
    bool doneCalled = false;
    error_code failure;
    std::optional<tcp::endpoint> peer;  // of the connection that won
};

Dialled dialOnce(const std::vector<tcp::endpoint>& endpoints, std::chrono::milliseconds limit) {
    asio::io_context io;
    Dialled d;
    tcp::socket won(io);
    Dial dial(io);
    dial.start(endpoints, [&](error_code ec, tcp::socket socket) {
        d.doneCalled = true;
        d.failure = ec;
        if (!ec) {
            d.peer = socket.remote_endpoint();
            won = std::move(socket);
        }
    });
    d.inTime = runUntil(io, Clock::now() + limit, [&] { dial.cancel(); });
    return d;
}

// ::1 gets no answer on the port where 127.0.0.1 listens (or where it refuses): the machine on
// which "localhost" is ::1 first and the browser listens on 127.0.0.1 alone.
class DialLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 20 && !open4_; ++i) {
            silent6_.emplace("::1", 0);
            if (!silent6_->ready()) GTEST_SKIP() << "no IPv6 loopback ([::1]) to listen on here";
            error_code ec;
            open4_.emplace(io_);
            open4_->open(tcp::v4());
            open4_->bind(at("127.0.0.1", silent6_->port()), ec);
            if (!ec) open4_->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) open4_.reset();  // that port is taken on 127.0.0.1: another one
        }
        ASSERT_TRUE(open4_) << "no port free on both ::1 and 127.0.0.1";
    }

    std::uint16_t port() const { return silent6_->port(); }

    asio::io_context io_;
    std::optional<testing::FullListener> silent6_;
    std::optional<tcp::acceptor> open4_;
};

TEST_F(DialLoopback, EveryAddressGetsItsChanceWithinTheLimit) {
    const auto refused4 = at("127.0.0.1", closedPort(io_, "127.0.0.1"));
    const auto refused6 = at("::1", closedPort(io_, "::1"));
    const auto silent6 = at("::1", port());
    const auto open4 = at("127.0.0.1", port());
    const struct {
        const char* name;
        std::vector<tcp::endpoint> endpoints;
        bool inTime;                 // false: the limit ran out with an address unanswered
        error_code failure;          // when in time
        std::optional<tcp::endpoint> peer;  // the winner, when one was accepted
    } cases[] = {
        {"::1 first gets no answer: 127.0.0.1 wins", {silent6, open4}, true, {}, open4},
        {"127.0.0.1 first", {open4, silent6}, true, {}, open4},
        {"one refused, one accepting", {refused6, open4}, true, {}, open4},
        {"all refused: the last one's failure", {refused6, refused4}, true,
         asio::error::connection_refused, std::nullopt},
        {"refused and unanswered: the limit runs out", {refused4, silent6}, false,
         asio::error::operation_aborted, std::nullopt},
        {"no address at all", {}, true, asio::error::not_found, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = dialOnce(c.endpoints, 1500ms);
        EXPECT_TRUE(d.doneCalled) << "the outcome came after the runner returned";
        EXPECT_EQ(d.inTime, c.inTime);
        EXPECT_EQ(d.failure, c.failure) << d.failure.message();
        EXPECT_EQ(d.peer, c.peer);
    }
}

// Both addresses accept: one connection is handed on, the other one is closed at once, not left
// open beside it.
TEST_F(DialLoopback, TheConnectionThatLosesIsClosed) {
    tcp::acceptor open6(io_, at("::1", 0));
    asio::io_context io;
    std::optional<tcp::socket> won;
    Dial dial(io);
    dial.start({at("::1", open6.local_endpoint().port()), at("127.0.0.1", port())},
               [&](error_code ec, tcp::socket socket) {
                   if (!ec) won.emplace(std::move(socket));
               });
    ASSERT_TRUE(runUntil(io, Clock::now() + 2s, [&] { dial.cancel(); }));
    ASSERT_TRUE(won && won->is_open());
    const tcp::endpoint winner = won->local_endpoint();

    // What each listener took: the winner's connection, and at most one that the dial closed
    // (its connect was accepted after the other one's; the end of the stream is all it gives).
    int winners = 0, closed = 0;
    for (tcp::acceptor* acceptor : {&open6, &*open4_}) {
        acceptor->non_blocking(true);
        for (;;) {
            error_code ec;
            tcp::socket taken = acceptor->accept(ec);
            if (ec) break;
            const tcp::endpoint peer = taken.remote_endpoint(ec);
            if (!ec && peer == winner) {
                ++winners;
                continue;
            }
            char byte;
            taken.non_blocking(false);
            asio::read(taken, asio::buffer(&byte, 1), ec);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset)
                << ec.message();
            ++closed;
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_LE(closed, 1);
}

// A name is resolved first, and every address it gives is tried.
TEST_F(DialLoopback, AHostNameIsResolvedAndConnected) {
    asio::io_context io;
    std::optional<tcp::endpoint> peer;
    error_code failure = asio::error::would_block;
    Dial dial(io);
    dial.start("127.0.0.1", std::to_string(port()), [&](error_code ec, tcp::socket socket) {
        failure = ec;
        if (!ec) peer = socket.remote_endpoint();
    });
    EXPECT_TRUE(runUntil(io, Clock::now() + 5s, [&] { dial.cancel(); }));
    EXPECT_FALSE(failure) << failure.message();
    EXPECT_EQ(peer, at("127.0.0.1", port()));
}

}  // namespace
}  // namespace zelkora::session
