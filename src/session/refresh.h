#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <optional>
#include <stop_token>
#include <string>

namespace tovek::session {

// Exchanges the stored device token for a new session under the refresh lock.
RefreshOutcome refresh_device_session(platform::App& app);

// The stored device token, none, or the display text of the keychain error.
Result<std::optional<std::string>> stored_device_token(platform::App& app);

// Sends `session` into the main window's page when it shows the cloud.
void push_session(platform::App& app, const Session& session);

// Points the main window at the cloud's login page.
void open_login_page(platform::App& app);

// The background task that refreshes shortly before each session expires;
// returns when `stop` is requested.
void schedule_session_refresh(platform::App& app, std::stop_token stop);

} // namespace tovek::session
