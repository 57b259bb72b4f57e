#include "main/startup.h"

#include "common/config.h"
#include "main/dispatcher.h"
#include "main/logging.h"
#include "main/permissions.h"
#include "main/run_events.h"
#include "main/session_replica.h"
#include "main/setup.h"
#include "main/updater_links.h"
#include "main/window_wiring.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "session/http_client.h"
#include "updater/installer.h"
#include "updater/updater.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace tovek::shell {
namespace {

void* run_work(void* argument)
{
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
}

} // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work)
{
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return make_error(std::strerror(error));
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    if (error == 0)
        error = pthread_create(&thread, &attributes, run_work, &work);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return make_error(std::strerror(error));
    pthread_join(thread, nullptr);
    return {};
}

void register_shell_state(platform::App& app, std::shared_ptr<const ShellContext> context, updater::InstallStepHook install_hook)
{
    app.manage(std::make_shared<prefs::PrefsState>());
    app.manage(std::make_shared<replica::ReplicaState>());
    link_session_and_replica(app);
    app.manage(std::make_shared<updater::UpdaterState>(updater::active_updater_key(app.config()).has_value()));
    link_updater(app);
    // The self-update facility exists only in a build that can verify packages.
    if (updater::active_updater_key(app.config())) {
        app.manage<updater::UpdateFacility>(
            updater::make_update_facility(app.config().download_origin + "/shell-latest/latest.json", updater::update_platform_key()));
        if (const auto& executable = app.paths().executable) {
            updater::InstallLayout layout;
            layout.package_app_dir = app.config().install_appdir;
            layout.product_name = app.config().product_name;
            auto installer = updater::make_installer(*executable, layout, std::move(install_hook));
            // An install that a crash or a power loss interrupted left a
            // folder beside the installation. Another shell of the same
            // installation (another user, another runtime folder) may be
            // installing right now: the installer leaves its folders alone.
            installer->remove_leftovers();
            app.manage<updater::Installer>(std::move(installer));
        }
    }
    // Without the permission set the toolkit refuses every page call.
    if (context->permissions)
        register_permission_set(app, *context->permissions);
    app.manage(std::const_pointer_cast<ShellContext>(std::move(context)));
}

platform::ToolkitCallbacks make_toolkit_callbacks(std::shared_ptr<const ShellContext> context, updater::InstallStepHook install_hook)
{
    platform::ToolkitCallbacks callbacks;
    callbacks.initialise = [context, install_hook = std::move(install_hook)](platform::App& app) {
        configure_logging(app.paths().log_dir, app.config().product_name);
        register_shell_state(app, context, install_hook);
        register_window_wiring(app);
    };
    callbacks.on_second_instance = on_second_instance;
    callbacks.on_page_call = [](platform::App& app, platform::PageCall call) { handle_page_call(app, std::move(call)); };
    callbacks.setup = setup_shell;
    callbacks.on_exit_request = on_run_event;
    callbacks.on_quit = on_quit;
    return callbacks;
}

int app_main(int argc, char** argv, platform::RunToolkit run_toolkit, ShellConfig config, updater::InstallStepHook install_hook)
{
    // Answered before anything starts, so that it never reaches a running
    // shell: says which version this installation holds.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s\n", config.product_name.c_str(), config.version.c_str());
        return 0;
    }

    // The TLS layer gets its process-wide set-up before any thread uses it.
    session::init_http_library();

    std::optional<Result<ShellContext>> built;
    auto thread = run_on_thread_with_stack(context_thread_stack_size, [&] { built = generate_context(config); });
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
        return 101;
    }
    if (!built || !built->ok()) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n", built ? built->error().c_str() : "no context");
        return 101;
    }
    auto context = std::make_shared<const ShellContext>(std::move(*built).value());

    platform::ToolkitConfig toolkit_config{context->config.product_name, context->config.identifier, context->config.version, std::move(config)};
    return run_toolkit(argc, argv, toolkit_config, make_toolkit_callbacks(context, std::move(install_hook)));
}

} // namespace tovek::shell
