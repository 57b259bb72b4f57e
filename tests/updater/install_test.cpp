/*
 * Drives install_update and install_on_quit through the checks that come before the platform
 * install. These cover updates switched off, no ready package, a held replica lock, sidecar or
 * busy blockers, an offer that was withdrawn or cannot be confirmed, and a package that has
 * already been taken. No installer is registered, so every install that gets past the checks
 * fails, and the tests look at what remains afterwards: the phase, the package slot, the wake
 * flag, exit requests and log lines. Together the tests show the order of the checks: the lock
 * wait comes before the sidecar, the blockers come before the endpoint check, and that check comes
 * before the package is taken.
 */
#include "updater/install.h"

#include "bridge/file_commands.h"
#include "replica/sidecar.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LoopbackServer;
using testing_support::StatusSidecar;

// Returned when the replica lock stays held for ten seconds, or when the sidecar does not answer.
constexpr const char* syncing_text = "Aktualizácia sa nainštaluje po dokončení synchronizácie.";
// Returned when the phase is not Ready, or when the package has already been taken.
constexpr const char* not_downloaded_text = "Aktualizácia ešte nie je stiahnutá.";
// The text a failing platform install leaves, both as the returned error and as the status error.
constexpr const char* install_failed_text = "Aktualizáciu sa nepodarilo nainštalovať. Skúsime to znova neskôr.";

// No installer in place is registered here, so every install that gets that
// far fails as a failing platform install does.
class InstallTest : public testing_support::UpdaterFixture {
protected:
    // The install on a task thread, as a command task runs it.
    std::future<Result<void>> install_in_background(RestartAfterwards restart)
    {
        // The install runs on its own thread, so the test thread can drive the fake clock while
        // the install sleeps.
        return std::async(std::launch::async, [this, restart] { return install_update(app, restart); });
    }

    // Used for log lines whose tail carries a failure detail the test does not fix.
    bool logged_starting_with(const LogCapture& log, std::string_view prefix)
    {
        for (const auto& line : log.lines()) {
            if (line.starts_with(prefix))
                return true;
        }
        return false;
    }
};

TEST_F(InstallTest, RefusesWhenUpdatesAreDisabled)
{
    // A separate app whose UpdaterState is built with false. Its refusal shows that the disabled
    // check needs no prefs and no ready package.
    testing::FakeApp disabled;
    disabled.manage(std::make_shared<UpdaterState>(false));
    disabled.manage(std::make_shared<replica::ReplicaState>());
    auto installed = install_update(disabled, RestartAfterwards::Yes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Automatické aktualizácie nie sú v tejto verzii aplikácie zapnuté.");
}

TEST_F(InstallTest, RefusesWhileNothingIsReady)
{
    // Every phase except Ready is refused with the same text, and the phase is left as it was.
    // Installing is among them, so a second install cannot start over a running one.
    for (auto phase : {UpdatePhase::Idle, UpdatePhase::Available, UpdatePhase::Downloading, UpdatePhase::Installing, UpdatePhase::Error}) {
        state->status_record.with([&](UpdateStatus& status) { status.phase = phase; });
        auto installed = install_update(app, RestartAfterwards::Yes);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), not_downloaded_text);
        EXPECT_EQ(status().phase, phase);
    }
    // No case reached the endpoint check.
    EXPECT_TRUE(facility->check_keys.empty());
}

TEST_F(InstallTest, AReplicaOperationHeldForTenSecondsRefusesWithoutAskingTheSidecar)
{
    make_ready();
    StatusSidecar sidecar(R"({"pending":0,"conflict":null})");
    sidecar.run_in(app);
    auto held = replica::lock_replica_ops(app);
    auto installed = install_in_background(RestartAfterwards::Yes);
    // The install sleeps exactly once, for 10 s of fake time. Advancing the clock by 10 s ends
    // that wait without real time passing, and the install then gives up.
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    EXPECT_EQ(app.fake_clock().sleeps().front(), 10s);
    app.fake_clock().advance(10s);
    ASSERT_EQ(installed.wait_for(10s), std::future_status::ready);
    auto result = installed.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), syncing_text);
    // The sidecar was never asked, so the lock wait comes before the blocker check.
    EXPECT_EQ(sidecar.status_requests(), 0);
    // The package stays in place and the phase stays Ready, so a later attempt can still install.
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_TRUE(slot_filled());
}

TEST_F(InstallTest, AReplicaOperationThatEndsInTimeLetsTheInstallGoOn)
{
    make_ready();
    endpoint_offers("0.3.0");
    std::future<Result<void>> installed;
    {
        // The lock is released when the block ends, once the install is seen sleeping. The install
        // then finishes without the fake clock being advanced.
        auto held = replica::lock_replica_ops(app);
        installed = install_in_background(RestartAfterwards::Yes);
        ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    }
    ASSERT_EQ(installed.wait_for(10s), std::future_status::ready);
    (void)installed.get();
    // The install passed the wait: one endpoint check was made, and the failing install moved the
    // phase off Ready.
    EXPECT_NE(status().phase, UpdatePhase::Ready);
    EXPECT_EQ(facility->check_keys.size(), 1u);
    // The install let go of the lock.
    EXPECT_TRUE(replica::try_lock_replica_ops(app).has_value());
}

TEST_F(InstallTest, ABlockerRefusesWithTheFirstBlockersTextAndKeepsThePackage)
{
    // A null text means the expected refusal is the one for the busy save or print held below. A
    // pending count of -1 is not a blocker.
    struct Case {
        const char* status;
        const char* text;
    } cases[] = {
        {R"({"pending":1,"conflict":{"seq":1}})", "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu."},
        {R"({"pending":2,"conflict":null})", "Aktualizácia sa nainštaluje po odoslaní 2 offline dokladov."},
        {R"({"pending":0,"conflict":{"seq":1}})", "Aktualizácia sa nainštaluje po vyriešení konfliktu synchronizácie."},
        {R"({"pending":-1,"conflict":null})", nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts again from a ready package.
        make_ready();
        StatusSidecar sidecar(c.status);
        sidecar.run_in(app);
        // Busy is held in every case, but only the last case reports it. This shows that pending
        // documents come before a conflict, and a conflict comes before busy.
        auto busy = testing_support::hold_busy(app, 1);
        auto installed = install_update(app, RestartAfterwards::Yes);
        ASSERT_FALSE(installed) << c.status;
        EXPECT_EQ(installed.error(), c.text ? c.text : "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače.") << c.status;
        EXPECT_EQ(status().phase, UpdatePhase::Ready) << c.status;
        EXPECT_TRUE(slot_filled()) << c.status;
    }
    EXPECT_TRUE(facility->check_keys.empty());
}

TEST_F(InstallTest, ASidecarThatDoesNotAnswerCountsAsASynchronisation)
{
    make_ready();
    // The sidecar closes the connection without answering.
    StatusSidecar sidecar(LoopbackServer::close);
    sidecar.run_in(app);
    auto installed = install_update(app, RestartAfterwards::Yes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), syncing_text);
}

TEST_F(InstallTest, AWithdrawnUpdateIsDroppedAndTheLoopWakes)
{
    struct Case {
        const char* name;
        // nullopt means the endpoint offers nothing at all.
        std::optional<updater::UpdateOffer> answer;
    } cases[] = {
        {"a newer version", testing_support::test_offer("0.3.1")},
        {"nothing", std::nullopt},
        {"held back for everyone", testing_support::test_offer("0.3.0", R"({"rollout":0})")},
    };
    for (const auto& c : cases) {
        LogCapture log;
        make_ready();
        // The queued answer is what the install's endpoint check receives.
        facility->checks.push_back(c.answer);
        auto installed = install_update(app, RestartAfterwards::Yes);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), "Táto aktualizácia už nie je aktuálna. Skontrolujeme, či je dostupná novšia.") << c.name;
        // A withdrawn offer clears the available version, empties the slot and wakes the loop, so
        // the loop can look for a newer offer.
        EXPECT_EQ(status().phase, UpdatePhase::Idle) << c.name;
        EXPECT_EQ(status().available_version, std::nullopt) << c.name;
        EXPECT_FALSE(slot_filled()) << c.name;
        EXPECT_TRUE(wake_pending()) << c.name;
        EXPECT_TRUE(log.contains("INFO tovek_shell::updater the downloaded update is no longer offered; it will not be installed")) << c.name;
    }
    // The confirmation check ran with a 5 s timeout.
    EXPECT_EQ(facility->check_timeouts.back(), 5s);
    EXPECT_TRUE(app.exit_requests().empty());
}

TEST_F(InstallTest, AnUnreachableEndpointStopsOnlyTheInstallOnQuit)
{
    LogCapture log;
    make_ready();
    endpoint_fails();
    // On quit, an offer that cannot be confirmed keeps the package for the next quit, but the
    // process still ends with code 0.
    install_on_quit(app);
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater the update endpoint did not answer; the install on quit waits for a confirmed offer"));
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater update not installed on quit: Aktualizáciu sa bez pripojenia nepodarilo overiť. "
                             "Nainštaluje sa pri ďalšom zatvorení aplikácie."));
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_TRUE(slot_filled());
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});

    // A manual install goes ahead.
    endpoint_fails();
    (void)install_update(app, RestartAfterwards::Yes);
    // A manual install does not wait for a confirmed offer.
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater installing update 0.3.0 (restart afterwards: true)"));

    // So does an install on quit of a mandatory update.
    make_ready(true);
    endpoint_fails();
    (void)install_update(app, RestartAfterwards::No);
    // The mandatory install on quit proceeds without restarting afterwards.
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater installing update 0.3.0 (restart afterwards: false)"));
}

TEST_F(InstallTest, AFailedInstallLeavesTheApplicationRunningInPhaseError)
{
    LogCapture log;
    make_ready();
    // The endpoint confirms the same version, so the install reaches the platform install, which
    // fails.
    endpoint_offers("0.3.0");
    auto installed = install_update(app, RestartAfterwards::Yes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), install_failed_text);
    EXPECT_EQ(status().phase, UpdatePhase::Error);
    EXPECT_EQ(status().error, install_failed_text);
    // The version stays known, but the package was used up, and no exit follows since nobody quit.
    EXPECT_EQ(status().available_version, "0.3.0");
    EXPECT_FALSE(slot_filled());
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_TRUE(logged_starting_with(log, "WARN tovek_shell::updater update install failed: "));
}

TEST_F(InstallTest, AFailedInstallEndsTheProcessWhenTheUserQuitMeanwhile)
{
    make_ready();
    endpoint_offers("0.3.0");
    // This stands for a user who quit while the install ran. The failure then ends the process
    // with code 0.
    state->quit_install_running = true;
    auto installed = install_update(app, RestartAfterwards::Yes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

TEST_F(InstallTest, AFailedInstallOnQuitEndsTheProcessOnce)
{
    LogCapture log;
    make_ready();
    endpoint_offers("0.3.0");
    state->quit_install_running = true; // as the run-event callback leaves it
    install_on_quit(app);
    // Exactly one exit request is made, not one from the failure and another from the quit.
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(log.contains(std::string("INFO tovek_shell::updater update not installed on quit: ") + install_failed_text));
}

TEST_F(InstallTest, AQuitWhileAnotherInstallRunsLeavesTheEndToThatInstall)
{
    LogCapture log;
    // Another install is simulated as running. The refusal leaves the exit to that install.
    state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::Installing; });
    install_on_quit(app);
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_TRUE(log.contains(std::string("INFO tovek_shell::updater update not installed on quit: ") + not_downloaded_text));
}

TEST_F(InstallTest, ThePackageCanBeTakenOnlyOnce)
{
    LogCapture log;
    make_ready();
    endpoint_offers("0.3.0");
    (void)take_downloaded_update(*state);
    auto installed = install_update(app, RestartAfterwards::Yes);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), not_downloaded_text);
    // Unlike the phase refusals, a missing package under Ready moves the phase to Error.
    EXPECT_EQ(status().phase, UpdatePhase::Error);
    EXPECT_EQ(status().error, not_downloaded_text);
    // The refusal comes before the install announces itself in the log.
    EXPECT_FALSE(logged_starting_with(log, "INFO tovek_shell::updater installing update"));
}

} // namespace
} // namespace tovek::updater
