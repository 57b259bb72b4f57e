// The test doubles keep the contracts of what they stand in for: a test that
// passes against them must not rely on something the real parts never do.
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <ostream>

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

// What became of a stopped child once the shell that started the run ended.
enum class Fate : char { StayedStopped = 's', Woken = 'w' };

// The pipes of a played run: the program tells the shell its child is
// stopped, the session tells the program the shell is gone, the program
// tells the test the child's fate.
struct PlayPipes {
    int ready[2];
    int gone[2];
    int result[2];

    // Closes every end but those named (an end never made is -1).
    void keep_only(std::initializer_list<int> kept) const
    {
        for (int fd : {ready[0], ready[1], gone[0], gone[1], result[0], result[1]})
            if (std::find(kept.begin(), kept.end(), fd) == kept.end())
                ::close(fd);
    }
};

// One byte from `fd`, or its end once every writer is gone.
void await_byte(int fd)
{
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void send_byte(int fd, char byte = 0)
{
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
}

void reap(pid_t pid)
{
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The processes of the play use only async-signal-safe calls and end with
// _exit; every blocking read ends at the latest when its writers are gone.
[[noreturn]] void play_program(const PlayPipes& pipes, bool leads_own_group)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pipes.keep_only({pipes.ready[1], pipes.gone[0], pipes.result[1]});
    if (leads_own_group && !lead_own_process_group())
        ::_exit(1);
    pid_t child = ::fork();
    if (child == 0) {
        // Keeps the runner's ignored SIGHUP: a child that died of the hangup
        // would, while dying, report neither its continue nor its end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int fd : {pipes.ready[1], pipes.gone[0], pipes.result[1]})
            ::close(fd);
        for (;;)
            ::pause();
    }
    int status = 0;
    bool stopped = child > 0 && ::kill(child, SIGSTOP) == 0;
    while (stopped && ::waitpid(child, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!stopped || !WIFSTOPPED(status))
        ::_exit(1);
    send_byte(pipes.ready[1]);
    await_byte(pipes.gone[0]);
    // A continue is reported at once: the system sends it while the shell's
    // exit is being handled, before the session hears of it.
    pid_t changed = ::waitpid(child, &status, WNOHANG | WCONTINUED);
    send_byte(pipes.result[1], static_cast<char>(changed == 0 ? Fate::StayedStopped : Fate::Woken));
    ::kill(child, SIGKILL);
    reap(child);
    ::_exit(0);
}

// Lives on after the shell, as a test runner does, until the program ends.
[[noreturn]] void play_runner(const PlayPipes& pipes, bool leads_own_group)
{
    // POSIX has an orphaned group with a stopped member hung up on entirely;
    // the runner, the program and its child must outlive it.
    ::signal(SIGHUP, SIG_IGN);
    pid_t program = ::fork();
    if (program == 0)
        play_program(pipes, leads_own_group);
    pipes.keep_only({});
    reap(program);
    ::_exit(0);
}

// Starts the runner in a group of its own and ends once the program has
// stopped its child.
[[noreturn]] void play_shell(const PlayPipes& pipes, bool leads_own_group)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setpgid(0, 0) != 0)
        ::_exit(1);
    pid_t runner = ::fork();
    if (runner == 0)
        play_runner(pipes, leads_own_group);
    pipes.keep_only({pipes.ready[0]});
    await_byte(pipes.ready[0]);
    ::_exit(0);
}

// A session of its own: the shell's group can be orphaned by nothing but the
// shell's end, since no process outside the session anchors a group in it.
[[noreturn]] void play_session(const PlayPipes& pipes, bool leads_own_group)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    if (::setsid() < 0)
        ::_exit(1);
    pid_t shell = ::fork();
    if (shell == 0)
        play_shell(pipes, leads_own_group);
    pipes.keep_only({pipes.gone[1]});
    reap(shell);
    send_byte(pipes.gone[1]);
    ::_exit(0);
}

// Plays a test run: a session process starts a shell in a group of its own,
// the shell a runner, the runner a test program (which leads its own group
// or not), the program a child that it stops. Then the shell ends while the
// runner and the program live on. Gives what became of the stopped child;
// none when the play broke down.
std::optional<Fate> stopped_child_when_the_starting_shell_ends(bool program_leads_own_group)
{
    PlayPipes pipes{{-1, -1}, {-1, -1}, {-1, -1}};
    if (::pipe(pipes.ready) != 0 || ::pipe(pipes.gone) != 0 || ::pipe(pipes.result) != 0) {
        pipes.keep_only({});
        return std::nullopt;
    }
    pid_t session = ::fork();
    if (session == 0)
        play_session(pipes, program_leads_own_group);
    int result = ::dup(pipes.result[0]);
    pipes.keep_only({});
    std::optional<Fate> fate;
    char got = 0;
    pollfd readable{result, POLLIN, 0};
    if (session > 0 && ::poll(&readable, 1, static_cast<int>(wait_bound.count())) == 1 && ::read(result, &got, 1) == 1)
        fate = static_cast<Fate>(got);
    ::close(result);
    if (session > 0)
        ::kill(session, SIGKILL);
    reap(session);
    return fate;
}

struct OrphanCase {
    const char* label;
    bool program_leads_own_group;
    Fate fate;
};

void PrintTo(const OrphanCase& orphan_case, std::ostream* out)
{
    *out << orphan_case.label;
}

// The second case shows that the play really orphans the group the run was
// started in: without it, the first would pass for nothing.
const OrphanCase orphan_cases[] = {
    {"LeadingItsOwnGroup", true, Fate::StayedStopped},
    {"InTheGroupItWasStartedIn", false, Fate::Woken},
};

class ChildStoppedByATestProgram : public ::testing::TestWithParam<OrphanCase> {};

// A test that stops a child and then expects it silent until the test kills
// it must not share its group with the shell that started the run.
TEST_P(ChildStoppedByATestProgram, StaysStoppedWhenTheStartingShellEndsOnlyInAGroupTheProgramLeads)
{
    auto fate = stopped_child_when_the_starting_shell_ends(GetParam().program_leads_own_group);
    ASSERT_TRUE(fate.has_value()) << "the play of a run broke down";
    EXPECT_EQ(static_cast<char>(*fate), static_cast<char>(GetParam().fate));
}

INSTANTIATE_TEST_SUITE_P(Groups, ChildStoppedByATestProgram, ::testing::ValuesIn(orphan_cases),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace tovek::testing
