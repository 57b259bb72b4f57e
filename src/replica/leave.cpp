#include "replica/replica.h"

#include "common/config.h"
#include "common/log.h"
#include "launcher/main_window.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"

namespace tovek::replica {
namespace {

constexpr std::string_view log_target = "tovek_shell::replica";

// On the event loop: the login page in the main window, then the replica
// window goes. Callers hold the replica operation lock (and sign-out the
// refresh lock), so this cannot be waited for.
void show_login_instead_of(platform::App& app, const std::optional<std::string>& login_url, const std::string& replica_label)
{
    if (login_url) {
        if (auto opened = launcher::open_main_window(app, *login_url, std::nullopt); !opened.ok())
            log::warn(log_target, "left the offline replica, but the main window did not open: {}", opened.error());
    }
    if (auto window = app.windows().find(replica_label))
        (void)window->close();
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
        std::optional<std::string> url;
        if (auto login_url = screen_url(config().cloud_origin, "/login?shell=1"); login_url.ok())
            url = std::move(login_url).value();
        else
            window_result = std::move(login_url).take_error();
        app.run_on_main([&app, url = std::move(url), label = sidecar->window_label] { show_login_instead_of(app, url, label); });
    }

    auto forgotten = run_storage_thread<Result<void>>(
        [&app, device_token = std::move(device_token), wipe_requested] { return forget_device_binding(app, device_token, wipe_requested); });
    if (!window_result.ok())
        return window_result;
    return forgotten;
}

} // namespace tovek::replica
