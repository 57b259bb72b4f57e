/*
 * Tests the updater's shared state and its helpers. It covers the starting record of UpdaterState
 * for an enabled and a disabled updater, and which phases let a stored package be discarded or
 * taken. It also covers how WakeSignal keeps a notification given before a wait, how the two
 * configured public keys become an ordered list, and how a status snapshot renders as JSON after
 * recorded events.
 */
#include "updater/updater.h"

#include "common/config.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// A default status with only the phase set, so that whole starting records can be compared.
UpdateStatus status_in(UpdatePhase phase)
{
    UpdateStatus status;
    status.phase = phase;
    return status;
}

TEST(UpdaterState, StartsIdleWhenEnabledAndDisabledOtherwise)
{
    UpdaterState enabled(true);
    EXPECT_EQ(enabled.status_record.copy(), status_in(UpdatePhase::Idle));
    UpdaterState disabled(false);
    EXPECT_EQ(disabled.status_record.copy(), status_in(UpdatePhase::Disabled));
    EXPECT_FALSE(disabled.downloaded_update.with([](const auto& slot) { return slot.has_value(); }));
    EXPECT_FALSE(disabled.last_manual_check.copy());
    // None of the four flags is set at construction.
    EXPECT_FALSE(disabled.check_requested || disabled.quit_install_running || disabled.download_prompt_shown || disabled.health_checked);
}

DownloadedUpdate package(std::string version)
{
    DownloadedUpdate update;
    update.offer.version = std::move(version);
    update.verified_key = "key";
    update.bytes = "bytes";
    return update;
}

TEST(UpdaterState, DiscardDropsAReadyPackageOnly)
{
    UpdaterState state(true);
    state.downloaded_update.set(package("0.3.0"));
    state.status_record.with([&](UpdateStatus& status) { status.phase = UpdatePhase::Downloading; });
    // While downloading, discard returns false and keeps the slot.
    EXPECT_FALSE(discard_downloaded_update(state));
    EXPECT_TRUE(state.downloaded_update.with([](const auto& slot) { return slot.has_value(); }));

    state.status_record.with([&](UpdateStatus& status) {
        status.phase = UpdatePhase::Ready;
        status.available_version = "0.3.0";
    });
    // In Ready, discard empties the slot and returns the record to Idle with no available version.
    EXPECT_TRUE(discard_downloaded_update(state));
    EXPECT_FALSE(state.downloaded_update.with([](const auto& slot) { return slot.has_value(); }));
    EXPECT_EQ(state.status_record.copy().phase, UpdatePhase::Idle);
    EXPECT_EQ(state.status_record.copy().available_version, std::nullopt);
}

TEST(UpdaterState, TakeLeavesTheSlotEmpty)
{
    UpdaterState state(true);
    state.downloaded_update.set(package("0.3.0"));
    auto taken = take_downloaded_update(state);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->offer.version, "0.3.0");
    EXPECT_EQ(taken->verified_key, "key");
    // Take moves the package out, so a second take finds nothing.
    EXPECT_FALSE(take_downloaded_update(state));
}

TEST(WakeSignal, ASignalGivenBeforeTheWaitEndsItAtOnceAndOnlyOnce)
{
    testing::FakeClock clock;
    WakeSignal wake;
    wake.notify();
    wake.notify();
    // Two notifications before the wait store a single signal, which ends this wait without
    // sleeping.
    EXPECT_TRUE(wake.wait(clock, 1h, {}));

    // The stored signal is spent: this wait runs until the clock passes it.
    std::jthread waiter([&] { EXPECT_TRUE(wake.wait(clock, 10s, {})); });
    // Advancing only after the waiter's sleep is registered keeps the advance from landing before
    // the wait starts. A wait that runs out also returns true.
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    clock.advance(10s);
}

TEST(WakeSignal, ASignalDuringTheWaitEndsIt)
{
    testing::FakeClock clock;
    WakeSignal wake;
    std::jthread waiter([&] { EXPECT_TRUE(wake.wait(clock, 4h, {})); });
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    wake.notify();
    waiter.join();
    // The fake clock records the requested 4 h even though the notification ended the sleep early.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{4h});
}

TEST(WakeSignal, StopEndsTheWaitWithFalse)
{
    testing::FakeClock clock;
    WakeSignal wake;
    std::stop_source stop;
    std::jthread waiter([&] { EXPECT_FALSE(wake.wait(clock, 4h, stop.get_token())); });
    ASSERT_TRUE(clock.wait_for_sleeps(1));
    // Only a stop makes wait return false; the jthread joins at the end of the scope.
    stop.request_stop();
}

TEST(UpdaterKeys, ActiveFirstTrimmedWithoutEmptyOrRepeatedKeys)
{
    struct Case {
        const char* active;
        const char* standby;
        std::vector<std::string> keys;
    } cases[] = {
        {"", "", {}},
        {"  \n", "\t", {}},
        {" A \n", "B", {"A", "B"}},
        {"", " B", {"B"}},
        {"A", " A\n", {"A"}},
    };
    // Both keys are trimmed, empty ones are dropped, and a standby equal to the active key after
    // trimming is dropped too, so "A" with " A" plus a newline gives just A. The active key is the
    // first one left, or none.
    for (const auto& c : cases) {
        auto cfg = build_time_config();
        cfg.updater_pubkey = c.active;
        cfg.updater_standby_pubkey = c.standby;
        EXPECT_EQ(updater_keys(cfg), c.keys) << c.active << "|" << c.standby;
        EXPECT_EQ(active_updater_key(cfg), c.keys.empty() ? std::nullopt : std::optional(c.keys.front()));
    }
}

TEST(UpdateStatusSnapshot, CopiesTheStatusAndReadsThePreferences)
{
    FakeApp app;
    app.manage(std::make_shared<prefs::PrefsState>());
    auto state = std::make_shared<UpdaterState>(true);
    app.manage(state);
    // The updater is linked to the app as in the other updater tests before the snapshot reads the
    // preferences.
    shell::link_updater(app);
    // The second preference member appears as installOnQuit true and autoDownload false in the
    // JSON.
    app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{std::nullopt, {true, false}, std::nullopt};
    record_update_event(*state, events::CheckStarted{});
    // The Available event's fourth field becomes lastCheckAt; its other optional fields stay null.
    record_update_event(*state, events::Available{"0.3.0", std::nullopt, std::nullopt, "2026-12-12T09:00:00Z"});
    EXPECT_EQ(update_status_to_json(update_status_snapshot(app)),
        R"({"enabled":true,"phase":"available","currentVersion":"0.2.1","availableVersion":"0.3.0","notes":null,)"
        R"("pubDate":null,"progress":null,"lastCheckAt":"2026-12-12T09:00:00Z","nextCheckAt":null,"error":null,)"
        R"("mandatory":false,"blockers":[],"prefs":{"installOnQuit":true,"autoDownload":false}})");
}

} // namespace
} // namespace tovek::updater
