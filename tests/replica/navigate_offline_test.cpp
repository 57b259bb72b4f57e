// Taking a company offline from the main window, on the platform double with
// a real loop thread and the stand-in sidecar program: the whole opening runs
// on the command's own thread under the replica operation lock, and the loop
// stays free to serve the windows while the sidecar prepares the company.
#include "replica/replica_commands.h"

#include "replica/replica_keychain.h"
#include "replica_flow_fixture.h"

#include <cstdlib>
#include <fstream>
#include <future>

namespace tovek::replica {
namespace {

using testing_support::flow_owner;

class NavigateOfflineFlow : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override
    {
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_REPLICA_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = app.root() / "resources";
        std::filesystem::create_directories(app.root() / "resources" / "replica");
        ::setenv("FAKE_REPLICA_MODE", "serve", 1);
        put_device_token();
        cloud_accepts();
    }

    void TearDown() override
    {
        ::unsetenv("FAKE_REPLICA_PREPARE_GATE");
        ::unsetenv("FAKE_REPLICA_MODE");
        ReplicaFlowFixture::TearDown();
    }

    // Waits (real time, bounded) until `path` exists.
    static bool appears(const std::filesystem::path& path)
    {
        return testing::wait_until([&] { return std::filesystem::exists(path); });
    }
};

// The answer comes once the replica window exists on the page and the main
// window is gone, with nothing left waiting on the loop.
TEST_F(NavigateOfflineFlow, AnswersOnlyOnceTheReplicaWindowIsOpenAndTheMainWindowGone)
{
    auto main = open_main("/documents/42");

    auto answer = navigate_offline(app, main, "/documents/42?tab=1", flow_owner.company_id);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");
    auto sidecar = current_sidecar(replica());
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->owner_profile, flow_owner);
    auto window = app.fake_windows().fake(sidecar->window_label);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->closed_now());
    EXPECT_EQ(window->spec().url, "http://127.0.0.1:" + std::to_string(sidecar->port) + "/documents/42?tab=1");
    EXPECT_TRUE(main->closed_now());
    EXPECT_EQ(app.fake_keychain().peek(replica_service(), "selected-checkout"), to_json(Checkout{flow_owner, true}));
    EXPECT_TRUE(try_lock_replica_ops(app).has_value());
}

// While the sidecar prepares the company, the loop serves other work and no
// other replica operation can take the lock.
TEST_F(NavigateOfflineFlow, TheLoopServesWhileTheSidecarPreparesUnderTheLock)
{
    auto gate = app.root() / "prepare-gate";
    ::setenv("FAKE_REPLICA_PREPARE_GATE", gate.c_str(), 1);
    auto main = open_main();

    auto opening = std::async(std::launch::async, [&] { return navigate_offline(app, main, "/", flow_owner.company_id); });
    ASSERT_TRUE(appears(gate.string() + ".waiting"));
    EXPECT_FALSE(try_lock_replica_ops(app).has_value());
    // Opened by the loop: an opening that kept the loop busy would leave the
    // gate shut, and the sidecar would refuse.
    app.run_on_main([gate] { std::ofstream(gate) << "open\n"; });

    auto answer = opening.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(current_sidecar(replica()));
    EXPECT_TRUE(app.fake_windows().fake(current_sidecar(replica())->window_label));
}

// A window that cannot be built ends the opening with its text; the checkout
// stays offline, the sidecar goes and the main window stays.
TEST_F(NavigateOfflineFlow, AReplicaWindowThatCannotBeBuiltIsTheAnswer)
{
    auto main = open_main();
    app.fake_windows().fail_open("no display");

    auto answer = navigate_offline(app, main, "/", flow_owner.company_id);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "no display");
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(main->closed_now());
    EXPECT_EQ(app.fake_keychain().peek(replica_service(), "selected-checkout"), to_json(Checkout{flow_owner, true}));
    EXPECT_TRUE(try_lock_replica_ops(app).has_value());
}

} // namespace
} // namespace tovek::replica
