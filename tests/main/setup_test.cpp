/*
 * Drives run_setup with every step replaced by a recorder, on a fake app whose loop runs on a
 * thread of its own, and checks which steps run, and in what order, in each start situation. Plain
 * steps are appended to taken in call order. Background tasks are appended to tasks and compared
 * sorted after stop_all. Fixture fields set before run() choose what the offline start, the first
 * refresh and the window opening return. StartFailureTest covers setups that end before any step,
 * when the lock is held elsewhere or the data folder is unusable: a dialog is shown and the exit,
 * with code 0, comes only once it closes.
 */
#include "main/setup.h"

#include "common/config.h"
#include "main/shell_lock.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

namespace tovek::shell {
namespace {

using testing::FakeApp;
using testing::LogCapture;
using session::RefreshError;

class NullClient final : public session::HttpClient {
public:
    // Answers every request with no answer, so nothing is sent anywhere.
    session::HttpResult send(const session::HttpRequest&) override { return session::HttpError::no_answer("offline"); }
};

session::Session sample_session()
{
    // Used both as the refresh result and as the session the window must receive.
    return session::Session{"jwt", json::Value{{"id", "u1"}}, std::nullopt, "2026-12-12T10:00:00Z"};
}

// Records every step that setup takes, in order.
class SetupTest : public ::testing::Test {
protected:
    SetupTest()
    {
        // Returns the fixture's client, so a test can check that setup stored this same pointer in
        // SessionState.
        steps.make_cloud_client = [this](platform::App&) {
            record("client");
            return client;
        };
        steps.sweep_pdf_previews = [this](platform::App&, std::uint64_t age) { record("sweep " + std::to_string(age)); };
        steps.recover_outbox_task = [this](platform::App&, std::vector<std::string> args) {
            std::string line = "recover";
            for (auto& arg : args)
                line += " " + arg;
            record(line);
        };
        // true means the company opened offline and ends the start sequence; an error is a failed
        // offline start; false goes on to the refresh.
        steps.start_replica = [this](platform::App&, std::stop_token) -> Result<bool> {
            record("start_replica");
            return offline_start;
        };
        // With quit_during_refresh set, the step quits the app from outside and records whether
        // that reached the stop token it was given.
        steps.refresh_device_session = [this](platform::App& app, std::stop_token quit) -> session::RefreshOutcome {
            record("refresh");
            if (quit_during_refresh) {
                app_of(app).quit_from_outside();
                // The exchange ends as a stopped request does.
                record(quit.stop_requested() ? "refresh stopped" : "refresh not stopped");
                return RefreshError{RefreshError::Unreachable{}};
            }
            // A successful outcome is stored as the current session before it is returned.
            if (std::holds_alternative<session::Session>(refresh_outcome))
                session::set_current_session(app.state<session::SessionState>(), std::get<session::Session>(refresh_outcome));
            return refresh_outcome;
        };
        // Keeps the session that setup hands over, for comparison with the refresh result.
        steps.open_main_window = [this](platform::App&, const std::string& url, const std::optional<session::Session>& session) -> Result<void> {
            record("open_main_window " + url);
            window_session = session;
            return window_result;
        };
        // The three background tasks only record that they started.
        steps.schedule_session_refresh = [this](platform::App&, std::stop_token) { record_task("schedule_session_refresh"); };
        steps.supervise_replica = [this](platform::App&, std::stop_token) { record_task("supervise_replica"); };
        steps.run_updater = [this](platform::App&, std::stop_token) { record_task("run_updater"); };
    }

    // The recorders below live in the fixture; the tasks using them end first.
    ~SetupTest() override { app.tasks().stop_all(); }

    void record(std::string step)
    {
        // Both recorders lock, because tasks record from other threads.
        std::lock_guard lock(mutex);
        taken.push_back(std::move(step));
    }
    void record_task(std::string task)
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }

    // On the loop thread, where the toolkit runs it.
    Result<void> run()
    {
        std::optional<Result<void>> result;
        app.run_on_loop([&] { result.emplace(run_setup(app, steps)); });
        // An empty result means the loop never ran the job, which is reported as an error.
        return result ? std::move(*result) : Result<void>(make_error("the loop did not run setup"));
    }
    std::vector<std::string> taken_steps()
    {
        std::lock_guard lock(mutex);
        return taken;
    }
    std::vector<std::string> finished_tasks()
    {
        app.tasks().stop_all();
        std::lock_guard lock(mutex);
        // Sorted, because the tasks run concurrently and their start order is not fixed.
        auto sorted = tasks;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::string origin() const { return app.config().cloud_origin; }

    // Thread loop mode, so run() hands setup over to another thread.
    FakeApp app{testing::LoopMode::Thread};
    LogCapture log;
    SetupSteps steps;
    std::shared_ptr<session::HttpClient> client = std::make_shared<NullClient>();
    // By default the offline start opens nothing and setup goes on to the refresh.
    Result<bool> offline_start = false;
    bool quit_during_refresh = false;
    static FakeApp& app_of(platform::App& app) { return static_cast<FakeApp&>(app); }
    // The default NoToken outcome leads to the login page.
    session::RefreshOutcome refresh_outcome = RefreshError{RefreshError::NoToken{}};
    Result<void> window_result;
    std::optional<session::Session> window_session;

    std::mutex mutex;
    std::vector<std::string> taken;
    std::vector<std::string> tasks;
    // Kept sorted, to compare with finished_tasks.
    const std::vector<std::string> all_tasks{"run_updater", "schedule_session_refresh", "supervise_replica"};
};

// A termination signal while the first exchange stalls: the exchange is told
// to stop, and setup opens no window and starts no task for a shell that is
// ending.
TEST_F(SetupTest, AQuitDuringTheFirstRefreshStopsItAndOpensNothing)
{
    quit_during_refresh = true;
    ASSERT_TRUE(run().ok());
    // refresh stopped shows the quit reached the token; no window opens, no task starts and no
    // dialog appears.
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"client", "sweep 86400", "start_replica", "refresh", "refresh stopped"}));
    EXPECT_TRUE(finished_tasks().empty());
    EXPECT_TRUE(app.fake_dialogs().messages().empty());
}

TEST_F(SetupTest, AQuitBeforeTheOfflineStartEndsRefreshesNothing)
{
    // Quit requested before setup: it stops after start_replica and does no refresh.
    app.quit_from_outside();
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"client", "sweep 86400", "start_replica"}));
    EXPECT_TRUE(finished_tasks().empty());
}

TEST_F(SetupTest, NormalStartRefreshesOpensTheMainWindowAndStartsTheTasks)
{
    refresh_outcome = sample_session();
    ASSERT_TRUE(run().ok());

    // Order: client, preview sweep, replica start, refresh, then the main window at the origin's
    // root path.
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"client", "sweep 86400", "start_replica", "refresh", "open_main_window " + origin() + "/"}));
    EXPECT_EQ(window_session, sample_session());
    EXPECT_EQ(finished_tasks(), all_tasks);
    ASSERT_TRUE(app.try_state<session::SessionState>());
    EXPECT_EQ(app.state<session::SessionState>().http, client);
    // The shell lock is kept as state, and its file sits in the app data folder.
    EXPECT_TRUE(app.try_state<ShellLock>());
    EXPECT_TRUE(std::filesystem::exists(*app.paths().app_data_dir / "shell.lock"));
    EXPECT_TRUE(app.fake_dialogs().messages().empty());
}

TEST_F(SetupTest, LockStaysHeldAfterSetup)
{
    ASSERT_TRUE(run().ok());
    // While the first lock is held, a second acquire on the same folder fails with the
    // already-open message.
    auto again = ShellLock::acquire(*app.paths().app_data_dir);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Aplikácia Tovek už je otvorená.");
}

TEST_F(SetupTest, StartPathFollowsTheRefreshOutcome)
{
    struct Case {
        session::RefreshOutcome outcome;
        const char* path;
    };
    // Only a successful or unreachable refresh starts at the root; a missing token, any rejection,
    // wiped or not, and a keychain error go to the login page.
    for (const auto& c : std::vector<Case>{
             {sample_session(), "/"},
             {RefreshError{RefreshError::Unreachable{}}, "/"},
             {RefreshError{RefreshError::NoToken{}}, "/login?shell=1"},
             {RefreshError{RefreshError::Rejected{"device_revoked", false}}, "/login?shell=1"},
             {RefreshError{RefreshError::Rejected{"device_wiped", true}}, "/login?shell=1"},
             {RefreshError{RefreshError::Keychain{"locked"}}, "/login?shell=1"},
         }) {
        EXPECT_EQ(start_path_after_refresh(c.outcome), c.path);
    }

    refresh_outcome = RefreshError{RefreshError::Unreachable{}};
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(taken_steps().back(), "open_main_window " + origin() + "/");
    // An unreachable refresh opens the root without a session.
    EXPECT_EQ(window_session, std::nullopt);
}

TEST_F(SetupTest, FailedRefreshOpensTheLoginPage)
{
    refresh_outcome = RefreshError{RefreshError::Rejected{"device_revoked", false}};
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(taken_steps().back(), "open_main_window " + origin() + "/login?shell=1");
    // The tasks start even when the login page opens.
    EXPECT_EQ(finished_tasks(), all_tasks);
}

TEST_F(SetupTest, CompanyOpenOfflineSkipsRefreshAndMainWindow)
{
    // Company opened offline: no refresh and no main window, but all three tasks start.
    offline_start = true;
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"client", "sweep 86400", "start_replica"}));
    EXPECT_EQ(finished_tasks(), all_tasks);
}

TEST_F(SetupTest, FailedOfflineStartWarnsShowsADialogAndGoesOnOnline)
{
    // The failure is logged as a warning and shown in an Info dialog with the error text appended;
    // setup then continues online and, with the default NoToken, reaches the login page.
    offline_start = make_error("Databáza je poškodená.");
    ASSERT_TRUE(run().ok());

    EXPECT_TRUE(log.contains("WARN tovek_shell::launcher checkout unavailable: Databáza je poškodená."));
    auto dialogs = app.fake_dialogs().messages();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Offline účtovníctvo");
    EXPECT_EQ(dialogs[0].message, "Lokálne účtovníctvo sa nepodarilo otvoriť. Databáza je poškodená.");
    EXPECT_EQ(dialogs[0].kind, platform::MessageKind::Info);
    EXPECT_EQ(taken_steps().back(), "open_main_window " + origin() + "/login?shell=1");
    EXPECT_EQ(finished_tasks(), all_tasks);
    // The failed offline start does not end the process.
    EXPECT_TRUE(app.exit_requests().empty());
}

TEST_F(SetupTest, WindowErrorFailsSetupBeforeTheTasks)
{
    // A window error is returned from setup, and no task starts.
    window_result = make_error("no display");
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no display");
    EXPECT_TRUE(finished_tasks().empty());
}

TEST_F(SetupTest, RecoveryArgumentStartsOnlyTheRecovery)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> steps; // after the client and the sweep
    };
    // The flag as the second argument runs only the recovery, with the arguments after it; there
    // is no replica start, refresh, window or task, but SessionState is still registered.
    for (const auto& c : std::vector<Case>{
             {{"tovek-shell", "--recover-outbox", "dev", "company", "/tmp/out.json"}, {"recover dev company /tmp/out.json"}},
             {{"tovek-shell", "--recover-outbox"}, {"recover"}},
         }) {
        FakeApp fresh;
        // A fresh app per case, while the steps still record into this fixture, so the shared
        // lists are cleared under the lock first.
        fresh.set_args(c.args);
        {
            std::lock_guard lock(mutex);
            taken.clear();
            tasks.clear();
        }
        ASSERT_TRUE(run_setup(fresh, steps).ok());
        fresh.tasks().stop_all();
        auto expected = std::vector<std::string>{"client", "sweep 86400"};
        expected.insert(expected.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(taken_steps(), expected);
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(fresh.try_state<session::SessionState>());
    }
}

TEST_F(SetupTest, RecoveryArgumentAtALaterPlaceIsIgnored)
{
    // The flag in a later position is ignored and the normal start runs.
    app.set_args({"tovek-shell", "--verbose", "--recover-outbox", "a"});
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(taken_steps()[2], "start_replica");
    EXPECT_EQ(finished_tasks(), all_tasks);
}

TEST_F(SetupTest, WithoutSigningKeyTheUpdaterLogsOnceAndStillRuns)
{
    auto cfg = app.config();
    // With both keys cleared, the updater logs its disabled line exactly once and its task still
    // runs.
    cfg.updater_pubkey.clear();
    cfg.updater_standby_pubkey.clear();
    app.set_config(cfg);
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(finished_tasks(), all_tasks);
    const std::string line = "INFO tovek_shell::updater updater disabled: no TOVEK_UPDATER_PUBKEY at build time (forced-update check stays on)";
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

TEST_F(SetupTest, WithASigningKeyNothingIsLogged)
{
    auto cfg = app.config();
    // One key is enough for the updater to stay silent.
    cfg.updater_pubkey = "RWQkey";
    app.set_config(cfg);
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(finished_tasks(), all_tasks);
    EXPECT_TRUE(log.lines().empty());
}

class StartFailureTest : public SetupTest {
protected:
    void expect_start_failure(const std::string& text)
    {
        // Setup reports success even when the shell does not start; the failure appears only as a
        // warning, one dialog and the absence of steps, session and lock.
        ASSERT_TRUE(run().ok());
        EXPECT_TRUE(log.contains("WARN tovek_shell shell not started: " + text));
        ASSERT_TRUE(app.fake_dialogs().wait_for_messages(1));
        auto dialogs = app.fake_dialogs().messages();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "Tovek");
        EXPECT_EQ(dialogs[0].message, text);
        EXPECT_EQ(dialogs[0].kind, platform::MessageKind::Info);
        EXPECT_TRUE(taken_steps().empty());
        EXPECT_FALSE(app.try_state<session::SessionState>());
        EXPECT_FALSE(app.try_state<ShellLock>());

        // Nothing exits until the user closes the dialog; then the code is 0.
        EXPECT_TRUE(app.exit_requests().empty());
        // Closing the dialog lets the exit go ahead; stop_all waits for the task that was showing
        // it.
        app.fake_dialogs().close_messages();
        app.tasks().stop_all();
        EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
        EXPECT_EQ(app.fake_windows().opened_count(), 0);
    }
};

TEST_F(StartFailureTest, LockHeldElsewhere)
{
    auto data = *app.paths().app_data_dir;
    std::filesystem::create_directories(data);
    // Another file descriptor holds an exclusive, non-blocking flock on shell.lock, as a running
    // shell would.
    UniqueFd other(::open((data / "shell.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_NO_FATAL_FAILURE(expect_start_failure("Aplikácia Tovek už je otvorená."));
}

TEST_F(StartFailureTest, DataFolderCannotBeCreated)
{
    // A regular file where the data folder's parent should be makes the folder impossible to
    // create; the message carries the system's reason.
    testing::write_file(app.root() / "blocker", "");
    app.mutable_paths().app_data_dir = app.root() / "blocker" / "sk.tovek.shell";
    ASSERT_NO_FATAL_FAILURE(expect_start_failure("Priečinok aplikácie Tovek nie je dostupný (Not a directory)."));
}

TEST_F(StartFailureTest, NoDataFolderAtAll)
{
    // No data folder at all gives its own reason in the message.
    app.mutable_paths().app_data_dir.reset();
    ASSERT_NO_FATAL_FAILURE(expect_start_failure("Priečinok aplikácie Tovek nie je dostupný (the platform names no application-data folder)."));
}

TEST(StartupErrorDialogTest, DialogThatCannotBeShownStillEndsTheProcess)
{
    // A dialog service that drops the close callback without running it.
    class DroppingDialogs final : public platform::Dialogs {
    public:
        void show_message(platform::MessageDialog, std::function<void()>) override { }
        void show_question(platform::QuestionDialog, std::function<void(platform::QuestionAnswer)>) override { }
        void show_save_panel(platform::SavePanel, std::function<void(std::optional<std::filesystem::path>)>) override { }
    };
    // A minimal App whose dialogs drop everything and whose exit codes are collected; the other
    // services come from an embedded FakeApp.
    class App final : public platform::App {
    public:
        App()
            : platform::App(build_time_config())
        {
        }
        platform::Windows& windows() override { return fake.windows(); }
        platform::Dialogs& dialogs() override { return dropping; }
        platform::Opener& opener() override { return fake.opener(); }
        platform::Keychain& keychain() override { return fake.keychain(); }
        const platform::Paths& paths() override { return fake.paths(); }
        platform::Clock& clock() override { return fake.clock(); }
        platform::TaskRunner& tasks() override { return fake.tasks(); }
        std::vector<std::string> args() override { return {}; }
        // Main-thread work runs at once, on the caller.
        void run_on_main(std::function<void()> work) override { work(); }
        void request_exit(int code) override { exits.push_back(code); }

        FakeApp fake;
        DroppingDialogs dropping;
        std::vector<int> exits;
    } app;

    // Even though the close callback is dropped, the blocking call must return and request exit
    // code 0; otherwise join would not return.
    std::jthread thread([&](std::stop_token stop) { show_startup_error_blocking({"Tovek", "x"}, app, stop); });
    thread.join();
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST(StartupErrorDialogTest, StopRequestEndsTheWaitWithoutExiting)
{
    FakeApp app;
    std::stop_source source;
    // Stop is requested before the call, which then returns without exiting, while the dialog is
    // still handed to the loop.
    source.request_stop();
    show_startup_error_blocking({"Tovek", "x"}, app, source.get_token());
    app.run_on_loop([] {}); // the dialog was handed to the loop
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_EQ(app.fake_dialogs().messages().size(), 1u);
}

} // namespace
} // namespace tovek::shell
