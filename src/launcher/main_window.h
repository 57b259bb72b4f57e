#pragma once

#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::launcher {

// What the main window takes from parts of the shell the launcher does not
// see: the bridge writes its pages' scripts and the device session holds the
// session they carry. The application registers it as state before the
// first window opens (main/window_wiring.h).
struct MainWindowParts {
    // The start-up script of the main window's pages, with `session` (or
    // null) embedded.
    std::function<std::string(const std::optional<Session>& session)> init_script;
    // The script that brings `session` into a page at `page_url`, or none
    // when the page is not on the cloud's origin or there is no session.
    std::function<std::optional<std::string>(std::string_view page_url, const std::optional<Session>& session)>
        session_push_script;
    // The device session as it is now; none without one (or before the
    // session state exists).
    std::function<std::optional<Session>()> current_session;
};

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
