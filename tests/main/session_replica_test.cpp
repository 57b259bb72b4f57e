/*
 * Checks that register_shell_state and link_session_and_replica connect the session and replica
 * states through two access objects, session::ReplicaAccess and replica::SessionAccess. Each lock
 * test manages only one of the two states and watches the lock from the other side with a
 * try-lock.
 */
#include "main/session_replica.h"

#include "main/startup.h"
#include "replica/replica_state.h"
#include "replica/session_access.h"
#include "session/replica_access.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovek::shell {
namespace {

using testing::FakeApp;

TEST(SessionReplicaLinkTest, TheShellsStateLinksTheSessionAndTheReplica)
{
    FakeApp app;
    register_shell_state(app, std::make_shared<const ShellContext>());
    EXPECT_NE(app.try_state<session::ReplicaAccess>(), nullptr);
    EXPECT_NE(app.try_state<replica::SessionAccess>(), nullptr);
}

// The session's commands and the replica's operations exclude each other
// only when both take the one lock.
TEST(SessionReplicaLinkTest, TheSessionTakesTheReplicaOperationLock)
{
    FakeApp app;
    app.manage(std::make_shared<replica::ReplicaState>());
    link_session_and_replica(app);
    {
        // While this guard lives, the replica's try-lock must fail; after the scope it must
        // succeed, which shows that both sides reach one lock.
        auto held = app.state<session::ReplicaAccess>().lock_operations();
        EXPECT_FALSE(replica::try_lock_replica_ops(app).has_value());
    }
    EXPECT_TRUE(replica::try_lock_replica_ops(app).has_value());
}

TEST(SessionReplicaLinkTest, TheReplicaSwapsTheDeviceUnderTheSessionsRefreshLock)
{
    FakeApp app;
    auto state = std::make_shared<session::SessionState>(nullptr);
    app.manage(state);
    link_session_and_replica(app);
    bool free_inside = true;
    // The callback runs while the session's refresh_lock is held, so try_lock inside fails; after
    // the return, the lock must be free again.
    auto ran = app.state<replica::SessionAccess>().with_refresh_lock([&]() -> Result<void> {
        free_inside = state->refresh_lock.try_lock();
        if (free_inside)
            state->refresh_lock.unlock();
        return {};
    });
    EXPECT_TRUE(ran.ok());
    EXPECT_FALSE(free_inside);
    ASSERT_TRUE(state->refresh_lock.try_lock());
    state->refresh_lock.unlock();
}

} // namespace
} // namespace tovek::shell
