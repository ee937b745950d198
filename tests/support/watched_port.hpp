// A TCP port on 127.0.0.1 that listens and never answers: it tells whether anything connected,
// as a debugging port that must not be tried.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zelkora::testing {

class WatchedPort {
  public:
    WatchedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen";
        port_ = ntohs(addr.sin_port);
    }
    ~WatchedPort() { ::close(fd_); }
    WatchedPort(const WatchedPort&) = delete;
    WatchedPort& operator=(const WatchedPort&) = delete;

    std::uint16_t port() const { return port_; }
    // True when a connection is waiting to be accepted (it is taken off the queue).
    bool contacted() const {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zelkora::testing
