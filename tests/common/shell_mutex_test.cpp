/*
 * Checks the bookkeeping of ShellMutex against the event loop of a FakeApp whose loop runs on its
 * own thread. held_by_this_thread counts only locks the loop may wait for. Locks made with
 * LoopUse::OnlyTries, or taken by try_lock, are not counted. Waiting for the loop while holding a
 * counted lock is recorded as a loop fault, and so is the loop blocking on a lock it may only try.
 */
#include "common/shell_mutex.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tovek {
namespace {

using testing::FakeApp;
using testing::LoopMode;

TEST(ShellMutex, OnlyLocksTheLoopMayWaitForCountAgainstWaitingForTheLoop)
{
    ShellMutex refresh_like;
    ShellMutex replica_like(LoopUse::OnlyTries);
    {
        std::lock_guard held(replica_like);
        EXPECT_EQ(ShellMutex::held_by_this_thread(), 0);
        std::lock_guard also_held(refresh_like);
        EXPECT_EQ(ShellMutex::held_by_this_thread(), 1);
    }
    EXPECT_EQ(ShellMutex::held_by_this_thread(), 0);
    ASSERT_TRUE(replica_like.try_lock());
    EXPECT_EQ(ShellMutex::held_by_this_thread(), 0);
    replica_like.unlock();
}

// A holder of a lock the loop only tries may wait for the loop; the loop
// trying it meanwhile is no fault, waiting for it would be.
TEST(ShellMutex, HoldingALockTheLoopOnlyTriesWhileWaitingForTheLoopIsNoFault)
{
    FakeApp app(LoopMode::Thread);
    ShellMutex replica_like(LoopUse::OnlyTries);
    bool tried = true;
    {
        std::lock_guard held(replica_like);
        // The test thread still holds the lock while the loop tries it, so the try fails.
        app.run_on_loop([&] { tried = replica_like.try_lock(); });
    }
    EXPECT_FALSE(tried);
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
}

TEST(ShellMutex, HoldingALockTheLoopMayWaitForWhileWaitingForTheLoopIsAFault)
{
    FakeApp app(LoopMode::Thread);
    ShellMutex refresh_like;
    {
        std::lock_guard held(refresh_like);
        app.run_on_loop([] {});
    }
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{"waited for the event loop while holding 1 shell lock(s)"});
}

TEST(ShellMutex, TheLoopWaitingForALockItMayOnlyTryIsAFault)
{
    FakeApp app(LoopMode::Thread);
    ShellMutex replica_like(LoopUse::OnlyTries);
    // The lock is free, yet blocking on it from the loop is recorded as a fault.
    app.run_on_loop([&] { std::lock_guard taken(replica_like); });
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{"the event loop waited for a lock it may only try"});
}

} // namespace
} // namespace tovek
