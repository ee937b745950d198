// The endpoint probe and the port wait against real sockets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "app/browser.hpp"
#include "support/e2e.hpp"

namespace zelkora::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

TEST(Probe, TrueWhenAnythingListensFalseOtherwise) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    config::Settings s;
    s.debugPort = acceptor.local_endpoint().port();
    EXPECT_TRUE(isChromeRunning(s));  // not a browser, still true
    acceptor.close();
    EXPECT_FALSE(isChromeRunning(s));
}

// A port whose listener takes no more connections (its queue is full, as with a browser too busy
// to take them) gives a connect no answer at all: the probe asks again rather than take it for a
// port where nothing listens, and a browser would be started beside the one that is there.
TEST(Probe, AConnectWithoutAnyAnswerIsTriedAgain) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen(0);
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Connections that nobody accepts fill the queue, until a connect gets no answer.
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        auto err = connectOnce(address, 200ms);
        full = err && err->isTimeout();
    }
    ASSERT_TRUE(full) << "the listener's queue never filled";

    config::Settings s;
    s.debugPort = acceptor.local_endpoint().port();
    auto probed = std::async(std::launch::async, [&] { return isChromeRunning(s); });
    // The browser takes its connections again after the first attempt.
    std::this_thread::sleep_for(700ms);
    acceptor.non_blocking(true);
    for (boost::system::error_code ec; !ec;) acceptor.accept(ec);
    EXPECT_TRUE(probed.get());
}

TEST(PortWait, OpenPortAnswersAtOnce) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto start = Clock::now();
    EXPECT_FALSE(waitForPort("localhost:" + std::to_string(acceptor.local_endpoint().port()), 10s));
    EXPECT_LT(Clock::now() - start, 190ms);  // no pause before or after the first attempt
}

TEST(PortWait, ZeroTimeoutStillMakesOneAttempt) {
    const auto port = testing::freePort();
    const auto start = Clock::now();
    auto err = waitForPort("localhost:" + std::to_string(port), 0ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(),
              "dial tcp localhost:" + std::to_string(port) + ": Connection refused");
    EXPECT_LT(Clock::now() - start, 190ms);
}

TEST(PortWait, RetriesEvery200msUntilTheDeadline) {
    const auto port = testing::freePort();
    const auto start = Clock::now();
    ASSERT_TRUE(waitForPort("localhost:" + std::to_string(port), 1s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + 200ms + 500ms + 300ms);  // at most one more pause and attempt, plus slack
}

}  // namespace
}  // namespace zelkora::app
