/*
 * Checks how on_run_event handles exit requests according to the updater's phase and the
 * install-on-quit preference, and how on_second_instance reacts to a second launch. RunEventTest
 * gives a fake app a PrefsState and, where needed, an UpdaterState set to a phase. It then reads
 * whether the ExitRequest was prevented and whether the state records a running quit install.
 * SecondInstanceTest runs on_second_instance on the fake's loop, then runs the loop once more so
 * the work it posted takes effect, and inspects windows, focus counts and message dialogs.
 */
#include "main/run_events.h"

#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

namespace tovek::shell {
namespace {

using testing::FakeApp;
using testing::LogCapture;
using Phase = updater::UpdatePhase;

class RunEventTest : public ::testing::Test {
protected:
    // Every test has a PrefsState; enable_updates fills its cached prefs later.
    void SetUp() override { app.manage(std::make_shared<prefs::PrefsState>()); }

    updater::UpdaterState& enable_updates(updater::UpdatePhase phase, bool install_on_quit = true)
    {
        // true turns updates on; the disabled case below passes false.
        auto state = std::make_shared<updater::UpdaterState>(true);
        state->status_record.with([&](updater::UpdateStatus& status) { status.phase = phase; });
        app.manage(state);
        // The first member of the inner brace group is the install-on-quit switch that the tests
        // vary; the other values stay fixed.
        app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{std::nullopt, {install_on_quit, true}, std::nullopt};
        return *state;
    }

    bool quit(std::optional<int> code = std::nullopt)
    {
        // A request without a code is an ordinary quit; prevented is read back after the handler
        // has run.
        platform::ExitRequest request{code};
        on_run_event(app, request);
        return request.prevented;
    }

    // Waits for the tasks started so far (the install on quit ends the process
    // itself, which the double records as an exit request).
    std::vector<int> exits_after_tasks()
    {
        // stop_all waits for the tasks on_run_event started, so any exit they request is recorded
        // before it is read.
        app.tasks().stop_all();
        return app.exit_requests();
    }

    FakeApp app;
};

TEST_F(RunEventTest, ExitWithACodeIsNeverPrevented)
{
    // A request with an explicit code passes in every phase, Ready and Installing included, and
    // never starts a quit install; each phase gets a fresh app so no state carries over.
    for (auto phase : {Phase::Disabled, Phase::Idle, Phase::Checking, Phase::UpToDate, Phase::Available, Phase::Downloading, Phase::Ready,
             Phase::Installing, Phase::Error}) {
        FakeApp fresh;
        auto state = std::make_shared<updater::UpdaterState>(true);
        state->status_record.with([&](updater::UpdateStatus& status) { status.phase = phase; });
        fresh.manage(state);
        fresh.manage(std::make_shared<prefs::PrefsState>());
        // Zero, one and the largest int show that the code's value plays no part.
        for (int code : {0, 1, 2147483647}) {
            platform::ExitRequest request{code};
            on_run_event(fresh, request);
            EXPECT_FALSE(request.prevented) << updater::phase_word(phase) << " " << code;
        }
        EXPECT_FALSE(state->quit_install_running);
    }
}

TEST_F(RunEventTest, WithoutUpdaterStateOrWithUpdatesDisabledTheExitGoesOn)
{
    // First with no UpdaterState at all, then with updates disabled while an update is Ready.
    EXPECT_FALSE(quit());
    auto state = std::make_shared<updater::UpdaterState>(false);
    state->status_record.with([&](updater::UpdateStatus& status) { status.phase = Phase::Ready; });
    app.manage(state);
    EXPECT_FALSE(quit());
    EXPECT_FALSE(state->quit_install_running);
}

TEST_F(RunEventTest, PhasesWithoutAnUpdateToInstallLetTheExitGoOn)
{
    // Ready and Installing are left out of this list; each listed phase lets an ordinary quit
    // through.
    for (auto phase : {Phase::Idle, Phase::Checking, Phase::UpToDate, Phase::Available, Phase::Downloading, Phase::Error}) {
        FakeApp fresh;
        auto state = std::make_shared<updater::UpdaterState>(true);
        state->status_record.with([&](updater::UpdateStatus& status) { status.phase = phase; });
        fresh.manage(state);
        fresh.manage(std::make_shared<prefs::PrefsState>());
        platform::ExitRequest request;
        on_run_event(fresh, request);
        EXPECT_FALSE(request.prevented) << updater::phase_word(phase);
        EXPECT_FALSE(state->quit_install_running) << updater::phase_word(phase);
    }
}

TEST_F(RunEventTest, QuitDuringAnInstallIsPreventedAndRemembered)
{
    auto& state = enable_updates(Phase::Installing);
    // During an install, every quit is prevented and marked in the state; no new install task
    // starts, so no exit is recorded.
    EXPECT_TRUE(quit());
    EXPECT_TRUE(state.quit_install_running);
    EXPECT_TRUE(quit());
    EXPECT_TRUE(exits_after_tasks().empty());
}

TEST_F(RunEventTest, ReadyUpdateIsInstalledOnTheFirstQuitOnly)
{
    auto& state = enable_updates(Phase::Ready, true);
    // The first quit starts the install and is prevented; the second finds quit_install_running
    // set and starts nothing, so exactly one exit, with code 0, is recorded.
    EXPECT_TRUE(quit());
    EXPECT_TRUE(state.quit_install_running);
    EXPECT_TRUE(quit()); // while the install runs: prevented, nothing new starts
    EXPECT_EQ(exits_after_tasks(), std::vector<int>{0});
}

TEST_F(RunEventTest, ReadyUpdateIsLeftWhenInstallOnQuitIsOff)
{
    auto& state = enable_updates(Phase::Ready, false);
    // With install-on-quit off, a Ready update does not hold back the quit.
    EXPECT_FALSE(quit());
    EXPECT_FALSE(state.quit_install_running);
    EXPECT_TRUE(exits_after_tasks().empty());
}

class SecondInstanceTest : public ::testing::Test {
protected:
    // As the toolkit calls it, on the loop; then lets the loop run the work
    // it handed over for later.
    static void second_instance(FakeApp& target, std::vector<std::string> args)
    {
        target.run_on_loop([&] { on_second_instance(target, args, "/"); });
        target.run_on_loop([] {});
    }
    std::shared_ptr<testing::FakeWindow> open(std::string label)
    {
        platform::WindowSpec spec;
        spec.label = std::move(label);
        auto window = app.windows().open(std::move(spec));
        return app.fake_windows().fake(window.value()->label());
    }
    std::size_t recovery_dialogs()
    {
        std::size_t count = 0;
        for (const auto& dialog : app.fake_dialogs().messages()) {
            // Every message dialog must be the recovery notice, with these exact texts and the
            // Info kind; the count lets a test require exactly one.
            EXPECT_EQ(dialog.title, "Obnova neodoslaných dokladov");
            EXPECT_EQ(dialog.message, "Obnovu neodoslaných dokladov spustíte až po zatvorení aplikácie Tovek.");
            EXPECT_EQ(dialog.kind, platform::MessageKind::Info);
            ++count;
        }
        return count;
    }

    FakeApp app;
};

TEST_F(SecondInstanceTest, RecoveryArgumentShowsOneDialog)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t dialogs;
    };
    // The flag counts only as a whole argument, matched with case, in any position including the
    // first; repeating it still yields one dialog.
    for (const auto& c : std::vector<Case>{
             {{"tovek-shell", "--recover-outbox", "a", "b", "c"}, 1},
             {{"tovek-shell", "x", "--recover-outbox"}, 1},
             {{"tovek-shell", "--recover-outbox", "--recover-outbox"}, 1},
             {{"--recover-outbox"}, 1},
             {{"tovek-shell", "--recover-outbox=1"}, 0},
             {{"tovek-shell", "--Recover-Outbox"}, 0},
             {{"tovek-shell", "--recover-outbo"}, 0},
             {{"tovek-shell"}, 0},
         }) {
        FakeApp fresh;
        second_instance(fresh, c.args);
        EXPECT_EQ(fresh.fake_dialogs().messages().size(), c.dialogs) << ::testing::PrintToString(c.args);
    }
    // The fixture's own app then checks the dialog's texts.
    second_instance(app, {"tovek-shell", "--recover-outbox"});
    EXPECT_EQ(recovery_dialogs(), 1u);
}

TEST_F(SecondInstanceTest, MinimisedMainWindowIsRestoredShownAndFocused)
{
    // A replica window opened before main, so the test shows main is picked by its label and not
    // by opening order.
    auto other = open("replica-0123456789abcdef01234567");
    auto main = open("main");
    main->set_minimized(true);
    second_instance(app, {"tovek-shell"});
    EXPECT_FALSE(*main->is_minimized());
    EXPECT_TRUE(main->shown());
    EXPECT_EQ(main->focus_count(), 1);
    EXPECT_EQ(other->focus_count(), 0);
}

TEST_F(SecondInstanceTest, WithoutMainWindowTheFirstWindowComesToTheFront)
{
    // With no window labelled main, the first opened window is focused and the second is not; the
    // recovery dialog still appears.
    auto first = open("replica-aaaaaaaaaaaaaaaaaaaaaaaa");
    auto second = open("other");
    second_instance(app, {"tovek-shell", "--recover-outbox"});
    EXPECT_EQ(first->focus_count(), 1);
    EXPECT_EQ(second->focus_count(), 0);
    EXPECT_EQ(recovery_dialogs(), 1u);
}

TEST_F(SecondInstanceTest, FocusFailureIsLoggedAtDebugLevel)
{
    LogCapture log;
    auto main = open("main");
    main->fail_focus("window is gone");
    second_instance(app, {"tovek-shell"});
    // A focus error does not stop the handler; it yields exactly one debug line under the launcher
    // target.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG tovek_shell::launcher could not focus the window: window is gone"});
}

TEST_F(SecondInstanceTest, WithoutAnyWindowOnlyTheDialogAppears)
{
    second_instance(app, {"tovek-shell", "--recover-outbox"});
    EXPECT_EQ(recovery_dialogs(), 1u);
    // No window is opened to show the notice.
    EXPECT_EQ(app.fake_windows().opened_count(), 0);
}

} // namespace
} // namespace tovek::shell
