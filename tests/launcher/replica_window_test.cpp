#include "launcher/replica_window.h"

#include "replica/loopback.h"
#include "replica/sidecar_fixture.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace tovek::launcher {
namespace {

using testing::LoopbackServer;
using testing::ServedRequest;

replica::Key32 secret_bytes()
{
    replica::Key32 key{};
    key.fill(0x42);
    return key;
}

// A sidecar that proves itself, or a program on its port that never answers.
LoopbackServer::Handler sidecar_answers(bool honest)
{
    return [honest](const ServedRequest& request) {
        if (!honest)
            return LoopbackServer::hang;
        auto nonce = request.target.substr(request.target.find("nonce=") + 6);
        auto key = secret_bytes();
        auto proof = protocol::hmac_sha256_hex(key, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
        return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
    };
}

// The navigation handler the replica window gets for `sidecar`.
std::function<void(const std::string&, platform::NavigationAnswer)> policy_for(platform::App& app,
    std::shared_ptr<replica::Sidecar> sidecar, std::chrono::milliseconds probe_deadline = 3s)
{
    auto origin = "http://127.0.0.1:" + std::to_string(sidecar->port);
    return offline_navigation_policy(app, origin, replica::sidecar_live_check(std::move(sidecar)), probe_deadline);
}

class ReplicaWindowRulesTest : public ::testing::Test {
protected:
    testing::FakeApp app;
};

using testing::awaited_answer;

TEST_F(ReplicaWindowRulesTest, APageOfTheReplicaOriginLoadsAfterALiveCheck)
{
    LoopbackServer server(sidecar_answers(true));
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret_bytes());
    auto policy = policy_for(app, sidecar);
    auto origin = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(awaited_answer(policy, origin + "/documents/1"), true);
    EXPECT_EQ(awaited_answer(policy, origin + "/"), true);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(app.fake_opener().opened().empty());
}

TEST_F(ReplicaWindowRulesTest, ASidecarThatDoesNotAnswerIsRefusedAfterTheCheck)
{
    LoopbackServer server(sidecar_answers(false));
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret_bytes());
    auto policy = policy_for(app, sidecar, 200ms);
    EXPECT_EQ(awaited_answer(policy, "http://127.0.0.1:" + std::to_string(server.port()) + "/"), false);
    // The check asked the program on the port and got no proof in time.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].target.starts_with("/api/replica/hello?nonce=")) << server.requests()[0].target;
}

// The handler returns before the check has an answer: the caller (the
// event loop) is never held by a sidecar that hangs, and every navigation
// that comes meanwhile waits for the one check that runs.
TEST_F(ReplicaWindowRulesTest, TheHandlerReturnsAtOnceAndNavigationsShareTheCheckThatRuns)
{
    // A sidecar that hangs its hello, and says when the check has reached it.
    std::promise<void> reached;
    auto reached_once = std::make_shared<std::once_flag>();
    LoopbackServer server([&](const ServedRequest&) {
        std::call_once(*reached_once, [&] { reached.set_value(); });
        return LoopbackServer::hang;
    });
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret_bytes());
    auto policy = policy_for(app, sidecar, 30s);
    auto origin = "http://127.0.0.1:" + std::to_string(server.port());

    std::mutex mutex;
    std::vector<bool> answers;
    auto record = [&](bool allowed) {
        std::lock_guard lock(mutex);
        answers.push_back(allowed);
    };
    for (int i = 0; i < 5; ++i)
        policy(origin + "/documents/" + std::to_string(i), record);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers.empty());
    }
    ASSERT_EQ(reached.get_future().wait_for(testing::wait_bound), std::future_status::ready);

    // The shell stopping ends the check at once, and the navigations it held
    // are refused.
    app.tasks().stop_all();
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, std::vector<bool>(5, false));
    EXPECT_EQ(server.connections(), 1);
}

// A check that cannot start is no check that runs: the navigation that
// asked is refused at once, and the next one starts a check of its own
// instead of waiting for one that never comes.
TEST_F(ReplicaWindowRulesTest, ACheckThatCannotStartRefusesAndTheNextNavigationChecksAgain)
{
    LoopbackServer server(sidecar_answers(true));
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret_bytes());
    auto policy = policy_for(app, sidecar);
    auto origin = "http://127.0.0.1:" + std::to_string(server.port());

    app.fake_tasks().fail_spawns(true);
    EXPECT_EQ(awaited_answer(policy, origin + "/"), false);
    app.fake_tasks().fail_spawns(false);
    EXPECT_EQ(awaited_answer(policy, origin + "/documents/1"), true);
    EXPECT_EQ(server.connections(), 1);

    // A shell that is stopping runs no check either.
    app.tasks().stop_all();
    EXPECT_EQ(awaited_answer(policy, origin + "/documents/2"), false);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ReplicaWindowRulesTest, ASidecarWhoseProcessEndedIsRefusedWithoutConnecting)
{
    LoopbackServer server(sidecar_answers(true));
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret_bytes());
    replica::kill_sidecar(*sidecar);
    auto policy = policy_for(app, sidecar);
    EXPECT_EQ(awaited_answer(policy, "http://127.0.0.1:" + std::to_string(server.port()) + "/"), false);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ReplicaWindowRulesTest, OtherOriginsAreRefusedAndOnlyExternalOnesOpened)
{
    auto sidecar = replica::testing_support::sleeping_sidecar(1, secret_bytes());
    auto policy = policy_for(app, sidecar);
    EXPECT_EQ(awaited_answer(policy, app.config().cloud_origin + "/documents"), false);
    EXPECT_EQ(awaited_answer(policy, "javascript:alert(1)"), false);
    EXPECT_TRUE(app.fake_opener().opened().empty());
    EXPECT_EQ(awaited_answer(policy, "https://example.com/help"), false);
    EXPECT_EQ(app.fake_opener().opened(), std::vector<std::string>{"https://example.com/help"});
}

TEST_F(ReplicaWindowRulesTest, TheHandlerKeepsTheSidecarAliveUntilTheWindowLetsGo)
{
    auto sidecar = replica::testing_support::sleeping_sidecar(1, secret_bytes());
    pid_t pid = sidecar->child.pid;
    auto policy = policy_for(app, sidecar);
    sidecar.reset();
    EXPECT_EQ(::kill(pid, 0), 0);
    policy = nullptr;
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ReplicaWindowRulesTest, NewWindowsAreNeverOpenedAndExternalUrlsGoToTheSystem)
{
    offline_new_window_policy(app, "http://127.0.0.1:4100/documents/2");
    offline_new_window_policy(app, app.config().cloud_origin + "/x");
    offline_new_window_policy(app, "file:///etc/passwd");
    offline_new_window_policy(app, "mailto:podpora@tovek.sk");
    EXPECT_EQ(app.fake_opener().opened(), (std::vector<std::string>{"http://127.0.0.1:4100/documents/2", "mailto:podpora@tovek.sk"}));
}

} // namespace
} // namespace tovek::launcher
