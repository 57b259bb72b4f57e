#include "replica/replica_state.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovek::replica {
namespace {

std::unique_ptr<testing::FakeApp> app_with_replica_state()
{
    auto app = std::make_unique<testing::FakeApp>();
    app->manage(std::make_shared<ReplicaState>());
    return app;
}

TEST(ReplicaOpsGuardTest, HoldsTheLockUntilItGoes)
{
    auto app = app_with_replica_state();
    {
        auto guard = lock_replica_ops(*app);
        EXPECT_FALSE(try_lock_replica_ops(*app).has_value());
    }
    EXPECT_TRUE(try_lock_replica_ops(*app).has_value());
}

// A guard may outlive the state it came from; taking another lock into it
// must release the old lock before its mutex can go away.
TEST(ReplicaOpsGuardTest, AssigningAnotherGuardReleasesTheOldLockFirst)
{
    auto first = app_with_replica_state();
    auto second = app_with_replica_state();
    auto guard = lock_replica_ops(*first);
    first.reset(); // the guard now owns the only reference to the first lock

    guard = lock_replica_ops(*second);
    EXPECT_FALSE(try_lock_replica_ops(*second).has_value());

    guard = std::move(guard); // self-assignment keeps the lock
    EXPECT_FALSE(try_lock_replica_ops(*second).has_value());
}

} // namespace
} // namespace tovek::replica
