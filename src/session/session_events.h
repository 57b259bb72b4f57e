#pragma once

#include "session/session.h"

#include <optional>

namespace tovek::session {

// What the device session tells the rest of the shell: the windows learn of
// a changed session through this, so the session knows nothing of them. The
// application wires it (see main/session_events.h). The session calls these
// from any thread, often while it holds its refresh lock or the replica
// operation lock, so no implementation may wait for the event loop: window
// work is posted to it.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;

    // The current session changed (none after a sign-out or a rejection):
    // pages the main window loads from now on embed it.
    virtual void session_changed(const std::optional<Session>& session) = 0;
    // A refresh gave `session`: the page the main window shows gets it now.
    virtual void session_refreshed(const Session& session) = 0;
    // The cloud wants the user to sign in again: the main window shows the
    // login page.
    virtual void sign_in_needed() = 0;
    // The signed-in user is gone: every PDF preview goes with them.
    virtual void user_signed_out() = 0;
};

} // namespace tovek::session
