#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <optional>
#include <string>

namespace tovek::launcher {

enum class NavigationVerdict { InApp, External, Blocked };

NavigationVerdict classify_navigation(std::string_view url);

// Opens the main window on `url` (a cloud URL), or loads `url` in the existing
// one and focuses it.
Result<void> open_main_window(platform::App& app, const std::string& url, const std::optional<session::Session>& session);

// Hands `url` to the system's default handler; failures are logged.
void open_in_system_browser(platform::App& app, const std::string& url);

// The current session changed: pages the main window loads from now on embed
// `session` (or null) in their bridge object.
void replace_main_window_session(platform::App& app, const std::optional<session::Session>& session);

} // namespace tovek::launcher
