#pragma once

#include "common/result.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovek::testing {

// Starts the program `argv[0]` (a path) with `argv`, its standard output on
// `stdout_fd` (kept open here) or on /dev/null when it is -1, and gives its
// process id; the caller kills and reaps it. The system kills the process when
// the thread that started it ends, so a test program that crashes leaves no
// child behind holding the run's output open: start it from the test's own
// thread.
Result<pid_t> spawn_tied_to_test(const std::vector<std::string>& argv, int stdout_fd = -1);

// Makes the calling program lead a process group of its own, for a test that
// stops a child of its own with SIGSTOP. A child starts in its parent's group,
// and when a group is left orphaned (no member's parent in another group of
// the session) while one of its processes is stopped, the system sends the
// group SIGHUP and SIGCONT. Left in the group it was started in, the test
// shares it with whatever started the run, so a shell that ends meanwhile
// wakes the stopped child behind the test's back. A group that this program
// leads keeps its anchor (this program, whose parent lives in another group)
// for as long as the program and its parent run. True when the program leads
// its group or its session afterwards. Async-signal-safe.
bool lead_own_process_group();

// Runs `command` through the shell and gives its standard output.
std::string command_output(const std::string& command);

// A child process whose standard output the test reads line by line. The
// destructor kills it (SIGKILL) and reaps it, so no test leaves one behind,
// also when it ends early on a failed assertion.
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its line feed; none at the end
    // of output or when `timeout` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Kills and reaps the process; later calls do nothing.
    void kill();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    ChildProcess(pid_t pid, int stdout_fd);

    pid_t m_pid;
    int m_stdout;
    std::string m_buffer;
};

} // namespace tovek::testing
