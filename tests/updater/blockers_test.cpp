/*
 * Checks install blockers in three layers: the message for each blocker, the order in which
 * install_blockers derives blockers from an activity snapshot, and install_blocker_state, which
 * builds that snapshot from a live app. The probe tests run a StatusSidecar, a loopback server
 * answering the status request, inside the fixture's app and read what the probe made of its
 * answer, failure or silence; others hold the operation lock or busy counters around a probe.
 */
#include "updater/blockers.h"

#include "bridge/file_commands.h"
#include "main/updater_links.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing_support::StatusSidecar;

struct TextCase {
    const char* name;
    InstallBlocker blocker;
    const char* text;
};

class BlockerTextTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(BlockerTextTest, SaysWhatTheInstallWaitsFor) { EXPECT_EQ(blocker_text(GetParam().blocker), GetParam().text); }

// One document takes one word form while two and five take another; the largest 64-bit count
// prints whole, and the busy message ignores its count.
INSTANTIATE_TEST_SUITE_P(Texts, BlockerTextTest,
    ::testing::Values(TextCase{"OnePendingDocument", {BlockerKind::PendingDocuments, 1}, "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu."},
        TextCase{"TwoPendingDocuments", {BlockerKind::PendingDocuments, 2}, "Aktualizácia sa nainštaluje po odoslaní 2 offline dokladov."},
        TextCase{"FivePendingDocuments", {BlockerKind::PendingDocuments, 5}, "Aktualizácia sa nainštaluje po odoslaní 5 offline dokladov."},
        TextCase{"ManyPendingDocuments", {BlockerKind::PendingDocuments, 18446744073709551615u},
            "Aktualizácia sa nainštaluje po odoslaní 18446744073709551615 offline dokladov."},
        TextCase{"Syncing", {BlockerKind::Syncing, std::nullopt}, "Aktualizácia sa nainštaluje po dokončení synchronizácie."},
        TextCase{"Conflict", {BlockerKind::Conflict, std::nullopt}, "Aktualizácia sa nainštaluje po vyriešení konfliktu synchronizácie."},
        TextCase{"Busy", {BlockerKind::Busy, 1}, "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače."},
        TextCase{"BusyTwice", {BlockerKind::Busy, 2}, "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
    const char* name;
    ActivitySnapshot snapshot;
    std::vector<InstallBlocker> blockers;
};

class BlockerListTest : public ::testing::TestWithParam<ListCase> { };

TEST_P(BlockerListTest, ListsBlockersInReportingOrder) { EXPECT_EQ(install_blockers(GetParam().snapshot), GetParam().blockers); }

// Shared expectations for the blockers that carry no count.
const InstallBlocker syncing{BlockerKind::Syncing, std::nullopt};
const InstallBlocker conflict{BlockerKind::Conflict, std::nullopt};

// Snapshots give pending count, conflict, sync probe, busy count and held lock in that order, as
// EverythingAtOnce shows: 3, conflict, read status, 2 and a held lock yield pending 3, conflict,
// syncing, busy 2. A failed request and a held lock merge into one syncing blocker, and without a
// read status pending and conflict are dropped.
INSTANTIATE_TEST_SUITE_P(Orders, BlockerListTest,
    ::testing::Values(ListCase{"NothingRuns", {0, false, SyncProbe::NoSidecar, 0, false}, {}},
        ListCase{"AQuietSidecar", {0, false, SyncProbe::StatusRead, 0, false}, {}},
        ListCase{"EverythingAtOnce", {3, true, SyncProbe::StatusRead, 2, true},
            {{BlockerKind::PendingDocuments, 3}, conflict, syncing, {BlockerKind::Busy, 2}}},
        ListCase{"AFailedStatusRequestCountsAsSyncing", {0, false, SyncProbe::RequestFailed, 0, false}, {syncing}},
        ListCase{"AFailedStatusRequestAndAHeldLockAreOneBlocker", {0, false, SyncProbe::RequestFailed, 0, true}, {syncing}},
        ListCase{"WithoutASidecarOnlyTheLockAndTheCounter", {4, true, SyncProbe::NoSidecar, 1, true}, {syncing, {BlockerKind::Busy, 1}}},
        ListCase{"CountsOfAFailedRequestAreIgnored", {4, true, SyncProbe::RequestFailed, 0, false}, {syncing}},
        ListCase{"OnlyASave", {0, false, SyncProbe::NoSidecar, 1, false}, {{BlockerKind::Busy, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

class BlockerProbeTest : public testing_support::UpdaterFixture { };

TEST_F(BlockerProbeTest, ReadsTheSidecarsStatus)
{
    struct Case {
        const char* name;
        const char* status;
        std::uint64_t pending;
        bool conflict;
    } cases[] = {
        {"pending and conflict", R"({"prepared":true,"pending":2,"syncEnabled":true,"conflict":{"seq":4}})", 2, true},
        {"quiet", R"({"prepared":true,"pending":0,"syncEnabled":true,"conflict":null})", 0, false},
        {"negative pending", R"({"pending":-1,"conflict":[]})", 0, false},
        {"fractional pending", R"({"pending":2.5,"conflict":"yes"})", 0, false},
        {"text pending", R"({"pending":"3"})", 0, false},
        {"not an object", R"([1,2])", 0, false},
    };
    // Every body counts as StatusRead however malformed: pending counts only as a non-negative
    // integer and conflict only as an object, so -1, 2.5 and "3" give 0 while null, [] and "yes"
    // give false. Each probe sends exactly one status request.
    for (const auto& c : cases) {
        StatusSidecar sidecar(c.status);
        sidecar.run_in(app);
        auto snapshot = install_blocker_state(app, true);
        EXPECT_EQ(snapshot.sync_probe, SyncProbe::StatusRead) << c.name;
        EXPECT_EQ(snapshot.pending_count, c.pending) << c.name;
        EXPECT_EQ(snapshot.has_conflict, c.conflict) << c.name;
        EXPECT_FALSE(snapshot.op_running) << c.name;
        EXPECT_EQ(sidecar.status_requests(), 1) << c.name;
    }
}

TEST_F(BlockerProbeTest, ASidecarThatFailsToAnswerCountsAsSyncing)
{
    // A connection closed without a reply and a 500 answer both count as a failed request;
    // set_status replaces the constructor's answer before the sidecar runs.
    for (const auto& answer : {LoopbackServer::close, LoopbackServer::answer(500, R"({"detail":"x"})")}) {
        StatusSidecar sidecar(LoopbackServer::close);
        sidecar.set_status(answer);
        sidecar.run_in(app);
        auto snapshot = install_blocker_state(app, true);
        EXPECT_EQ(snapshot.sync_probe, SyncProbe::RequestFailed);
        EXPECT_EQ(install_blockers(snapshot), std::vector<InstallBlocker>{syncing});
    }
}

TEST_F(BlockerProbeTest, ASidecarThatDoesNotAnswerInTimeCountsAsSyncing)
{
    StatusSidecar sidecar(LoopbackServer::hang);
    sidecar.run_in(app);
    // The hanging server never answers, so the 200ms bound ends the probe, which reports a failed
    // request and no pending count.
    auto snapshot = install_blocker_state(app, true, 200ms);
    EXPECT_EQ(snapshot.sync_probe, SyncProbe::RequestFailed);
    EXPECT_EQ(snapshot.pending_count, 0u);
}

TEST_F(BlockerProbeTest, WithoutASidecarNothingIsAsked)
{
    auto snapshot = install_blocker_state(app, true);
    EXPECT_EQ(snapshot, (ActivitySnapshot{0, false, SyncProbe::NoSidecar, 0, false}));
}

TEST_F(BlockerProbeTest, TriesTheOperationLockOnlyWhenAllowedAndGivesItBack)
{
    {
        // The lock stays held on this thread for the whole block; a probe allowed to try it finds
        // it taken, while a probe not allowed reports false.
        auto held = replica::lock_replica_ops(app);
        // The probe runs on another thread, as a command task would.
        ActivitySnapshot tried, untried;
        std::thread([&] {
            tried = install_blocker_state(app, true);
            untried = install_blocker_state(app, false);
        }).join();
        EXPECT_TRUE(tried.op_running);
        EXPECT_FALSE(untried.op_running);
    }
    // After release the probe finds the lock free and must hand it back, or the try_lock below
    // would fail.
    EXPECT_FALSE(install_blocker_state(app, true).op_running);
    EXPECT_TRUE(replica::try_lock_replica_ops(app).has_value());
}

TEST_F(BlockerProbeTest, WithoutAReplicaStateNoLockIsTried)
{
    // A FakeApp with only the updater linked has no replica state, so even an allowed probe
    // reports nothing.
    testing::FakeApp bare;
    shell::link_updater(bare);
    EXPECT_EQ(install_blocker_state(bare, true), (ActivitySnapshot{0, false, SyncProbe::NoSidecar, 0, false}));
}

TEST_F(BlockerProbeTest, CountsRunningSavesAndPrints)
{
    // The counter reads 2 only while busy is held.
    auto busy = testing_support::hold_busy(app, 2);
    auto snapshot = install_blocker_state(app, true);
    EXPECT_EQ(snapshot.busy_count, 2u);
}

} // namespace
} // namespace tovek::updater
