#pragma once

#include <sys/types.h>

// The checking process of the start check (updater/start_check.h) and the
// program below it, as they run after the fork. The shell has other threads,
// whose locks a fork copies in whatever state they were, so from the fork on
// this code uses nothing but system calls: no allocation, no locks, no
// exceptions.
namespace tovek::updater::start_check_process {

// The descriptors the checker keeps; the shell made them all close-on-exec.
struct Fds {
    int control = -1;    // read end; its end of file means "end now" (or the shell is gone)
    int output = -1;     // write end of the program's standard output
    int exec_error = -1; // write end: the errno of a start that failed
    int status = -1;     // write end: the program's wait status
};

struct Program {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dev_null = nullptr;
};

// The checker: a subreaper, so nothing the program starts can leave its
// reach, not even a process that makes a session of its own. It starts the
// program with only its standard streams, reports the program's wait status
// on `fds.status`, and once the shell closes the control pipe (or ends, even
// by SIGKILL) it kills and reaps everything below it and ends. Runs in the
// child of the shell's fork; never returns.
[[noreturn]] void run_checker(pid_t shell, Fds fds, const Program& program) noexcept;

} // namespace tovek::updater::start_check_process
