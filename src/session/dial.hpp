// How the blocking I/O helpers (the endpoint probe and the port wait, the HTTP GET, the WebSocket
// open) connect and keep to their time limits: a TCP connect to a host name that tries every
// address the name resolves to side by side, and the one deadline runner that bounds their work.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelkora::session {

// Runs the work started on `io` until it is all done or `deadline` passes. When the deadline comes
// first, `stop` is called to cancel what is still pending, and the work's handlers then run to
// their end before this returns, so that nothing of it outlives the call. Gives true when the
// work was done in time.
bool runUntil(boost::asio::io_context& io, std::chrono::steady_clock::time_point deadline,
              const std::function<void()>& stop);

// One TCP connection to a host: a name such as "localhost" may stand for several addresses (::1
// and 127.0.0.1), and a connect to one of them may get no answer for a long time while another
// accepts at once. So every address is tried at the same time; the first connection accepted
// wins and the other attempts are closed. The caller bounds it in time (runUntil and cancel()).
class Dial {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    // Called once, on `io`: no error and the connected socket, or the failure and a closed socket.
    using Done = std::function<void(boost::system::error_code, Socket)>;

    explicit Dial(boost::asio::io_context& io);
    ~Dial();
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    // Resolves `host` and `port` (a failed look-up is the failure), then connects as below.
    void start(const std::string& host, const std::string& port, Done done);
    // Connects to every one of `endpoints` at once. When none is accepted, the failure is that of
    // the last endpoint in their order (the look-up's order, as a connect that tries them one
    // after another reports it); with no endpoint at all, asio's not_found.
    void start(std::vector<boost::asio::ip::tcp::endpoint> endpoints, Done done);

    // Stops the look-up and every attempt still pending; `done`, unless it has been called, then
    // gets operation_aborted.
    void cancel();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelkora::session
