/*
 * Tests the replica supervisor: the back-off rule of next_supervisor_wait, the supervise_replica
 * loop run on a jthread against the app's fake clock, single run_cycle calls judged by the
 * sidecar's status answer, and restarts of a dead sidecar. The fake clock records every sleep the
 * loop asks for and ends a sleep only when advanced. A test therefore steps the loop one cycle at
 * a time with pass_wait and compares the recorded waits. A lock taken with lock_replica_ops makes
 * a cycle be skipped without touching the sidecar.
 */
#include "replica/supervisor.h"

#include "replica/replica.h"
#include "replica_flow_fixture.h"

#include <atomic>
#include <future>

namespace tovek::replica {
namespace {

using testing_support::flow_owner;

struct WaitCase {
    const char* name;
    int last_wait;
    CycleOutcome outcome;
    int next_wait;
};

class SupervisorWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SupervisorWait, FollowsTheOutcomeOfTheCycle)
{
    const auto& c = GetParam();
    EXPECT_EQ(next_supervisor_wait(std::chrono::seconds(c.last_wait), c.outcome), std::chrono::seconds(c.next_wait));
}

// A good cycle resets the wait to 5 s, a failed one doubles it up to 60 s (40 doubles to 80 and is
// capped at 60), and a skipped cycle keeps the wait unchanged.
INSTANTIATE_TEST_SUITE_P(Outcomes, SupervisorWait,
    ::testing::Values(WaitCase{"GoodAfterFirst", 5, CycleOutcome::Good, 5},
        WaitCase{"GoodAfterLong", 60, CycleOutcome::Good, 5},
        WaitCase{"FailedDoubles", 5, CycleOutcome::Failed, 10},
        WaitCase{"FailedDoublesAgain", 20, CycleOutcome::Failed, 40},
        WaitCase{"FailedStopsAtSixty", 40, CycleOutcome::Failed, 60},
        WaitCase{"FailedStaysAtSixty", 60, CycleOutcome::Failed, 60},
        WaitCase{"SkippedKeepsFirst", 5, CycleOutcome::Skipped, 5},
        WaitCase{"SkippedKeepsLong", 40, CycleOutcome::Skipped, 40}),
    [](const auto& info) { return std::string(info.param.name); });

class Supervisor : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override { put_device_token(); }

    void TearDown() override
    {
        // The loop is stopped and joined before the base fixture tears down the app and sidecar it
        // uses.
        stop_loop();
        ReplicaFlowFixture::TearDown();
    }

    void start_loop()
    {
        // The jthread passes its stop token to supervise_replica; request_stop in stop_loop ends
        // the loop through that token.
        m_loop = std::jthread([this](std::stop_token stop) { supervise_replica(app, stop); });
    }

    void stop_loop()
    {
        if (m_loop.joinable()) {
            m_loop.request_stop();
            m_loop.join();
        }
    }

    // Lets the supervisor's `count`-th wait pass and waits (bounded) until it
    // has started the next one.
    void pass_wait(std::size_t count)
    {
        // Waits for the count-th sleep and advances the clock by that sleep's own length (index
        // count - 1). It then waits for sleep count + 1, which shows the cycle between them has
        // finished.
        ASSERT_TRUE(app.fake_clock().wait_for_sleeps(count));
        app.fake_clock().advance(app.fake_clock().sleeps().at(count - 1));
        ASSERT_TRUE(app.fake_clock().wait_for_sleeps(count + 1));
    }

    std::vector<std::chrono::nanoseconds> sleeps() { return app.fake_clock().sleeps(); }

    std::size_t count_of(const std::string& action_line)
    {
        auto actions = sidecar_side.actions();
        return static_cast<std::size_t>(std::count(actions.begin(), actions.end(), action_line));
    }

    std::jthread m_loop;
};

using Waits = std::vector<std::chrono::nanoseconds>;

TEST_F(Supervisor, WithoutASidecarEveryCycleWaitsFiveSeconds)
{
    start_loop();
    for (std::size_t i = 1; i <= 3; ++i)
        ASSERT_NO_FATAL_FAILURE(pass_wait(i));
    // Three passed waits leave four recorded sleeps, the last one still pending. Without a sidecar
    // every cycle is good.
    EXPECT_EQ(sleeps(), (Waits{5s, 5s, 5s, 5s}));
}

TEST_F(Supervisor, FailedCyclesDoubleTheWaitUpToSixtySecondsAndAGoodOneResetsIt)
{
    auto sidecar = sidecar_side.handle();
    open_replica(sidecar);
    sidecar_side.answer("status", 500, R"({"detail":"Databáza je poškodená."})");
    start_loop();
    for (std::size_t i = 1; i <= 5; ++i)
        ASSERT_NO_FATAL_FAILURE(pass_wait(i));
    // Five failing cycles give 5, 10, 20, 40, 60, and then the sixth wait stays at 60.
    EXPECT_EQ(sleeps(), (Waits{5s, 10s, 20s, 40s, 60s, 60s}));

    sidecar_side.answer("status", 200, R"({"syncEnabled":false,"conflict":null})");
    ASSERT_NO_FATAL_FAILURE(pass_wait(6));
    EXPECT_EQ(sleeps().back(), 5s);
    // One status request per cycle: six cycles, six requests.
    EXPECT_EQ(count_of("status {}"), 6u);
}

TEST_F(Supervisor, CyclesThatFindTheLockTakenAreSkippedWithTheSameWait)
{
    auto sidecar = sidecar_side.handle();
    open_replica(sidecar);
    sidecar_side.answer("status", 500, R"({"detail":"x"})");
    start_loop();
    ASSERT_NO_FATAL_FAILURE(pass_wait(1));
    {
        auto held = lock_replica_ops(app); // as a long replica_discard would
        ASSERT_NO_FATAL_FAILURE(pass_wait(2));
        ASSERT_NO_FATAL_FAILURE(pass_wait(3));
    }
    ASSERT_NO_FATAL_FAILURE(pass_wait(4));
    // Cycle 1 fails (5 to 10), cycles 2 and 3 find the lock and keep 10, and cycle 4 fails again
    // (10 to 20). Only cycles 1 and 4 reach the sidecar.
    EXPECT_EQ(sleeps(), (Waits{5s, 10s, 10s, 10s, 20s}));
    EXPECT_EQ(count_of("status {}"), 2u);
}

TEST_F(Supervisor, APaceRegisteredWithTheAppShortensItsSeconds)
{
    // With a pace of 1 ms, each of the five waiting seconds lasts 1 ms, so the wait is 5 ms.
    app.manage(std::make_shared<SupervisorPace>(SupervisorPace{1ms}));
    start_loop();
    ASSERT_NO_FATAL_FAILURE(pass_wait(1));
    EXPECT_EQ(sleeps(), (Waits{5ms, 5ms}));
}

TEST_F(Supervisor, StopsWhenAskedDuringItsWait)
{
    start_loop();
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    stop_loop();
    // Only the first sleep is recorded: the stop ends the wait and no cycle follows it.
    EXPECT_EQ(sleeps(), (Waits{5s}));
}

// A stop during a cycle cuts the sidecar's request short: the supervisor
// ends without waiting for the request's deadline.
TEST_F(Supervisor, AStopDuringTheStatusRequestEndsTheLoopAtOnce)
{
    auto sidecar = sidecar_side.handle();
    open_replica(sidecar);
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // A sidecar that keeps the status unanswered (bounded, so the test itself
    // never hangs).
    sidecar_side.on("status", [released, asked] {
        asked->store(true);
        // Blocks the status answer until released, or until wait_until's bound ends.
        testing::wait_until([&] { return released->load(); });
    });
    start_loop();
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    // Ends the first 5 s wait so the cycle sends its status request.
    app.fake_clock().advance(5s);
    ASSERT_TRUE(testing::wait_until([&] { return asked->load(); })) << "the status request";

    auto stopped = std::async(std::launch::async, [this] { stop_loop(); });
    // The stop has to finish while the status request is still unanswered.
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // Releases the handler so its thread ends before the test finishes.
    released->store(true);
    stopped.wait();
    EXPECT_EQ(sleeps(), (Waits{5s}));
}

struct StatusCase {
    const char* name;
    const char* status;
    bool syncs;
};

class SupervisorStatus : public testing_support::ReplicaFlowFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SupervisorStatus, SynchronisesOnlyWhileEnabledAndWithoutAConflict)
{
    const auto& c = GetParam();
    put_device_token();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    sidecar_side.answer("status", 200, c.status);
    cloud_accepts();

    // The cycle is good in every case; only syncEnabled as the boolean true, with conflict null or
    // absent, leads to a sync.
    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    auto actions = sidecar_side.actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions[0], "status {}");
    EXPECT_EQ(actions.size(), c.syncs ? 2u : 1u);
    if (c.syncs) {
        EXPECT_TRUE(actions[1].starts_with("sync {\"cloudToken\":"));
    }
    settle();
    // The replica window closes only after a sync, once settle() has run.
    EXPECT_EQ(window->closed(), c.syncs);
}

INSTANTIATE_TEST_SUITE_P(Answers, SupervisorStatus,
    ::testing::Values(StatusCase{"EnabledConflictNull", R"({"syncEnabled":true,"conflict":null,"pending":2})", true},
        StatusCase{"EnabledConflictAbsent", R"({"syncEnabled":true})", true},
        StatusCase{"EnabledConflictOpen", R"({"syncEnabled":true,"conflict":{"seq":7,"reason":"x"}})", false},
        StatusCase{"Disabled", R"({"syncEnabled":false,"conflict":null})", false},
        StatusCase{"EnabledAsText", R"({"syncEnabled":"true","conflict":null})", false},
        StatusCase{"EnabledMissing", R"({"conflict":null})", false},
        StatusCase{"NullAnswer", "null", false},
        StatusCase{"ArrayAnswer", "[true]", false}),
    [](const auto& info) { return std::string(info.param.name); });

class SupervisorCycle : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override { put_device_token(); }
};

TEST_F(SupervisorCycle, WithoutASidecarTheCycleIsGoodAndDoesNothing)
{
    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    // Without a sidecar the cycle sends no HTTP request.
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(SupervisorCycle, ASynchronisationReturnsToThePendingDestination)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/invoices/3");
    {
        // The pending destination set here overrides the page the replica window showed.
        replica().pending_destination.set("/documents/5");
    }
    sidecar_side.answer("status", 200, R"({"syncEnabled":true,"conflict":null})");
    cloud_accepts();

    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    settle();
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    // After the sync the main window opens at the cloud origin plus the pending path, the pending
    // destination is cleared, and the sidecar is stopped.
    EXPECT_EQ(main->spec().url, app.config().cloud_origin + "/documents/5");
    EXPECT_EQ(pending_destination(), std::nullopt);
    EXPECT_FALSE(sidecar_running(*sidecar));
}

TEST_F(SupervisorCycle, AFailedSynchronisationIsAFailedCycleAndRecordsTheUnreachableCloud)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    // cloud_accepts is not called, so the cloud stays unreachable and the sync fails before any
    // sync action reaches the sidecar.
    sidecar_side.answer("status", 200, R"({"syncEnabled":true})");

    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Failed);
    EXPECT_EQ(last_error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"status {}"}));
    settle();
    EXPECT_FALSE(window->closed());
}

TEST_F(SupervisorCycle, ATakenLockSkipsTheCycleWithoutAskingTheSidecar)
{
    auto sidecar = sidecar_side.handle();
    open_replica(sidecar);
    auto held = lock_replica_ops(app);
    std::optional<CycleOutcome> outcome;
    // The cycle runs on a thread other than the one holding the lock.
    std::thread([&] { outcome = ReplicaSupervisor(app).run_cycle(); }).join();
    EXPECT_EQ(outcome, CycleOutcome::Skipped);
    EXPECT_TRUE(sidecar_side.actions().empty());
}

// A restart that cannot start a sidecar is dropped; the status request to the
// dead one then fails the cycle, and the company stays where it was.
TEST_F(SupervisorCycle, ADeadSidecarThatCannotBeRestartedFailsTheCycle)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/documents/8");
    ASSERT_TRUE(kill_from_outside(*sidecar));
    // With no program at this path the restart cannot spawn.
    app.mutable_paths().executable = app.root() / "nowhere" / "tovek-shell";

    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Failed);
    // The failed restart leaves the dead sidecar in place as the current one.
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_TRUE(sidecar_side.actions().empty());
}

} // namespace
} // namespace tovek::replica

namespace tovek::replica {
namespace {

// Restarts start the stand-in sidecar program as the shell starts the real one.
class SupervisorRestart : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override
    {
        // Uses the same paths as SidecarFixture, so a restart spawns the program from
        // TOVEK_FAKE_REPLICA_DIR.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_REPLICA_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = app.root() / "resources";
        std::filesystem::create_directories(app.root() / "resources" / "replica");
        put_device_token();
    }
};

TEST_F(SupervisorRestart, ADeadSidecarsCompanyReopensInANewWindowOnThePageTheOldOneShowed)
{
    auto dead = sidecar_side.handle();
    auto old_window = open_replica(dead, "/documents/8?tab=1");
    ASSERT_TRUE(kill_from_outside(*dead));

    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    settle();
    auto reopened = current_sidecar(replica());
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, dead);
    EXPECT_TRUE(sidecar_running(*reopened));
    EXPECT_EQ(reopened->owner_profile, flow_owner);
    auto window = app.fake_windows().fake(reopened->window_label);
    ASSERT_TRUE(window);
    // The new window shows the old page's path without its query: "/documents/8?tab=1" reopens as
    // "/documents/8".
    EXPECT_EQ(window->spec().url, "http://127.0.0.1:" + std::to_string(reopened->port) + "/documents/8");
    EXPECT_TRUE(old_window->closed());

    // The next cycle asks the new sidecar, which lets it synchronise.
    cloud_accepts();
    // The second cycle asks the new sidecar for its status. With the cloud accepting, it syncs,
    // clears the current sidecar and opens the main window.
    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    settle();
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_TRUE(app.fake_windows().fake("main"));
}

// The reopening runs within the cycle: when the company will not open under
// the new sidecar, the cycle goes on with the dead one and fails.
TEST_F(SupervisorRestart, ACompanyThatWillNotReopenFailsTheCycle)
{
    auto dead = sidecar_side.handle();
    auto old_window = open_replica(dead, "/");
    ASSERT_TRUE(kill_from_outside(*dead));
    // Every window open fails, so the company cannot reopen under a new sidecar.
    app.fake_windows().fail_open("no display");

    ReplicaSupervisor supervisor(app);
    EXPECT_EQ(supervisor.run_cycle(), CycleOutcome::Failed);
    EXPECT_EQ(current_sidecar(replica()), dead);
    EXPECT_FALSE(old_window->closed());
    // Only the original window was ever opened.
    EXPECT_EQ(app.fake_windows().opened_count(), 1);

    app.fake_windows().fail_open(std::nullopt);
    // The same supervisor succeeds once windows open again, replacing the dead sidecar and closing
    // its window.
    EXPECT_EQ(supervisor.run_cycle(), CycleOutcome::Good);
    EXPECT_NE(current_sidecar(replica()), dead);
    EXPECT_TRUE(old_window->closed());
}

// The cycle answers only once the company is open again: the new window
// exists, the old one is closed, and no work waits on the event loop.
TEST_F(SupervisorRestart, TheCycleEndsWithTheCompanyReopened)
{
    auto dead = sidecar_side.handle();
    auto old_window = open_replica(dead, "/documents/2");
    ASSERT_TRUE(kill_from_outside(*dead));

    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    auto reopened = current_sidecar(replica());
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, dead);
    auto window = app.fake_windows().fake(reopened->window_label);
    ASSERT_TRUE(window);
    // closed_now is checked without settle(): the window change is already done when run_cycle
    // returns.
    EXPECT_FALSE(window->closed_now());
    EXPECT_TRUE(old_window->closed_now());
    // The cycle has released the operations lock by the time it returns.
    EXPECT_TRUE(try_lock_replica_ops(app).has_value());
}

// Another operation holding the lock keeps the supervisor away from a dead
// sidecar: nothing is restarted until the lock is free.
TEST_F(SupervisorRestart, ADeadSidecarIsLeftAloneWhileTheLockIsHeld)
{
    auto dead = sidecar_side.handle();
    open_replica(dead, "/");
    ASSERT_TRUE(kill_from_outside(*dead));

    {
        auto held = lock_replica_ops(app);
        // While the lock is held, the cycle is skipped and neither restarts the sidecar nor opens
        // a window.
        EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Skipped);
        EXPECT_EQ(current_sidecar(replica()), dead);
        EXPECT_EQ(app.fake_windows().opened_count(), 1);
    }
    EXPECT_EQ(ReplicaSupervisor(app).run_cycle(), CycleOutcome::Good);
    EXPECT_NE(current_sidecar(replica()), dead);
}

} // namespace
} // namespace tovek::replica
