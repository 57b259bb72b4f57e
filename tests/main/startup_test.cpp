/*
 * Checks how the shell starts. app_main receives a toolkit entry point and forwards the arguments,
 * the configuration and six callbacks to it, except for --version, which only prints.
 * register_shell_state builds the app's shared states from the configuration and a ShellContext.
 * run_on_thread_with_stack runs work on a thread with a chosen stack size. A fake toolkit records
 * everything it is handed into the object that captured points to and returns 42. Each test
 * therefore sets captured before calling app_main and clears it afterwards.
 */
#include "main/startup.h"
#include "main/window_wiring.h"

#include "common/config.h"
#include "common/log.h"
#include "calls/acl.h"
#include "updater/installer.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace tovek::shell {
namespace {

using testing::FakeApp;

// Holds what fake_toolkit received, so a test can inspect the callbacks or call them after
// app_main has returned.
struct ToolkitRun {
    std::vector<std::string> args;
    platform::ToolkitConfig config;
    platform::ToolkitCallbacks callbacks;
};
ToolkitRun* captured = nullptr;

// Dereferences captured without checking it, so a test must point captured at a live ToolkitRun
// before it calls app_main. The return value 42 shows that app_main hands back the toolkit's exit
// code unchanged.
int fake_toolkit(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    captured->args.assign(argv, argv + argc);
    captured->config = config;
    captured->callbacks = std::move(callbacks);
    return 42;
}

TEST(AppMainTest, HandsTheToolkitTheConfigurationAndEveryCallback)
{
    ToolkitRun run;
    captured = &run;
    char program[] = "tovek-shell";
    char argument[] = "--flag";
    char* argv[] = {program, argument, nullptr};

    // bundle_id and cloud_origin are overridden while the product name and version stay at their
    // build values. The test can then tell which fields come from the passed configuration and
    // which are fixed.
    auto shell_config = build_time_config();
    shell_config.bundle_id = "sk.tovek.shell.other";
    shell_config.cloud_origin = "http://127.0.0.1:47999";

    EXPECT_EQ(app_main(2, argv, fake_toolkit, shell_config), 42);

    EXPECT_EQ(run.args, (std::vector<std::string>{"tovek-shell", "--flag"}));
    EXPECT_EQ(run.config.product_name, "Tovek");
    EXPECT_EQ(run.config.bundle_id, "sk.tovek.shell.other");
    EXPECT_EQ(run.config.version, "0.2.1");
    EXPECT_EQ(run.config.shell.bundle_id, "sk.tovek.shell.other");
    EXPECT_EQ(run.config.shell.cloud_origin, "http://127.0.0.1:47999");
    EXPECT_TRUE(run.callbacks.initialise);
    EXPECT_TRUE(run.callbacks.on_second_instance);
    EXPECT_TRUE(run.callbacks.on_page_call);
    EXPECT_TRUE(run.callbacks.setup);
    EXPECT_TRUE(run.callbacks.on_exit_request);
    EXPECT_TRUE(run.callbacks.on_quit);
    captured = nullptr;
}

TEST(AppMainTest, InitialiseStartsTheLogAndRegistersTheState)
{
    ToolkitRun run;
    captured = &run;
    char program[] = "tovek-shell";
    char* argv[] = {program, nullptr};
    ASSERT_EQ(app_main(1, argv, fake_toolkit, build_time_config()), 42);
    captured = nullptr;

    // Bare: the callback wires the windows itself.
    FakeApp app(build_time_config(), testing::LoopMode::Thread, testing::Wiring::Bare);
    ::testing::internal::CaptureStdout();
    // stdout is captured around the logging and then discarded. The log is reconfigured with an
    // empty configuration before the file is read.
    run.callbacks.initialise(app);
    log::info("tovek_shell", "started");
    log::configure({});
    ::testing::internal::GetCapturedStdout();

    // The log file is named after the product and sits in the app's log directory. Each line has
    // the form [LEVEL][target] message.
    EXPECT_NE(testing::read_file(*app.paths().log_dir / "Tovek.log").find("[INFO][tovek_shell] started\n"), std::string::npos);
    EXPECT_TRUE(app.try_state<prefs::PrefsState>());
    EXPECT_TRUE(app.try_state<replica::ReplicaState>());
    EXPECT_TRUE(app.try_state<updater::UpdaterState>());
    EXPECT_TRUE(app.try_state<launcher::MainWindowParts>());
    EXPECT_TRUE(app.try_state<replica::WindowService>());
    auto context = app.try_state<ShellContext>();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->package.package_name, "tovek-shell");
}

TEST(RegisterShellStateTest, UpdatesAreEnabledExactlyWithASigningKey)
{
    struct Case {
        const char* active;
        const char* standby;
        bool enabled;
        const char* phase;
    };
    // Updates are on exactly when the active key or the standby key is non-blank. A
    // whitespace-only key counts as absent, and one key of either kind is enough.
    for (auto c : {Case{"", "", false, "disabled"}, Case{"  ", "", false, "disabled"}, Case{"RWQkey", "", true, "idle"}, Case{"", "RWQstandby", true, "idle"}}) {
        auto cfg = build_time_config();
        cfg.updater_pubkey = c.active;
        cfg.updater_standby_pubkey = c.standby;
        FakeApp app(cfg);
        register_shell_state(app, std::make_shared<const ShellContext>());
        auto& updater = app.state<updater::UpdaterState>();
        EXPECT_EQ(updater.updates_enabled, c.enabled) << c.active << "|" << c.standby;
        EXPECT_EQ(updater::phase_word(updater.status_record.copy().phase), c.phase);
        EXPECT_FALSE(updater.quit_install_running);
        // The update facility is registered only when updates are enabled, so it can serve as a
        // marker for that state.
        EXPECT_EQ(app.try_state<updater::UpdateFacility>() != nullptr, c.enabled);
        EXPECT_FALSE(app.state<prefs::PrefsState>().cached_prefs.has_value());
        EXPECT_EQ(replica::current_sidecar(app.state<replica::ReplicaState>()), nullptr);
    }
}

TEST(AppMainTest, VersionArgumentPrintsTheVersionAndStartsNothing)
{
    ToolkitRun run;
    captured = &run;
    char program[] = "tovek-shell";
    char argument[] = "--version";
    char* argv[] = {program, argument, nullptr};

    ::testing::internal::CaptureStdout();
    int code = app_main(2, argv, fake_toolkit, build_time_config());
    auto printed = ::testing::internal::GetCapturedStdout();
    captured = nullptr;

    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "Tovek 0.2.1\n");
    // The callbacks are empty only if fake_toolkit never ran. So --version returns 0 without
    // starting the toolkit.
    EXPECT_FALSE(run.callbacks.setup);
}

TEST(RegisterShellStateTest, InstalledShellWithAKeyGetsAnInstallerThatRemovesWhatAnInterruptedInstallLeft)
{
    auto cfg = build_time_config();
    cfg.updater_pubkey = "RWQkey";
    FakeApp app(cfg);
    auto lib = app.root() / "prefix" / "lib";
    std::filesystem::create_directories(lib / "tovek-shell");
    // The directory beside the installed tovek-shell folder follows the pattern of an interrupted
    // update's staging directory. Registering with a key must remove it and keep the installed
    // folder.
    std::filesystem::create_directories(lib / ".tovek-shell.update-0123456789ab" / "replica");
    app.mutable_paths().executable = lib / "tovek-shell" / "tovek-shell";

    register_shell_state(app, std::make_shared<const ShellContext>());

    EXPECT_TRUE(app.try_state<updater::Installer>());
    EXPECT_FALSE(std::filesystem::exists(lib / ".tovek-shell.update-0123456789ab"));
    EXPECT_TRUE(std::filesystem::exists(lib / "tovek-shell"));
}

TEST(ContextThreadTest, RunsTheWorkOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack_size = 0;
    bool other_thread = false;
    auto caller = pthread_self();
    // The test reads stack_size and other_thread after the call, so it relies on the work having
    // finished by the time the call returns.
    auto ran = run_on_thread_with_stack(context_thread_stack_size, [&] {
        other_thread = !pthread_equal(caller, pthread_self());
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(context_thread_stack_size, 8'388'608u);
    // GE rather than EQ, because the system may round the requested size up. The constant is 8 ×
    // 1024 × 1024 = 8,388,608 bytes.
    EXPECT_GE(stack_size, context_thread_stack_size);
}

TEST(ContextThreadTest, ThreadThatCannotBeCreatedIsAnError)
{
    bool ran = false;
    // A one-byte stack is below the smallest stack POSIX threads accept, so no thread starts and
    // the work never runs.
    auto result = run_on_thread_with_stack(1, [&] { ran = true; });
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tovek::shell

namespace tovek::shell {
namespace {

TEST(StartupPermissions, TheGeneratedContextLetsCloudPagesOfTheMainWindowCallTheirCommands)
{
    testing::FakeApp app(testing::config_with_cloud("https://app.tovek.sk"));
    auto built = generate_context(app.config());
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_NE(built->permissions, nullptr);
    // The ACL is registered from the generated context's permissions, so its answers below come
    // from what generate_context built.
    register_shell_state(app, std::make_shared<const ShellContext>(std::move(built).value()));

    auto acl = app.try_state<calls::Acl>();
    ASSERT_NE(acl, nullptr);
    auto page = std::string("https://app.tovek.sk/documents/1");
    // Only the main window on a page under the configured cloud origin may call get_session.
    // navigate_online is not granted there, and another window label is refused.
    EXPECT_TRUE(acl->allows("get_session", "main", page, true));
    EXPECT_FALSE(acl->allows("navigate_online", "main", page, true));
    EXPECT_FALSE(acl->allows("get_session", "other", page, true));
}

} // namespace
} // namespace tovek::shell
