/*
 * Exercises leave_replica through ReplicaFlowFixture's fake app, keychain and windows. Each test
 * starts with a stored device binding and a selected checkout for flow_owner, then checks which of
 * these go, whether the sidecar is stopped and whether the replica window gives way to the login
 * page. The outcome depends on whether a replicas folder exists, whether a sidecar runs, whether
 * the caller holds the session's refresh lock, and on the optional token passed in. settle() lets
 * queued loop work run before window state is checked.
 */
#include "replica/device_binding.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica_flow_fixture.h"

namespace tovek::replica {
namespace {

using testing_support::flow_owner;

class LeaveReplica : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override
    {
        // Both accounts are seeded so each test can tell which ones leave_replica removed.
        app.fake_keychain().put(replica_service(), "verified-device", binding());
        app.fake_keychain().put(replica_service(), "selected-checkout", to_json(Checkout{flow_owner, true}));
    }

    // The same JSON that SetUp stores, used as the expected untouched value.
    static std::string binding() { return to_json(binding_for(flow_owner.user_id, flow_owner.device_id, device_token)); }
    // nullopt means the account is absent from the fake keychain.
    std::optional<std::string> peek(const char* account) { return app.fake_keychain().peek(replica_service(), account); }
};

// No make_replicas_folder call, so leaving is a successful no-op: keychain, sidecar and replica
// window stay as they were and no main window opens.
TEST_F(LeaveReplica, WithoutAReplicasFolderNothingHappens)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);

    ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    EXPECT_EQ(peek("verified-device"), binding());
    EXPECT_EQ(peek("selected-checkout"), to_json(Checkout{flow_owner, true}));
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
}

// The login URL carries shell=1 and its single init script sets SESSION to null; an empty actions
// list shows the sidecar was stopped without any request being sent to it.
TEST_F(LeaveReplica, ARunningSidecarIsKilledAndTheLoginPageTakesTheReplicaWindowsPlace)
{
    make_replicas_folder();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/documents/4");

    ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(peek("verified-device"), std::nullopt);
    EXPECT_EQ(peek("selected-checkout"), std::nullopt);
    settle();
    EXPECT_TRUE(window->closed());
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, app.config().cloud_origin + "/login?shell=1");
    ASSERT_EQ(main->spec().init_scripts.size(), 1u);
    EXPECT_NE(main->spec().init_scripts[0].find("var SESSION = null;"), std::string::npos) << main->spec().init_scripts[0];
    EXPECT_TRUE(sidecar_side.actions().empty());
}

// The keychain failure becomes the returned error with its prefix, yet the window swap still
// happens after settle.
TEST_F(LeaveReplica, TheLoginPageComesBackEvenWhenTheBindingCannotBeForgotten)
{
    make_replicas_folder();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    app.fake_keychain().fail_operation("remove", "keyring locked");

    auto left = leave_replica(app, std::nullopt, false);
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error(), "Kľúč sa nepodarilo odstrániť: keyring locked");
    settle();
    EXPECT_TRUE(window->closed());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(app.fake_windows().fake("main")->spec().url, app.config().cloud_origin + "/login?shell=1");
}

// A caller that holds no lock the event loop may wait for gets the login page
// before the answer, and its failure as the answer; the replica window goes
// and the binding is forgotten all the same.
TEST_F(LeaveReplica, WithoutALoopLockTheLoginPageIsThereBeforeTheAnswerAndItsFailureIsTheAnswer)
{
    // closed_now is checked without settle, showing the replica window closed before leave_replica
    // returned.
    make_replicas_folder();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);

    ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_TRUE(window->closed_now());

    // The first login page is closed so the second leave must open a new one; fail_open makes that
    // fail, and the failure text is the answer while the window, sidecar and binding still go.
    auto second = sidecar_side.handle();
    auto second_window = open_replica(second);
    (void)app.fake_windows().fake("main")->close();
    app.fake_windows().fail_open("no display");
    auto left = leave_replica(app, std::nullopt, false);
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error(), "no display");
    EXPECT_TRUE(second_window->closed_now());
    EXPECT_FALSE(sidecar_running(*second));
    EXPECT_EQ(peek("verified-device"), std::nullopt);
}

// Under the session's refresh lock (a sign-out, a refresh the cloud rejects)
// nothing waits for the event loop: the windows follow on the loop, in the
// same order, and a login page that does not open is only logged.
TEST_F(LeaveReplica, UnderTheRefreshLockTheWindowsFollowOnTheLoop)
{
    // Opening is made to fail before leaving; under the lock, leave still succeeds and the failure
    // only shows up in the log after settle.
    make_replicas_folder();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    app.fake_windows().fail_open("no display");
    {
        std::lock_guard refresh(session_state->refresh_lock);
        ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    }
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    settle();
    EXPECT_TRUE(window->closed());
    EXPECT_TRUE(logs.contains("left the offline replica, but the main window did not open: no display"));

    // With opening allowed again, the second round shows the login page does open once the loop
    // runs.
    app.fake_windows().fail_open(std::nullopt);
    auto second = sidecar_side.handle();
    auto second_window = open_replica(second);
    {
        std::lock_guard refresh(session_state->refresh_lock);
        ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    }
    settle();
    EXPECT_TRUE(second_window->closed());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(app.fake_windows().fake("main")->spec().url, app.config().cloud_origin + "/login?shell=1");
}

// The already open main window is neither reloaded nor joined by another, so the only window
// opened is the one from open_main.
TEST_F(LeaveReplica, WithoutASidecarOnlyTheBindingIsForgottenAndNoWindowOpens)
{
    make_replicas_folder();
    auto main = open_main("/documents/1");

    ASSERT_TRUE(leave_replica(app, std::nullopt, false).ok());
    EXPECT_EQ(peek("verified-device"), std::nullopt);
    settle();
    EXPECT_TRUE(main->loads().empty());
    EXPECT_EQ(app.fake_windows().opened_count(), 1);
}

// With the rejected token only a binding of that token goes.
TEST_F(LeaveReplica, ARejectedTokenOfAnotherBindingLeavesTheBindingInPlace)
{
    make_replicas_folder();
    // The second argument is next_device_token, which the stored binding was not made with, so the
    // binding stays.
    ASSERT_TRUE(leave_replica(app, std::string(next_device_token), true).ok());
    EXPECT_EQ(peek("verified-device"), binding());

    // The token the binding was made with removes both the binding and the selected checkout.
    ASSERT_TRUE(leave_replica(app, std::string(device_token), true).ok());
    EXPECT_EQ(peek("verified-device"), std::nullopt);
    EXPECT_EQ(peek("selected-checkout"), std::nullopt);
}

// With no data folder the call fails with that text before anything else is checked.
TEST_F(LeaveReplica, AnUnnamedDataFolderIsItsText)
{
    app.mutable_paths().app_data_dir.reset();
    auto left = leave_replica(app, std::nullopt, false);
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error(), "application data folder unavailable");
}

} // namespace
} // namespace tovek::replica
