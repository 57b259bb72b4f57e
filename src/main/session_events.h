#pragma once

#include "platform/app.h"
#include "session/session_events.h"

#include <memory>

namespace tovek::shell {

// The session's announcements, wired to the main window: a changed session
// replaces its start-up script, a refreshed one goes into its page, and a
// request to sign in again opens the login page. Window work is posted to the
// event loop (App::run_on_main) in the order announced, so the session never
// waits for the loop while it holds its locks. A signed-out user's PDF
// previews are swept at once, on the announcing thread. `app` outlives the
// session state that holds the result.
std::shared_ptr<session::SessionEvents> main_window_session_events(platform::App& app);

} // namespace tovek::shell
