#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tovek::session {

// Exchanges the stored device token for a new session under the refresh lock:
// stores the token the cloud returns, renews the device binding and makes the
// new session current. A rejection clears the session, the PDF previews, the
// offline replica and the device token before it is returned. Never takes the
// replica operation lock, so callers holding the refresh lock must not call it.
// A stop request ends its cloud request at once (as unreachable).
// With `shared_since` (a count of finished exchanges taken when the caller
// first asked), an exchange that finished after that is not run again: its
// outcome is the answer.
RefreshOutcome refresh_device_session(platform::App& app, std::stop_token stop = {}, std::optional<std::uint64_t> shared_since = {});

// The stored device token, none, or the display text of the keychain error.
// Takes no lock.
Result<std::optional<std::string>> stored_device_token(platform::App& app);

// Makes `session` current and announces it (SessionEvents::session_changed),
// so pages the main window loads from now on embed it (or null) and a
// signed-out page never sees the previous session. Every change of the
// current session goes through here; callers hold the session's refresh
// lock, which keeps the two in step.
void publish_session(SessionState& state, std::optional<Session> session);

// An RFC 3339 date-time ("2026-12-12T10:00:00Z", fractions and offsets
// allowed) as UTC, or none when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// How long the schedule sleeps before it looks at `session` again: until
// 1,800 s before it expires, clamped to 60–21,600 s, or 300 s when there is
// no session with a readable expiry.
std::chrono::seconds next_refresh_wait(const std::optional<Session>& session, std::chrono::system_clock::time_point now);

// After a wait: refresh unless a session with a readable expiry has more than
// 1,800 s left.
bool should_refresh(const std::optional<Session>& session, std::chrono::system_clock::time_point now);

// The background task that refreshes shortly before each session expires;
// returns when `stop` is requested.
void schedule_session_refresh(platform::App& app, std::stop_token stop);

} // namespace tovek::session
