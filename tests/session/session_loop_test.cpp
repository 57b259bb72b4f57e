#include "session/refresh.h"

#include "session/session_commands.h"
#include "session_fixture.h"

#include <future>
#include <latch>
#include <thread>

namespace tovek::session {
namespace {

using namespace std::chrono_literals;

// The event loop takes the refresh lock (setup's first refresh runs there)
// while a worker's refresh holds it across its cloud request: the worker
// publishes its session without waiting for the loop, so both finish.
TEST_F(SessionFixture, ARefreshOnTheLoopWaitsForAWorkersRefreshWithoutADeadlock)
{
    auto main = open_main();
    put_token(old_token);
    http->queue(200, token_answer("worker-access", "2026-12-12T11:00:00Z", new_token));
    http->queue(200, token_answer("loop-access", "2026-12-12T12:00:00Z", old_token));

    std::latch worker_in_request(1);
    std::latch loop_waiting(1);
    std::atomic<int> sends{0};
    http->on_send([&] {
        if (sends++ != 0)
            return;
        worker_in_request.count_down();
        // The loop has begun its refresh and now waits for the lock.
        loop_waiting.wait();
    });

    auto worker = std::async(std::launch::async, [&] { return refresh_device_session(app); });
    worker_in_request.wait();
    std::promise<RefreshOutcome> on_loop;
    auto loop_outcome = on_loop.get_future();
    app.run_on_main([&] {
        loop_waiting.count_down();
        on_loop.set_value(refresh_device_session(app));
    });

    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(loop_outcome.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Session>(worker.get()));
    EXPECT_TRUE(std::holds_alternative<Session>(loop_outcome.get()));
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    // The page got the later session last.
    EXPECT_EQ(current_session(*state)->token, "loop-access");
    ASSERT_EQ(main->init_scripts().size(), 1u);
    EXPECT_NE(main->init_scripts()[0].find("loop-access"), std::string::npos);
}

// Sign-out holds both locks across its keychain work and announces the
// signed-out session without waiting for the loop.
TEST_F(SessionFixture, SignOutNeverWaitsForTheLoopWhileItHoldsTheLocks)
{
    auto main = open_main();
    put_token(old_token);
    set_current_session(*state, session("access", "e"));
    ASSERT_TRUE(clear_session(app, *state).ok());
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    EXPECT_NE(main->init_scripts()[0].find("var SESSION = null;"), std::string::npos);
}

} // namespace
} // namespace tovek::session
