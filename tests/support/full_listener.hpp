// A TCP listener whose accept queue is full, so that a connect to it gets no answer at all: as a
// browser too busy to take connections, or as Windows answers a loopback port where nothing
// listens (only after about 2 s). Header-only and portable: the Windows unit tests use it too.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/dial.hpp"

namespace zelkora::testing {

class FullListener {
  public:
    // Listens on `address` (such as "::1") and `port` (0: one the system picks) and fills the
    // queue with connections that nobody accepts, until a connect gets no answer.
    FullListener(const std::string& address, std::uint16_t port) : acceptor_(io_) {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        const asio::ip::tcp::endpoint at(asio::ip::make_address(address, ec), port);
        if (ec) return;
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(0, ec);
        if (ec) return;
        const asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(ec);
        if (ec) return;
        for (int i = 0; i < 64 && !full_; ++i) {
            session::Dial dial(io_);
            auto held = std::make_unique<asio::ip::tcp::socket>(io_);
            dial.start({bound}, [&](boost::system::error_code, asio::ip::tcp::socket socket) {
                *held = std::move(socket);
            });
            full_ = !session::runUntil(io_, std::chrono::steady_clock::now() +
                                                std::chrono::milliseconds(200),
                                       [&] { dial.cancel(); });
            if (held->is_open()) held_.push_back(std::move(held));
        }
    }

    // False when the address could not be bound or its queue never filled.
    bool ready() const { return full_; }
    std::uint16_t port() const {
        boost::system::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held_;
    bool full_ = false;
};

}  // namespace zelkora::testing
