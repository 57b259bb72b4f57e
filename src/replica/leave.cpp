#include "replica/replica.h"

#include "common/log.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/windows.h"

namespace tovek::replica {
namespace {

constexpr std::string_view log_target = "tovek_shell::replica";

// The login page in the main window, then the replica window goes; the login
// page's failure is the result.
Result<void> show_login_instead_of(platform::App& app, const Result<std::string>& login_url, const std::string& replica_label)
{
    Result<void> result;
    if (!login_url.ok())
        result = make_error(login_url.error());
    else if (auto opened = app.state<WindowService>().open_main_window(*login_url, std::nullopt); !opened.ok())
        result = std::move(opened);
    if (auto window = app.windows().find(replica_label))
        (void)window->close();
    return result;
}

} // namespace

Result<void> leave_replica(platform::App& app, std::optional<std::string> device_token, bool wipe_requested)
{
    ASSIGN_OR_RETURN(bool has_replicas, replicas_dir_exists(app));
    if (!has_replicas)
        return {};

    Result<void> window_result;
    auto& state = app.state<ReplicaState>();
    if (auto sidecar = current_sidecar(state)) {
        set_current_sidecar(state, nullptr);
        kill_sidecar(*sidecar);
        auto login_url = screen_url(app.config().cloud_origin, "/login?shell=1");
        // Both callers hold the session's refresh lock, which the loop may
        // wait for (setup's first refresh takes it there): clear_session holds
        // it to its end, and a refresh the cloud rejects leaves the replica
        // from inside. Such a caller must not wait for the loop, so the window
        // work is handed to it, in the same order, and a login page that does
        // not open is only logged. A caller without such a lock waits for the
        // windows and answers their failure.
        if (ShellMutex::held_by_this_thread() > 0) {
            app.run_on_main([&app, login_url = std::move(login_url), label = sidecar->window_label] {
                if (auto shown = show_login_instead_of(app, login_url, label); !shown.ok())
                    log::warn(log_target, "left the offline replica, but the main window did not open: {}", shown.error());
            });
        } else {
            window_result = show_login_instead_of(app, login_url, sidecar->window_label);
        }
    }

    auto forgotten = run_storage_thread<Result<void>>(
        [&app, device_token = std::move(device_token), wipe_requested] { return forget_device_binding(app, device_token, wipe_requested); });
    if (!window_result.ok())
        return window_result;
    return forgotten;
}

} // namespace tovek::replica
