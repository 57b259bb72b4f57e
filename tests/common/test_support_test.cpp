// The test doubles keep the contracts of what they stand in for: a test that
// passes against them must not rely on something the real parts never do.
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tovek::testing {
namespace {

// The real loop runs handed-over work later, never inside the hand-over.
TEST(FakeAppLoop, WorkHandedToTheLoopRunsLaterNotInsideTheCall)
{
    FakeApp app;
    std::atomic<bool> ran{false};
    bool ran_inside = true;
    app.run_on_loop([&] {
        app.run_on_main([&] { ran = true; });
        ran_inside = ran.load();
    });
    EXPECT_FALSE(ran_inside);
    app.run_on_loop([] {});
    EXPECT_TRUE(ran.load());
}

// A test program that dies takes its children with it, so none keeps the
// run's output open.
TEST(SpawnTiedToTest, TheChildEndsWithTheProgramThatStartedIt)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        auto child = spawn_tied_to_test({"/bin/sleep", "600"});
        pid_t pid = child.ok() ? *child : -1;
        [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    auto got = ::read(report[0], &child, sizeof child);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    bool gone = wait_until([&] { return ::kill(child, 0) != 0 && errno == ESRCH; });
    if (!gone)
        ::kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the child outlived the program that started it";
}

} // namespace
} // namespace tovek::testing
