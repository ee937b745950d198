// The session's settings: where the browser's debugging endpoint is, and the limits of its waits.
#pragma once

#include <chrono>
#include <string>

namespace zelkora::session {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string endpoint = "http://localhost:9222";       // the debugging endpoint
    std::chrono::milliseconds versionTimeout{20'000};     // /json/version request and reply
    std::chrono::milliseconds dialTimeout{10'000};        // WebSocket connect and handshake
    std::chrono::milliseconds closeTimeout{1'000};        // detach + close of the tab at release
    std::chrono::milliseconds commandTimeout{30'000};     // one command's reply
    std::chrono::milliseconds navigationTimeout{60'000};  // one navigate step
    std::chrono::milliseconds elementTimeout{30'000};     // one element step's wait
};

}  // namespace zelkora::session
