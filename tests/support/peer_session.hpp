// A scripted DevTools peer and a session on it: the set-up that most protocol tests share.
//
//   PeerSession s;                        // the peer, playing simpleBrowser; a session for PAGE-1
//   s.peer.on("DOM.querySelector", ...);  // scripts the peer before the session opens
//   s.options.commandTimeout = 300ms;     // changes the peer's session options
//   ASSERT_TRUE(s.open());                // makes the session and opens it
//   s->execute("DOM.getDocument");        // the session, through * and ->
//
// The session is made on its first use (open(), *, ->, made()) from `targetId` and `options` as
// they are then; making it sends nothing, so a test can also register observers before it opens, or
// let the step runner open it. That first use belongs to the test's own thread. The session ends
// before the peer does, as with a peer declared before its session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session/session.hpp"
#include "support/devtools_peer.hpp"

namespace zelkora::testing {

class PeerSession {
  public:
    explicit PeerSession(std::string target = "PAGE-1");
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // The session, made now unless it already was.
    session::Session& made();
    session::Session& operator*() { return made(); }
    session::Session* operator->() { return &made(); }

    // Makes the session if need be and opens it; a failure names the opening's error.
    ::testing::AssertionResult open();

    DevToolsPeer peer;
    std::string targetId;
    session::Options options;  // the peer's session options at first
    std::shared_ptr<session::Session> session;
};

}  // namespace zelkora::testing
