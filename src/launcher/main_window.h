#pragma once

#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovek::launcher {

// Where a URL a page wants to load belongs: the cloud application itself,
// the system's default handler, or nowhere.
enum class NavigationVerdict { InApp, External, Blocked };

// Pure: InApp for http(s) URLs on `cloud_origin`, External for other http,
// https, mailto and tel URLs, Blocked for everything else (including URLs that
// do not parse).
NavigationVerdict classify_navigation(std::string_view url, std::string_view cloud_origin);

// The main window's navigation handler: true lets the web view load `url`.
// External URLs go to the system browser.
bool main_navigation_policy(platform::App& app, const std::string& url);

// The main window's new-window handler. The new window is always refused; a
// cloud URL loads in the main window itself, an external one goes to the system.
void main_new_window_policy(platform::App& app, const std::string& url);

// Opens the main window on `url` (a cloud URL) with `session` embedded in its
// bridge script, or, when it exists, loads `url` in it and focuses it.
Result<void> open_main_window(platform::App& app, const std::string& url, const std::optional<Session>& session);

// Hands `url` to the system's default handler; failures are logged.
void open_in_system_browser(platform::App& app, const std::string& url);

// The current session changed: pages the main window loads from now on embed
// `session` (or null) in their bridge object. Nothing happens without a main
// window; failures are logged.
void replace_main_window_session(platform::App& app, const std::optional<Session>& session);

// Sends `session` into the main window's page when it shows the cloud.
void push_main_window_session(platform::App& app, const Session& session);

// The main window's page-load handler: once a page finished loading, pushes
// the current session into it.
void push_session_on_page_load(platform::App& app, platform::Window& window, const platform::PageLoadEvent& event);

// Points the main window at the cloud's login page.
void open_login_page(platform::App& app);

} // namespace tovek::launcher
