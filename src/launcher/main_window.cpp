/*
 * Builds the main window, decides where each URL its pages ask for goes, and carries the device
 * session into its pages. The window is looked up by a fixed label, so every function here acts on
 * at most one main window, and does nothing when that window does not exist. Session scripts and
 * pushes come from the MainWindowParts state, which the application must register before any of
 * these run. A navigation and a new-window request both go through classify_navigation, so the two
 * agree on what is in-app, external or blocked.
 */
#include "launcher/main_window.h"

#include "common/log.h"
#include "common/url.h"

namespace tovek::launcher {
namespace {

constexpr std::string_view log_target = "tovek_shell::launcher";
// The key that open_main_window, the policies and the session functions all pass to find, so they
// reach the same window.
constexpr std::string_view main_label = "main";
// The session's window work logs as the session, as it always has.
constexpr std::string_view session_log_target = "tovek_shell::session";

// "an address of scheme X" for the log, never the address itself.
std::string loggable_address(std::string_view address)
{
    auto parsed = url::parse(address);
    if (!parsed.ok())
        return "an address that does not parse";
    return "a " + parsed->scheme + ": address";
}

// Accepts only an http or https scheme followed by a non-empty rest that does not start with '/'
// and holds no whitespace or backslash. For example, an empty cloud_origin gives "/login?shell=1",
// which has no "://" and is refused.
bool looks_like_url(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return false;
    auto scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        return false;
    auto rest = url.substr(scheme_end + 3);
    return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

std::string main_bridge_script(platform::App& app, const std::optional<Session>& session)
{
    // app.state throws or fails in the platform's way if MainWindowParts was not registered first;
    // the shown code relies on it being there.
    return app.state<MainWindowParts>().init_script(session);
}

platform::WindowSpec main_window_spec(platform::App& app, const std::string& url, const std::optional<Session>& session)
{
    platform::WindowSpec spec;
    spec.label = std::string(main_label);
    spec.url = url;
    // Frames of other origins never load in it; its own top-frame navigations
    // elsewhere go to main_navigation_policy without being sent.
    spec.own_origin = app.config().cloud_origin;
    spec.title = "Tovek";
    spec.inner_size = {1440, 900};
    spec.min_inner_size = {1100, 700};
    spec.init_scripts = {main_bridge_script(app, session)};
    // The handlers capture app by reference, so the App must outlive the window.
    spec.on_navigation = [&app](const std::string& target) { return main_navigation_policy(app, target); };
    spec.on_new_window = [&app](const std::string& target) { main_new_window_policy(app, target); };
    spec.on_page_load = [&app](platform::Window& window, const platform::PageLoadEvent& event) {
        push_session_on_page_load(app, window, event);
    };
    return spec;
}

} // namespace

NavigationVerdict classify_navigation(std::string_view url, std::string_view cloud_origin)
{
    // Checked before parsing, so a URL on the cloud origin is in-app regardless of its scheme list
    // below; a URL that fails to parse is blocked.
    if (url::is_cloud_origin(url, cloud_origin))
        return NavigationVerdict::InApp;
    auto parsed = url::parse(url);
    if (!parsed.ok())
        return NavigationVerdict::Blocked;
    const auto& scheme = parsed->scheme;
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
        return NavigationVerdict::External;
    return NavigationVerdict::Blocked;
}

bool main_navigation_policy(platform::App& app, const std::string& url)
{
    switch (classify_navigation(url, app.config().cloud_origin)) {
    case NavigationVerdict::InApp:
        return true;
    case NavigationVerdict::External:
        open_in_system_browser(app, url);
        return false;
    case NavigationVerdict::Blocked:
        log::debug(log_target, "blocked navigation to {}", url);
        return false;
    }
    // Reached only for a verdict value outside the enum; refusing is the fallback.
    return false;
}

void main_new_window_policy(platform::App& app, const std::string& url)
{
    switch (classify_navigation(url, app.config().cloud_origin)) {
    case NavigationVerdict::InApp:
        // With no main window, an in-app URL from a new-window request is dropped without a log.
        if (auto window = app.windows().find(main_label)) {
            if (auto loaded = window->load_url(url); !loaded.ok())
                log::warn(log_target, "navigation failed: {}", loaded.error());
        }
        return;
    case NavigationVerdict::External:
        open_in_system_browser(app, url);
        return;
    case NavigationVerdict::Blocked:
        log::debug(log_target, "blocked new window for {}", url);
        return;
    }
}

Result<void> open_main_window(platform::App& app, const std::string& url, const std::optional<Session>& session)
{
    // `session` is used only when the window is built; an existing window keeps its bridge script,
    // which replace_main_window_session changes.
    if (auto window = app.windows().find(main_label)) {
        RETURN_IF_ERROR(window->load_url(url));
        return window->focus();
    }
    RETURN_IF_ERROR(app.windows().open(main_window_spec(app, url, session)));
    return {};
}

void open_in_system_browser(platform::App& app, const std::string& url)
{
    // The address comes from a page and may carry a token or personal data in
    // its path or query; the log names only its scheme.
    if (auto opened = app.opener().open_url(url); !opened.ok())
        log::warn(log_target, "could not open {} in the system browser: {}", loggable_address(url), opened.error());
}

void replace_main_window_session(platform::App& app, const std::optional<Session>& session)
{
    auto window = app.windows().find(main_label);
    if (!window)
        return;
    if (auto replaced = window->set_init_scripts({main_bridge_script(app, session)}); !replaced.ok())
        log::warn(log_target, "could not replace the main window's bridge script: {}", replaced.error());
}

void push_main_window_session(platform::App& app, const Session& session)
{
    auto window = app.windows().find(main_label);
    if (!window)
        return;
    // The page's current address lets session_push_script skip pages that are not on the cloud
    // origin.
    auto url = window->url();
    if (!url.ok())
        return;
    auto script = app.state<MainWindowParts>().session_push_script(*url, session);
    if (!script)
        return;
    if (auto ran = window->eval(*script); !ran.ok())
        log::warn(session_log_target, "session push failed: {}", ran.error());
}

void push_session_on_page_load(platform::App& app, platform::Window& window, const platform::PageLoadEvent& event)
{
    // Only a finished load is pushed, and with the session as it is now, which can differ from the
    // one embedded when the window was built.
    if (event.kind != platform::PageLoadKind::Finished)
        return;
    auto& parts = app.state<MainWindowParts>();
    auto script = parts.session_push_script(event.url, parts.current_session());
    if (!script)
        return;
    if (auto evaluated = window.eval(*script); !evaluated.ok())
        log::warn(log_target, "session push failed: {}", evaluated.error());
}

void open_login_page(platform::App& app)
{
    std::string url = app.config().cloud_origin + "/login?shell=1";
    // Guards against a configured origin that is empty or not http(s), which would otherwise send
    // the window to a malformed address.
    if (!looks_like_url(url))
        return;
    auto window = app.windows().find(main_label);
    if (!window)
        return;
    if (auto loaded = window->load_url(url); !loaded.ok())
        log::warn(session_log_target, "could not open the login page: {}", loaded.error());
}

} // namespace tovek::launcher
