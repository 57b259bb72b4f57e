// The start check of a new shell against real programs: what it starts is
// gone when the check ends, however it ends, and it is handed nothing of the
// shell's but its standard streams.
#include "updater/start_check.h"

#include "common/posix_io.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;

// Longer than any test waits: only a stop, a kill or the program's own end
// can end a check within a test.
constexpr auto no_deadline = std::chrono::minutes(10);

class StartCheck : public ::testing::Test {
protected:
    // A new shell that starts a child, and one that makes a session of its
    // own (out of its process group's reach), names all three in `pids`,
    // and then does `then`.
    std::filesystem::path shell_that_starts_children(const std::string& then)
    {
        auto shell = dir.path() / "tovek-shell";
        std::ofstream(shell) << "#!/bin/sh\n"
                                "sleep 600 >/dev/null 2>&1 &\n"
                                "child=$!\n"
                                "setsid sleep 600 >/dev/null 2>&1 &\n"
                                "session=$!\n"
                                "echo \"$$ $child $session\" > "
                             << (dir.path() / "pids.tmp") << "\n"
                             << "mv " << (dir.path() / "pids.tmp") << " " << pids_file() << "\n"
                             << then << "\n";
        std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        return shell;
    }

    std::filesystem::path pids_file() const { return dir.path() / "pids"; }

    // The processes the shell named, once it has named them.
    std::vector<pid_t> started()
    {
        if (!testing::wait_until([&] { return std::filesystem::exists(pids_file()); }))
            return {};
        std::ifstream in(pids_file());
        std::vector<pid_t> pids;
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    testing::TempDir dir;
};

// Whatever ends the check, nothing it started is left: neither the program,
// nor its child, nor a child that left the program's process group. A quit
// ends the check within a second, long before its deadline.
TEST_F(StartCheck, NothingItStartedOutlivesIt)
{
    struct Case {
        const char* how;
        const char* then;
        std::chrono::milliseconds deadline;
        bool stop;
        const char* error; // none: the check passes
    };
    for (const auto& c : std::vector<Case>{
             {"its deadline", "exec sleep 600", 5000ms, false, "the new version does not start: it did not answer within 5000 ms"},
             {"a quit", "exec sleep 600", no_deadline, true, "the start check of the new version was ended by a quit"},
             {"its own good answer", "echo Tovek 0.2.2", no_deadline, false, nullptr},
         }) {
        std::filesystem::remove(pids_file());
        auto shell = shell_that_starts_children(c.then);
        std::stop_source quit;
        auto checked = std::async(std::launch::async, [&] { return check_version_answer(shell, "Tovek 0.2.2\n", c.deadline, quit.get_token()); });
        auto pids = started();
        ASSERT_EQ(pids.size(), 3u) << c.how;
        if (c.stop)
            quit.request_stop();
        ASSERT_EQ(checked.wait_for(testing::wait_bound), std::future_status::ready) << c.how;
        auto result = checked.get();
        if (c.error)
            EXPECT_EQ(result.ok() ? std::string() : result.error(), c.error) << c.how;
        else
            EXPECT_TRUE(result.ok()) << c.how << ": " << result.error();
        for (pid_t pid : pids)
            EXPECT_TRUE(gone(pid)) << c.how << ": process " << pid << " outlived the check";
    }
}

// A quit that came before the check (during the unpacking) leaves a sound
// new shell its answer, so the install the user started still ends on it.
TEST_F(StartCheck, ASoundProgramStillAnswersAfterAQuit)
{
    auto shell = shell_that_starts_children("echo Tovek 0.2.2");
    std::stop_source quit;
    quit.request_stop();
    auto result = check_version_answer(shell, "Tovek 0.2.2\n", no_deadline, quit.get_token());
    EXPECT_TRUE(result.ok()) << result.error();
}

// Makes this process the one that orphans below it come to, while it lives.
class SubreaperForTheTest {
public:
    SubreaperForTheTest() { m_set = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~SubreaperForTheTest() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool set() const { return m_set; }

private:
    bool m_set = false;
};

// A shell killed outright while its check runs takes the check's processes
// with it: nothing is left running for nobody.
TEST_F(StartCheck, ItsProcessesEndWithAShellKilledOutright)
{
    auto shell = shell_that_starts_children("exec sleep 600");
    // The checker, orphaned by the kill, comes back here to be reaped.
    SubreaperForTheTest subreaper;
    ASSERT_TRUE(subreaper.set());
    pid_t killed_shell = ::fork();
    ASSERT_GE(killed_shell, 0);
    if (killed_shell == 0) {
        (void)check_version_answer(shell, "Tovek 0.2.2\n", no_deadline);
        ::_exit(0);
    }
    auto pids = started();
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_EQ(::kill(killed_shell, SIGKILL), 0);
    ASSERT_EQ(::waitpid(killed_shell, nullptr, 0), killed_shell);

    for (pid_t pid : pids)
        EXPECT_TRUE(testing::wait_until([&] { return gone(pid); })) << "process " << pid << " outlived the shell";
    // The checker itself ends too, and nothing else is left below here.
    EXPECT_TRUE(testing::wait_until([] {
        pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
        return ended < 0 && errno == ECHILD;
    })) << "the checker to end";
}

// The engine keeps /dev/urandom open in the shell's process without
// close-on-exec; the new shell gets nothing of that kind.
TEST_F(StartCheck, TheProgramInheritsOnlyItsStandardStreams)
{
    UniqueFd inherited(::open("/dev/urandom", O_RDONLY));
    ASSERT_TRUE(inherited);
    auto shell = dir.path() / "tovek-shell";
    auto listing = dir.path() / "fds";
    std::ofstream(shell) << "#!/bin/sh\n"
                            "for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink \"$fd\")\"; done > "
                         << listing << "\necho Tovek 0.2.2\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);

    auto checked = check_version_answer(shell, "Tovek 0.2.2\n", no_deadline);
    ASSERT_TRUE(checked.ok()) << checked.error();
    std::ifstream in(listing);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("0 "), std::string::npos) << "the listing to be written";
    EXPECT_EQ(text.str().find("urandom"), std::string::npos) << text.str();
}

} // namespace
} // namespace tovek::updater
