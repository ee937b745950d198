// A logging proxy in front of a browser's debugging endpoint, to record what a client sends. HTTP
// requests are passed on (the WebSocket addresses in the replies pointed at the proxy); each
// WebSocket is relayed frame by frame in both directions, and every frame is logged with its
// direction and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelkora::bench {

struct Frame {
    bool fromClient = false;
    std::chrono::steady_clock::time_point at;
    std::string text;
};

class WireProxy {
  public:
    // Listens on 127.0.0.1 at a free port; the browser's endpoint is 127.0.0.1:`browserPort`.
    explicit WireProxy(std::uint16_t browserPort);
    ~WireProxy();
    WireProxy(const WireProxy&) = delete;
    WireProxy& operator=(const WireProxy&) = delete;

    std::uint16_t port() const;
    // Every frame so far, both directions, in the order the proxy relayed them.
    std::vector<Frame> frames() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelkora::bench
