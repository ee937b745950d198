/*
 * Builds the session lazily from the target id and options as they stand then, and reports an
 * opening error as an assertion failure.
 */
#include "support/peer_session.hpp"

#include <utility>

namespace zelkora::testing {

PeerSession::PeerSession(std::string target)
    : targetId(std::move(target)), options(peer.sessionOptions()) {}

session::Session& PeerSession::made() {
    // Later changes to targetId or options do not reach a session already made.
    if (!session) session = session::Session::make(targetId, options);
    return *session;
}

::testing::AssertionResult PeerSession::open() {
    if (auto err = made().open())
        return ::testing::AssertionFailure() << "the session did not open: " << err->message();
    return ::testing::AssertionSuccess();
}

}  // namespace zelkora::testing
