/*
 * Exercises the updater's wait arithmetic, a single update pass and the background loop against
 * fake HTTP, update-facility, dialog and clock objects. UpdatePassTest registers preferences, a
 * session over the fake HTTP client, the shared UpdaterState and the fake facility in a FakeApp,
 * then links them with link_updater. Each pass test queues check answers and per-key downloads,
 * calls run_update_pass, and reads the status record back. UpdateLoopTest runs run_updater on a
 * std::jthread and drives it through the fake clock, so assertions wait for recorded sleeps
 * instead of real time. Check answers are consumed in queue order, so the pushes must match the
 * checks a pass makes.
 */
#include "updater/loop.h"

#include "common/config.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "updater/installer.h"
#include "support/fake_platform.h"
#include "support/fake_update_facility.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using updater::DownloadFailure;
using updater::DownloadFailureKind;
using updater::UpdateOffer;
using testing::FakeApp;
using testing::FakeHttpClient;
using testing::FakeUpdateFacility;
using testing::LogCapture;

// The expectations fit a wait spread over the whole uint32 range, from 12960s (3.6 h) at 0 to
// 15840s (4.4 h) at the maximum.
TEST(UpdateWaits, NormalWaitSpansThreePointSixToFourPointFourHours)
{
    EXPECT_EQ(normal_wait(0), 12960s);
    EXPECT_EQ(normal_wait(4294967295u), 15840s);
    // 2^31 lies just past the middle of 0..4294967295, so an even spread gives 14400s plus about a
    // third of a microsecond; the bounds require it to land within one millisecond above four
    // hours.
    auto middle = normal_wait(2147483648u);
    EXPECT_GT(middle, 14400s);
    EXPECT_LT(middle, 14400s + 1ms);
    EXPECT_NE(middle % 1s, 0ns); // the fraction of a second is kept
}

TEST(UpdateWaits, FailuresBackOffUpToAnHour)
{
    // The wait doubles from 5 minutes: 5, 10, 20, 40, then 80 is capped at 60.
    std::chrono::minutes expected[] = {5min, 10min, 20min, 40min, 60min, 60min, 60min};
    for (std::uint32_t n = 1; n <= 7; ++n)
        EXPECT_EQ(failure_wait(n), expected[n - 1]) << n;
    // The largest count must not overflow the doubling; it stays at the cap.
    EXPECT_EQ(failure_wait(UINT32_MAX), 60min);
}

TEST(UpdateWaits, NextWaitByOutcome)
{
    // Each row gives the outcome and the failure count going in, with the mandatory and
    // health-checked flags, and then the wait, the new count and the forced flag expected out.
    struct Case {
        PassOutcome outcome;
        std::uint32_t failures;
        bool mandatory;
        bool health_checked;
        std::chrono::nanoseconds wait;
        std::uint32_t counter;
        bool forced;
    } cases[] = {
        {PassOutcome::Normal, 4, true, true, 12960s, 0, false},
        {PassOutcome::Blocked, 4, true, true, 30s, 0, false},
        {PassOutcome::Postponed, 4, true, true, 600s, 0, false},
        {PassOutcome::Failure, 0, true, true, 5min, 1, false},
        {PassOutcome::Failure, 1, true, true, 10min, 2, false},
        {PassOutcome::Failure, 2, true, true, 20min, 3, true},
        {PassOutcome::Failure, 2, false, true, 20min, 3, false},
        {PassOutcome::Failure, 2, true, false, 20min, 3, false},
        {PassOutcome::Failure, 4, false, false, 60min, 5, false},
        {PassOutcome::Failure, UINT32_MAX, true, true, 60min, UINT32_MAX, true},
    };
    for (const auto& c : cases) {
        // With 0 as the third argument, Normal gets 12960s, the same as normal_wait(0). Outcomes
        // other than Failure reset the count to 0. Failure waits failure_wait(count + 1) and
        // stores count + 1, saturating at UINT32_MAX. Forced is expected only when the new count
        // reaches 3 or more with both flags set: from 2 failures with both flags the third failure
        // forces, but dropping either flag does not.
        auto next = next_wait(c.outcome, c.failures, 0, c.mandatory, c.health_checked);
        EXPECT_EQ(next.wait, c.wait) << c.failures;
        EXPECT_EQ(next.failures, c.counter) << c.failures;
        EXPECT_EQ(next.forced_without_offer, c.forced) << c.failures;
    }
}

// raw is parsed into raw_json, and the rollout cases carry their rollout field through it; the
// offer claims to replace the running 0.2.1.
UpdateOffer offer(std::string version, const char* raw = R"({"version":"0.3.0"})")
{
    UpdateOffer offer;
    offer.version = std::move(version);
    offer.current_version = "0.2.1";
    offer.notes = "Opravy";
    offer.pub_date = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 8h;
    offer.download_url = "https://download.example/p.tar.gz";
    offer.signature = "sig";
    offer.raw_json = json::Value::parse(raw);
    return offer;
}

ShellConfig keyed_config(const char* active, const char* standby)
{
    // Only the two signing keys are replaced. The fake facility keys its downloads by these same
    // strings, so "ACTIVE" and "STANDBY" select which queued download each key gets.
    auto cfg = build_time_config();
    cfg.updater_pubkey = active;
    cfg.updater_standby_pubkey = standby;
    return cfg;
}

class UpdatePassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.manage(std::make_shared<prefs::PrefsState>());
        app.manage(std::make_shared<session::SessionState>(http));
        app.manage(state);
        app.manage<updater::UpdateFacility>(facility);
        shell::link_updater(app);
        // Tests start with auto-download on and rollout place 42.
        set_prefs(true, 42);
    }

    void set_prefs(bool auto_download, std::uint8_t place)
    {
        // The first inner flag is always true; only auto-download and the rollout place vary.
        app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{std::nullopt, {true, auto_download}, place};
    }

    // The health check reports a minimum shell of 0.3.0, above the running 0.2.1, which the tests
    // below see make the update mandatory.
    void require_newer_shell() { http->queue(200, R"({"client":{"minShellVersion":"0.3.0"}})"); }

    UpdateStatus status() { return update_status_copy(*state); }

    // The fake clock's fixed time is what last_check_at and next_check_at are compared against.
    FakeApp app{keyed_config("ACTIVE", "STANDBY")};
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>(true);
    std::shared_ptr<FakeUpdateFacility> facility = std::make_shared<FakeUpdateFacility>();
};

TEST_F(UpdatePassTest, AnOfferIsDownloadedVerifiedAndKeptWithItsKey)
{
    LogCapture log;
    facility->checks.push_back(std::optional(offer("0.3.0")));
    facility->downloads.emplace("ACTIVE", std::string("package"));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);

    auto s = status();
    EXPECT_EQ(s.phase, UpdatePhase::Ready);
    EXPECT_EQ(s.available_version, "0.3.0");
    EXPECT_EQ(s.notes, "Opravy");
    EXPECT_EQ(s.pub_date, "2026-12-01T08:00:00Z");
    EXPECT_EQ(s.last_check_at, "2026-12-12T09:00:00Z");
    // "package" is 7 bytes, so progress reads 7 of 7.
    EXPECT_EQ(s.progress, (DownloadProgress{7, 7}));
    // A pass ending Ready leaves no next check time in the status.
    EXPECT_EQ(s.next_check_at, std::nullopt);
    auto slot = take_downloaded_update(*state);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->bytes, "package");
    EXPECT_EQ(slot->verified_key, "ACTIVE");
    EXPECT_EQ(slot->offer.version, "0.3.0");
    // When the active key verifies, only it is tried, with a 20 s check timeout and the running
    // version sent as a header.
    EXPECT_EQ(facility->check_keys, std::vector<std::string>{"ACTIVE"});
    EXPECT_EQ(facility->check_timeouts, std::vector<std::chrono::milliseconds>{20s});
    EXPECT_EQ(facility->check_headers, (updater::HttpHeaders{{"X-Tovek-Shell-Version", "0.2.1"}}));
    // The update check goes through the facility, so the single HTTP request is the health check.
    EXPECT_EQ(http->requests().size(), 1u); // the health check
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater update 0.3.0 available (running 0.2.1)"));
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater update 0.3.0 downloaded (7 bytes)"));
}

TEST_F(UpdatePassTest, NoOfferIsUpToDate)
{
    // With no check queued, the fake answers with no offer; the up-to-date result must clear this
    // earlier error.
    state->status_record.with([&](UpdateStatus& status) { status.error = "Stará."; });
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(status().phase, UpdatePhase::UpToDate);
    EXPECT_EQ(status().last_check_at, "2026-12-12T09:00:00Z");
    EXPECT_EQ(status().error, std::nullopt);
}

TEST_F(UpdatePassTest, ACheckErrorIsAFailure)
{
    LogCapture log;
    facility->checks.push_back(make_error("timed out"));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Failure);
    EXPECT_EQ(status().phase, UpdatePhase::Error);
    EXPECT_EQ(status().error, "Aktualizácie sa nepodarilo skontrolovať. Skúsime to znova neskôr.");
    EXPECT_EQ(status().last_check_at, "2026-12-12T09:00:00Z");
    EXPECT_TRUE(log.contains("WARN tovek_shell::updater update check failed: timed out"));
}

TEST_F(UpdatePassTest, RolloutWithPlaceFortyTwo)
{
    struct Case {
        const char* raw;
        bool manual;
        UpdatePhase phase;
    } cases[] = {
        {R"({"rollout":42})", false, UpdatePhase::UpToDate},
        {R"({"rollout":43})", false, UpdatePhase::Available},
        {R"({"rollout":42})", true, UpdatePhase::Available},
        {R"({"rollout":"50"})", true, UpdatePhase::UpToDate},
        {R"({"rollout":null})", false, UpdatePhase::Available},
    };
    // Auto-download is off, so an automatic pass stops at Available.
    set_prefs(false, 42);
    for (const auto& c : cases) {
        LogCapture log;
        // Resetting to Idle makes each row start from the same phase.
        state->status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::Idle; });
        state->check_requested = c.manual;
        facility->checks.push_back(std::optional(offer("0.3.0", c.raw)));
        // A manual pass downloads; without packages that fails, which is fine here.
        (void)run_update_pass(app, {});
        auto phase = status().phase;
        // Place 42 waits at rollout 42 but not at 43, so an install is included only when its
        // place is below the rollout. A manual check overrides the percentage and a null rollout
        // sets no limit. A rollout given as a string keeps the update back even on a manual check.
        EXPECT_EQ(phase == UpdatePhase::Error ? UpdatePhase::Available : phase, c.phase) << c.raw << " manual " << c.manual;
        if (c.phase == UpdatePhase::UpToDate && std::string(c.raw) == R"({"rollout":42})") {
            EXPECT_TRUE(log.contains("INFO tovek_shell::updater update 0.3.0 is rolling out to 42 % of installs; this one (place 42) waits"));
        }
    }
}

TEST_F(UpdatePassTest, AMandatoryUpdateIgnoresTheRollout)
{
    require_newer_shell();
    set_prefs(false, 42);
    // A rollout of 0 would hold the update back from every place, but the mandatory flag overrides
    // it, and the package is downloaded even though auto-download is off.
    facility->checks.push_back(std::optional(offer("0.3.0", R"({"rollout":0})")));
    facility->downloads.emplace("ACTIVE", std::string("package"));
    // The downloaded package is offered at once; the user answers later.
    app.fake_dialogs().queue_question_answer(platform::QuestionAnswer::Cancel);
    // Cancel leaves the downloaded package in place, and the pass reports Postponed.
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Postponed);
    EXPECT_TRUE(status().mandatory);
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_EQ(app.fake_dialogs().questions().size(), 1u);
}

TEST_F(UpdatePassTest, WithoutAutoDownloadTheOfferWaitsUnlessTheCheckIsManual)
{
    set_prefs(false, 0);
    facility->checks.push_back(std::optional(offer("0.3.0")));
    facility->downloads.emplace("ACTIVE", std::string("package"));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(status().phase, UpdatePhase::Available);
    // Without auto-download no download is attempted at all.
    EXPECT_TRUE(facility->download_keys.empty());

    state->check_requested = true;
    facility->checks.push_back(std::optional(offer("0.3.0")));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    // The pass consumes the manual request.
    EXPECT_FALSE(state->check_requested);
}

TEST_F(UpdatePassTest, NotesOfOnlyWhiteSpaceAreLeftOut)
{
    auto blank = offer("0.3.0");
    blank.notes = " \n\t ";
    // A missing pub_date stays missing in the status.
    blank.pub_date.reset();
    set_prefs(false, 0);
    facility->checks.push_back(std::optional(blank));
    (void)run_update_pass(app, {});
    EXPECT_EQ(status().phase, UpdatePhase::Available);
    EXPECT_EQ(status().notes, std::nullopt);
    EXPECT_EQ(status().pub_date, std::nullopt);
}

TEST_F(UpdatePassTest, APackageOnlyTheStandbyKeyVerifiesEndsReadyAfterOneWarning)
{
    LogCapture log;
    facility->checks.push_back(std::optional(offer("0.3.0")));
    facility->checks.push_back(std::optional(offer("0.3.0")));
    // Only a signature failure on the active key leads to a second check and download with the
    // standby key, each key getting its own check.
    facility->downloads.emplace("ACTIVE", DownloadFailure{DownloadFailureKind::Signature, "the package is signed by another key"});
    facility->downloads.emplace("STANDBY", std::string("package"));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_EQ(facility->check_keys, (std::vector<std::string>{"ACTIVE", "STANDBY"}));
    EXPECT_EQ(facility->download_keys, (std::vector<std::string>{"ACTIVE", "STANDBY"}));
    auto slot = take_downloaded_update(*state);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->verified_key, "STANDBY");
    std::size_t warnings = 0;
    for (const auto& line : log.lines())
        warnings += line.starts_with("WARN ");
    // The standby fallback logs exactly one warning, the one below.
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(log.contains("WARN tovek_shell::updater update is not signed by the active key (the package is signed by another key); trying the standby key"));
}

TEST_F(UpdatePassTest, WhenNoKeyVerifiesTheFirstSignatureErrorIsReported)
{
    struct Case {
        const char* name;
        std::optional<Result<std::optional<UpdateOffer>>> standby_check;
        std::optional<DownloadFailure> standby_download;
        const char* logged;
    } cases[] = {
        {"standby fails too", std::optional(offer("0.3.0")), DownloadFailure{DownloadFailureKind::Signature, "the signature does not match the package"},
            "the package is signed by another key"},
        {"standby offers nothing", Result<std::optional<UpdateOffer>>(std::optional<UpdateOffer>()), std::nullopt, "the package is signed by another key"},
        {"standby check fails", Result<std::optional<UpdateOffer>>(make_error("timed out")), std::nullopt, "timed out"},
        {"standby download breaks", std::optional(offer("0.3.0")), DownloadFailure{DownloadFailureKind::Transfer, "Download request failed with status: 500"},
            "Download request failed with status: 500"},
    };
    // Each row's active download fails on its signature; standby_check is the answer the standby
    // check gets. The logged error is the active key's signature error when the standby also fails
    // its signature or offers nothing, and the standby's own error when its check or transfer
    // breaks.
    for (const auto& c : cases) {
        LogCapture log;
        // Status and queues are reset so no row sees what an earlier row left.
        state->status_record.set(UpdateStatus{});
        facility->checks.clear();
        facility->downloads.clear();
        facility->checks.push_back(std::optional(offer("0.3.0")));
        facility->checks.push_back(*c.standby_check);
        facility->downloads.emplace("ACTIVE", DownloadFailure{DownloadFailureKind::Signature, "the package is signed by another key"});
        if (c.standby_download)
            facility->downloads.emplace("STANDBY", *c.standby_download);
        EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Failure) << c.name;
        EXPECT_EQ(status().phase, UpdatePhase::Error) << c.name;
        EXPECT_EQ(status().error, "Aktualizáciu sa nepodarilo stiahnuť. Skúsime to znova neskôr.") << c.name;
        // The offered version stays in the status even though no package is kept.
        EXPECT_EQ(status().available_version, "0.3.0") << c.name;
        EXPECT_FALSE(state->downloaded_update.with([](const auto& slot) { return slot.has_value(); })) << c.name;
        EXPECT_TRUE(log.contains(std::string("WARN tovek_shell::updater update download failed: ") + c.logged)) << c.name;
    }
}

TEST_F(UpdatePassTest, ATransferFailureDoesNotTryTheStandbyKey)
{
    facility->checks.push_back(std::optional(offer("0.3.0")));
    // A transfer failure does not lead to the standby key.
    facility->downloads.emplace("ACTIVE", DownloadFailure{DownloadFailureKind::Transfer, "the package is larger than announced"});
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Failure);
    EXPECT_EQ(facility->download_keys, std::vector<std::string>{"ACTIVE"});
    EXPECT_EQ(status().last_check_at, "2026-12-12T09:00:00Z");
}

// An installation this user cannot replace cannot update itself.
TEST_F(UpdatePassTest, AnInstallationThatCannotBeReplacedIsReportedWithoutAsking)
{
    LogCapture log;
    // A binary under build/bin is not an installed tree, so the pass records an error before any
    // check. The outcome is still Normal, so the loop waits its usual time.
    app.manage<updater::Installer>(updater::make_installer(app.root() / "build" / "bin" / "tovek-shell", updater::InstallLayout{}));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_TRUE(facility->check_keys.empty());
    EXPECT_EQ(status().error,
        "Aplikáciu Tovek nemožno aktualizovať: do priečinka, v ktorom je nainštalovaná, nemáte právo zapisovať. Aktualizujte ju tak, ako ste ju nainštalovali.");
    EXPECT_EQ(status().last_check_at, "2026-12-12T09:00:00Z");
    EXPECT_TRUE(log.contains("WARN tovek_shell::updater the app runs from a place it cannot replace (the shell does not run from an installed tree); "
                             "it cannot update itself"));
}

TEST_F(UpdatePassTest, AnInstallationThatCanBeReplacedIsChecked)
{
    auto app_dir = app.root() / "prefix" / "lib" / "tovek-shell";
    std::filesystem::create_directories(app_dir);
    // Under a prefix/lib layout the installation counts as replaceable, and the check goes ahead.
    app.manage<updater::Installer>(updater::make_installer(app_dir / "tovek-shell", updater::InstallLayout{}));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(facility->check_keys.size(), 1u);
    EXPECT_EQ(phase_word(status().phase), "upToDate");
}

TEST_F(UpdatePassTest, APassWhileDownloadingOrInstallingOnlyChecksHealth)
{
    // The pass leaves either phase unchanged, but the health check still runs.
    for (auto phase : {UpdatePhase::Downloading, UpdatePhase::Installing}) {
        state->status_record.with([&](UpdateStatus& status) { status.phase = phase; });
        // Each pass makes its own health request, so each iteration queues its own reply.
        require_newer_shell();
        EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
        EXPECT_TRUE(state->health_checked);
        EXPECT_EQ(status().phase, phase);
    }
    EXPECT_TRUE(facility->check_keys.empty());
}

TEST_F(UpdatePassTest, AReadyPackageThatIsWithdrawnIsDroppedAndTheCheckGoesOn)
{
    LogCapture log;
    state->status_record.with([&](UpdateStatus& status) {
        status.phase = UpdatePhase::Ready;
        status.available_version = "0.3.0";
    });
    DownloadedUpdate stored;
    stored.offer = offer("0.3.0");
    stored.bytes = "old";
    state->downloaded_update.set(std::move(stored));
    facility->checks.push_back(std::optional(offer("0.3.1"))); // re-validation: another version
    facility->checks.push_back(std::optional(offer("0.3.1"))); // the pass's own check
    facility->downloads.emplace("ACTIVE", std::string("newer"));
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    // Re-validation uses a short 5 s timeout; the pass's own check uses the usual 20 s.
    EXPECT_EQ(facility->check_timeouts, (std::vector<std::chrono::milliseconds>{5s, 20s}));
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_EQ(status().available_version, "0.3.1");
    // The old bytes are replaced by the new download.
    EXPECT_EQ(take_downloaded_update(*state)->bytes, "newer");
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater the downloaded update is no longer offered; dropping it"));
}

TEST_F(UpdatePassTest, ReValidation)
{
    struct Case {
        const char* name;
        std::optional<Result<std::optional<UpdateOffer>>> answer;
        bool mandatory;
        Revalidation expected;
    } cases[] = {
        {"same version", std::optional(offer("0.3.0")), false, Revalidation::StillOffered},
        {"same version held back for everyone", std::optional(offer("0.3.0", R"({"rollout":0})")), false, Revalidation::Withdrawn},
        {"held back but mandatory", std::optional(offer("0.3.0", R"({"rollout":0})")), true, Revalidation::StillOffered},
        {"place not consulted", std::optional(offer("0.3.0", R"({"rollout":1})")), false, Revalidation::StillOffered},
        {"newer version", std::optional(offer("0.3.1")), false, Revalidation::Withdrawn},
        {"nothing offered", Result<std::optional<UpdateOffer>>(std::optional<UpdateOffer>()), false, Revalidation::Withdrawn},
        {"endpoint unreachable", Result<std::optional<UpdateOffer>>(make_error("timed out")), false, Revalidation::Unconfirmed},
    };
    // Re-validation asks only whether the same version is still offered and whether rollout 0
    // holds it back for everyone. A mandatory update is kept, and the install's place is not
    // compared, so rollout 1 with place 42 still counts. An unreachable endpoint gives
    // Unconfirmed, not Withdrawn.
    for (const auto& c : cases) {
        DownloadedUpdate stored;
        stored.offer = offer("0.3.0");
        state->downloaded_update.set(std::move(stored));
        state->status_record.with([&](UpdateStatus& status) { status.mandatory = c.mandatory; });
        facility->checks.clear();
        facility->checks.push_back(*c.answer);
        EXPECT_EQ(revalidate_update(app), c.expected) << c.name;
    }
    // With no stored package there is nothing to confirm.
    state->downloaded_update.set(std::nullopt);
    EXPECT_EQ(revalidate_update(app), Revalidation::Unconfirmed);
}

TEST(UpdatePassWithoutKeys, NeverAsksTheEndpointAndStaysDisabled)
{
    // With both keys empty, the state is built with false.
    FakeApp app(keyed_config("", ""));
    auto http = std::make_shared<FakeHttpClient>();
    auto state = std::make_shared<UpdaterState>(false);
    auto facility = std::make_shared<FakeUpdateFacility>();
    app.manage(std::make_shared<prefs::PrefsState>());
    app.manage(std::make_shared<session::SessionState>(http));
    app.manage(state);
    app.manage<updater::UpdateFacility>(facility);
    shell::link_updater(app);
    // The health check still runs and marks the update mandatory.
    http->queue(200, R"({"client":{"minShellVersion":"0.3.0"}})");
    // Even a manual request does not reach the endpoint.
    state->check_requested = true;
    app.fake_dialogs().queue_question_answer(platform::QuestionAnswer::Cancel);
    EXPECT_EQ(run_update_pass(app, {}), PassOutcome::Normal);
    EXPECT_EQ(state->status_record.copy().phase, UpdatePhase::Disabled);
    EXPECT_TRUE(state->status_record.copy().mandatory);
    EXPECT_TRUE(facility->check_keys.empty());
    // Without keys only the download page can be offered.
    ASSERT_EQ(app.fake_dialogs().questions().size(), 1u);
    EXPECT_EQ(app.fake_dialogs().questions()[0].ok_label, "Stiahnuť");
}

class UpdateLoopTest : public UpdatePassTest {
protected:
    void start()
    {
        // The jthread passes its stop token to the loop, and its destructor requests stop and
        // joins, so tests that never stop it still end.
        loop = std::jthread([this](std::stop_token stop) { run_updater(app, stop); });
    }

    testing::FakeClock& clock() { return app.fake_clock(); }

    std::jthread loop;
};

TEST_F(UpdateLoopTest, FirstPassAfterTwentySecondsThenAboutFourHours)
{
    start();
    ASSERT_TRUE(clock().wait_for_sleeps(1));
    // The first wait is 20 s, and next_check_at announces it before the sleep.
    EXPECT_EQ(clock().sleeps().front(), 20s);
    EXPECT_EQ(status().next_check_at, "2026-12-12T09:00:20Z");
    // Advancing the fake clock by the whole sleep wakes the loop for its first pass.
    clock().advance(20s);
    ASSERT_TRUE(clock().wait_for_sleeps(2));
    auto second = clock().sleeps()[1];
    EXPECT_GE(second, 12960s);
    EXPECT_LE(second, 15840s);
    EXPECT_EQ(status().phase, UpdatePhase::UpToDate);
    EXPECT_EQ(status().last_check_at, "2026-12-12T09:00:20Z");
    loop.request_stop();
    loop.join();
}

TEST_F(UpdateLoopTest, AWakeSignalEndsTheWaitAtOnce)
{
    start();
    ASSERT_TRUE(clock().wait_for_sleeps(1));
    state->check_requested = true;
    // The notification ends the 20 s wait without advancing the clock; the pass then runs as a
    // manual one and clears the request.
    state->wake_loop.notify();
    ASSERT_TRUE(clock().wait_for_sleeps(2));
    EXPECT_EQ(facility->check_keys.size(), 1u);
    EXPECT_FALSE(state->check_requested);
}

TEST_F(UpdateLoopTest, FailingPassesBackOffAndASuccessResetsTheCounter)
{
    // Three failing checks are queued, after which the queue is empty, so the fourth pass succeeds
    // with no offer.
    for (int i = 0; i < 3; ++i)
        facility->checks.push_back(make_error("unreachable"));
    start();
    for (std::size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(clock().wait_for_sleeps(n));
        // Advancing by the latest sleep ends each wait in turn.
        clock().advance(clock().sleeps().back());
    }
    ASSERT_TRUE(clock().wait_for_sleeps(5));
    auto sleeps = clock().sleeps();
    // sleeps[0] is the 20 s start; each failure then doubles the wait from 5 minutes.
    EXPECT_EQ(sleeps[1], 5min);
    EXPECT_EQ(sleeps[2], 10min);
    EXPECT_EQ(sleeps[3], 20min);
    // The success resets the failure count, so the wait is a normal one again.
    EXPECT_GE(sleeps[4], 12960s);
    EXPECT_EQ(status().phase, UpdatePhase::UpToDate);
}

} // namespace
} // namespace tovek::updater
