/*
 * Builds the two window-facing objects that the shell registers as app state. The first is the
 * main window's parts, whose callbacks write its bridge scripts and read the current session. The
 * second is the service through which the offline replica opens windows, grants permissions and
 * gets its scripts and navigation policies. Both hold only a reference to the app, so each script
 * is written from the config and session state at the moment it is asked for.
 */
#include "main/window_wiring.h"

#include "bridge/bridge_scripts.h"
#include "launcher/replica_window.h"
#include "main/command_table.h"
#include "main/permissions.h"
#include "session/session.h"

namespace tovek::shell {
namespace {

class ShellWindowService final : public replica::WindowService {
public:
    explicit ShellWindowService(platform::App& app) : m_app(app) {}

    Result<void> open_main_window(const std::string& url, const std::optional<Session>& session) override
    {
        return launcher::open_main_window(m_app, url, session);
    }

    Result<void> grant_replica_window(calls::Acl& acl, std::string_view window_label, std::string_view replica_origin) override
    {
        return shell::grant_replica_window(acl, window_label, replica_origin);
    }

    std::string replica_init_script(std::string_view replica_origin, const Session& session) override
    {
        // The replica's script differs from the main window's in three ways: it uses the replica's
        // own origin instead of the cloud origin, the "replica" mode instead of "online", and the
        // replica command list instead of the main one.
        return bridge::bridge_init_script(replica_origin, m_app.config().version, "replica", replica_window_commands(), session);
    }

    std::function<void(const std::string& url, platform::NavigationAnswer answer)> replica_navigation_policy(
        std::string sidecar_origin,
        std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> live_check) override
    {
        return launcher::offline_navigation_policy(m_app, std::move(sidecar_origin), std::move(live_check));
    }

    std::function<void(const std::string& url)> replica_new_window_policy() override
    {
        return [&app = m_app](const std::string& target) { launcher::offline_new_window_policy(app, target); };
    }

private:
    platform::App& m_app;
};

} // namespace

std::shared_ptr<launcher::MainWindowParts> main_window_parts(platform::App& app)
{
    auto parts = std::make_shared<launcher::MainWindowParts>();
    parts->init_script = [&app](const std::optional<Session>& session) {
        const auto& config = app.config();
        return bridge::bridge_init_script(config.cloud_origin, config.version, "online", main_window_commands(), session);
    };
    parts->session_push_script = [&app](std::string_view page_url, const std::optional<Session>& session) {
        return bridge::session_push_script(page_url, app.config().cloud_origin, session);
    };
    parts->current_session = [&app]() -> std::optional<Session> {
        // This uses try_state rather than state. Until the session part has registered its state,
        // the main window sees no session instead of failing a verify.
        auto state = app.try_state<session::SessionState>();
        if (!state)
            return std::nullopt;
        return session::current_session(*state);
    };
    return parts;
}

std::shared_ptr<replica::WindowService> replica_window_service(platform::App& app)
{
    return std::make_shared<ShellWindowService>(app);
}

void register_window_wiring(platform::App& app)
{
    // Calling this twice for one app fails the verify in manage, since each type may be registered
    // only once.
    app.manage(main_window_parts(app));
    app.manage(replica_window_service(app));
}

} // namespace tovek::shell
