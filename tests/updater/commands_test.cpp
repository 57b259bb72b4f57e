/*
 * Checks the update commands that answer callers with a JSON snapshot of the updater's status:
 * status, check, install and set-prefs. Each test changes the shared UpdaterState from the
 * fixture, mostly through status_record, then calls one command. It then inspects the returned
 * text, the check_requested flag and wake_pending(), which shows whether the background worker was
 * woken. Check requests are throttled on the fake clock's monotonic time. Blockers are gathered
 * from the sidecar only in phase ready. One test builds its own app around a disabled UpdaterState
 * to show that commands still answer but start nothing.
 */
#include "updater/updater.h"

#include "bridge/file_commands.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using testing_support::StatusSidecar;

class UpdateCommandsTest : public testing_support::UpdaterFixture {
protected:
    // Unwraps a command's Result. On failure it records a non-fatal test failure with the error
    // text and returns an empty string, so the caller's substring checks fail as well instead of
    // the test reading a missing value.
    std::string answer(Result<std::string> result)
    {
        // error() is streamed only when the result failed; for a success the message is empty.
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
        return result.ok() ? result.value() : std::string();
    }
};

TEST_F(UpdateCommandsTest, StatusAnswersTheSnapshot)
{
    // Only the two check times are set. Every other field in the expected text is the fixture's
    // default: enabled, idle, current version 0.2.1 and both prefs on.
    state->status_record.with([&](UpdateStatus& status) {
        status.last_check_at = "2026-12-12T08:00:00Z";
        status.next_check_at = "2026-12-12T12:00:00Z";
    });
    // The whole snapshot is compared as exact text, so key order and the explicit nulls are part
    // of what callers rely on.
    EXPECT_EQ(answer(update_status(app)),
        R"({"enabled":true,"phase":"idle","currentVersion":"0.2.1","availableVersion":null,"notes":null,"pubDate":null,)"
        R"("progress":null,"lastCheckAt":"2026-12-12T08:00:00Z","nextCheckAt":"2026-12-12T12:00:00Z","error":null,"mandatory":false,)"
        R"("blockers":[],"prefs":{"installOnQuit":true,"autoDownload":true}})");
}

TEST_F(UpdateCommandsTest, AReadyPackageListsWhatHoldsItBack)
{
    make_ready();
    // The sidecar reports two pending documents and a conflict. Only the conflict's presence
    // reaches the answer; its seq does not.
    StatusSidecar sidecar(R"({"pending":2,"conflict":{"seq":9}})");
    sidecar.run_in(app);
    // One busy operation stays held for as long as `busy` lives.
    auto busy = testing_support::hold_busy(app, 1);
    auto json = answer(update_status(app));
    EXPECT_NE(json.find(R"("phase":"ready")"), std::string::npos) << json;
    // Blockers appear in a fixed order: pending documents with their count, then conflict with no
    // count, then busy with its count.
    EXPECT_NE(json.find(R"("blockers":[{"kind":"pendingDocuments","count":2},{"kind":"conflict"},{"kind":"busy","count":1}])"), std::string::npos)
        << json;
    // A status call in phase ready asks the sidecar exactly once.
    EXPECT_EQ(sidecar.status_requests(), 1);
}

TEST_F(UpdateCommandsTest, OutsidePhaseReadyTheSidecarIsNotAsked)
{
    StatusSidecar sidecar(R"({"pending":2})");
    sidecar.run_in(app);
    // Phase Available has no downloaded package to hold back, so the blocker list stays empty and
    // the sidecar is never asked.
    state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::Available; });
    auto json = answer(update_status(app));
    EXPECT_NE(json.find(R"("blockers":[])"), std::string::npos) << json;
    EXPECT_EQ(sidecar.status_requests(), 0);
}

TEST_F(UpdateCommandsTest, ACheckIsAcceptedAtMostOnceInTenSeconds)
{
    // At t=0 the first check is accepted. The answer already says checking, the request flag is
    // raised and the worker is woken.
    auto first = answer(update_check(app));
    EXPECT_NE(first.find(R"("phase":"checking")"), std::string::npos) << first;
    // exchange(false) clears the flag, so later assertions see only requests made after this
    // point.
    EXPECT_TRUE(state->check_requested.exchange(false));
    EXPECT_TRUE(wake_pending());

    // Stands in for the worker finishing its check.
    state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::UpToDate; });
    // At t=3s the check is refused. The answer is just the current snapshot (upToDate), and no
    // flag is raised and nothing is woken.
    app.fake_clock().advance(3s);
    auto second = answer(update_check(app));
    EXPECT_NE(second.find(R"("phase":"upToDate")"), std::string::npos) << second;
    EXPECT_FALSE(state->check_requested);
    EXPECT_FALSE(wake_pending());

    // At t=9.999s the check is still inside the window and is refused.
    app.fake_clock().advance(6s + 999ms);
    (void)update_check(app);
    EXPECT_FALSE(state->check_requested);

    // At exactly t=10s a check is accepted again, so the window is shorter than ten full seconds
    // by nothing: 10s elapsed is enough.
    app.fake_clock().advance(1ms);
    auto third = answer(update_check(app));
    EXPECT_NE(third.find(R"("phase":"checking")"), std::string::npos) << third;
    EXPECT_TRUE(state->check_requested);
    EXPECT_TRUE(wake_pending());
}

TEST_F(UpdateCommandsTest, ACheckFollowsTheMonotonicClockNotTheWallClock)
{
    (void)update_check(app);
    // The flag is cleared by hand so only a second accepted check could set it again.
    state->check_requested = false;
    state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::UpToDate; });
    // The wall clock jumps a day ahead; no time has passed.
    app.fake_clock().set_now(app.fake_clock().now() + 24h);
    (void)update_check(app);
    EXPECT_FALSE(state->check_requested);
}

TEST_F(UpdateCommandsTest, ACheckClearsAnError)
{
    // A check from phase Error must move to checking and clear the stored error text in the same
    // answer.
    state->status_record.with([&](UpdateStatus& status) {
        status.phase = UpdatePhase::Error;
        status.error = "Aktualizácie sa nepodarilo skontrolovať. Skúsime to znova neskôr.";
    });
    auto json = answer(update_check(app));
    EXPECT_NE(json.find(R"("phase":"checking")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("error":null)"), std::string::npos) << json;
}

TEST(UpdateCommandsWithoutKeys, AnswerDisabledAndChangeNothing)
{
    testing::FakeApp app;
    // The false argument builds the updater as disabled. The app is assembled by hand instead of
    // through the fixture.
    auto state = std::make_shared<UpdaterState>(false);
    app.manage(state);
    app.manage(std::make_shared<prefs::PrefsState>());
    app.manage(std::make_shared<replica::ReplicaState>());
    shell::link_updater(app);
    auto checked = update_check(app);
    ASSERT_TRUE(checked.ok());
    // Only the first 38 characters are compared, which is enough to pin enabled false and phase
    // disabled.
    EXPECT_EQ(checked.value().substr(0, 38), R"({"enabled":false,"phase":"disabled","c)");
    EXPECT_FALSE(state->check_requested);
    // A refused check leaves last_manual_check unset, so it does not start a throttle window
    // either.
    EXPECT_FALSE(state->last_manual_check.copy());

    auto installed = update_install(app);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Automatické aktualizácie nie sú v tejto verzii aplikácie zapnuté.");

    // Prefs are still stored while updates are disabled. installOnQuit becomes false and
    // autoDownload keeps its default of true.
    auto set = update_set_prefs(app, false, std::nullopt);
    ASSERT_TRUE(set.ok());
    EXPECT_NE(set.value().find(R"("prefs":{"installOnQuit":false,"autoDownload":true})"), std::string::npos) << set.value();
}

TEST_F(UpdateCommandsTest, InstallBeforeADownloadIsRejected)
{
    // In the fixture's default phase, idle, no package has been downloaded, so install is refused
    // with that message.
    auto installed = update_install(app);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Aktualizácia ešte nie je stiahnutá.");
}

TEST_F(UpdateCommandsTest, InstallIsRejectedWithTheFirstBlockersText)
{
    make_ready();
    auto busy = testing_support::hold_busy(app, 1);
    // With one busy operation as the only blocker, the install error is that blocker's text.
    auto installed = update_install(app);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače.");
}

TEST_F(UpdateCommandsTest, SetPrefsChangesOnlyTheGivenSettings)
{
    (void)update_set_prefs(app, false, std::nullopt);
    // std::nullopt leaves a setting as it is. The first call turns installOnQuit off and this one
    // turns autoDownload off, without undoing the first.
    auto json = answer(update_set_prefs(app, std::nullopt, false));
    EXPECT_NE(json.find(R"("prefs":{"installOnQuit":false,"autoDownload":false}})"), std::string::npos) << json;
    // The change is persisted, not only reported in the answer.
    EXPECT_EQ(prefs::load_prefs(app).updates, (prefs::UpdatePrefs{false, false}));
    // A call with nothing to change still answers the current snapshot.
    auto unchanged = answer(update_set_prefs(app, std::nullopt, std::nullopt));
    EXPECT_NE(unchanged.find(R"("prefs":{"installOnQuit":false,"autoDownload":false}})"), std::string::npos) << unchanged;
}

TEST_F(UpdateCommandsTest, TurningOnAutoDownloadFetchesAWaitingOfferAtOnce)
{
    (void)update_set_prefs(app, std::nullopt, true);
    EXPECT_FALSE(wake_pending()); // nothing waits in phase idle

    // In phase Available an offer is waiting. Turning auto-download off must not wake the worker,
    // and turning it on must wake it so the download starts.
    state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::Available; });
    (void)update_set_prefs(app, std::nullopt, false);
    EXPECT_FALSE(wake_pending());
    (void)update_set_prefs(app, std::nullopt, true);
    EXPECT_TRUE(wake_pending());
}

} // namespace
} // namespace tovek::updater
