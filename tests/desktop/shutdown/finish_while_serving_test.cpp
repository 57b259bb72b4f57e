// Shutdown work that outlasts its patience is left running while the process
// ends. Run under AddressSanitizer with returned frames kept poisoned, so a
// stopper that still reached into the frame that gave up on it would be
// reported here instead of scribbling over a later frame's stack.
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/main_thread.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>

extern "C" const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1";
}

namespace tovek::gtk {
namespace {

using namespace std::chrono_literals;

// The threads this process runs now.
std::size_t thread_count()
{
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (auto* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

bool wait_for_threads(std::size_t expected)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_count() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives up on `finish` after a short patience and returns, so the frame that
// started the stopper is gone before the stopper ends.
[[gnu::noinline]] bool give_up_on(std::function<void()> finish)
{
    return MainThread::finish_while_serving(std::move(finish), 20ms);
}

// Fills a fresh stretch of stack, where the frame above used to be.
[[gnu::noinline]] int reuse_the_stack(int seed)
{
    volatile char scratch[4096];
    for (std::size_t i = 0; i < sizeof(scratch); ++i)
        scratch[i] = static_cast<char>(seed + static_cast<int>(i));
    return scratch[seed % sizeof(scratch)];
}

TEST(FinishWhileServing, AStopperLeftRunningEndsWithoutTouchingTheFrameThatGaveUp)
{
    std::size_t before = thread_count();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);

    EXPECT_FALSE(give_up_on([released, finished] {
        released.wait();
        finished->store(true);
    }));
    (void)reuse_the_stack(7);

    // The stopper now ends its work, tells its waiter and wakes the loop.
    release.set_value();
    ASSERT_TRUE(wait_for_threads(before)) << "the stopper thread did not end";
    EXPECT_TRUE(finished->load());
    // Whatever it woke is served without trouble.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(FinishWhileServing, WorkThatEndsInTimeIsJoined)
{
    std::size_t before = thread_count();
    bool ran = false;
    EXPECT_TRUE(MainThread::finish_while_serving([&] { ran = true; }, 10s));
    EXPECT_TRUE(ran);
    EXPECT_EQ(thread_count(), before);
}

TEST(FinishWhileServing, TheLoopIsServedWhileTheWorkWaitsForIt)
{
    // Shutdown work that asks the event loop for something gets it.
    std::atomic<bool> served{false};
    EXPECT_TRUE(MainThread::finish_while_serving([&] {
        std::promise<void> done;
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            static_cast<std::promise<void>*>(data)->set_value();
            return G_SOURCE_REMOVE;
        }, &done, nullptr);
        g_main_context_wakeup(nullptr);
        served = done.get_future().wait_for(10s) == std::future_status::ready;
    }, 15s));
    EXPECT_TRUE(served);
}

} // namespace
} // namespace tovek::gtk
