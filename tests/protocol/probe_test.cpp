// The endpoint probe and the port wait against real sockets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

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
    EXPECT_EQ(err->message(), "dial tcp localhost:" + std::to_string(port) + ": Connection refused");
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
