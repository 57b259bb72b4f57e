/*
 * Tests TaskRunner, which runs spawned callables that each receive a std::stop_token. One test
 * checks that finished tasks stop being held. The other checks that stop_all requests a stop,
 * waits for running tasks, and refuses later spawns.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tovek::platform {
namespace {

TEST(TaskRunner, LetsGoOfFinishedTasks)
{
    // Every page call is a task: a long session must not pile up threads.
    TaskRunner runner;
    for (int i = 0; i < 500; ++i) {
        std::promise<void> ran;
        auto finished = ran.get_future();
        runner.spawn([&ran](std::stop_token) { ran.set_value(); });
        finished.wait();
    }
    // After 500 finished tasks, held() stays under 50, so finished tasks are let go instead of
    // being kept until the runner ends.
    EXPECT_LT(runner.held(), 50u);
}

TEST(TaskRunner, StopAllStopsAndWaitsForRunningTasks)
{
    TaskRunner runner;
    std::atomic<int> stopped = 0;
    std::promise<void> started;
    runner.spawn([&](std::stop_token stop) {
        started.set_value();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate never turns true, so only a stop request through the token ends this wait.
        wake.wait(lock, stop, [] { return false; });
        ++stopped;
    });
    started.get_future().wait();
    runner.stop_all();
    // stop_all returned only after the task had passed its wait and counted itself.
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(runner.held(), 0u);
    runner.spawn([&](std::stop_token) { ++stopped; }); // refused once stopping
    EXPECT_EQ(stopped.load(), 1);
}

} // namespace
} // namespace tovek::platform
