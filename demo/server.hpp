// The demo shop's HTTP server: one listener, one session per connection, keep-alive, all on one
// thread. Modelled on Beast's asynchronous HTTP server example.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "site.hpp"

namespace zelkora::demo {

class Server {
  public:
    Server(boost::asio::io_context& io, Site& site)
        : io_(io), site_(site), acceptor_(io), retry_(io) {}

    // Binds and listens; port 0 takes any free port. The server accepts once run() starts.
    MaybeError listen(const std::string& address, std::uint16_t port);
    std::uint16_t port() const { return port_; }

    // Starts accepting connections on the io_context.
    void run();
    // Stops accepting. Open connections end when the io_context stops.
    void stop();

  private:
    void accept();

    boost::asio::io_context& io_;
    Site& site_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::uint16_t port_ = 0;
};

}  // namespace zelkora::demo
