// A plain HTTP GET with one time limit over connect, request and the whole reply.
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace zelkora::session {

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// GET http://<host>:<port><target>. The host name is sent unchanged in the Host header and
// resolved by the system; every resolved address is tried at the same time, and the first
// connection accepted carries the request, all within the limit.
Result<HttpReply> httpGet(const std::string& host, const std::string& port,
                          const std::string& target, std::chrono::milliseconds timeout);

}  // namespace zelkora::session
