/*
 * Starts test helper programs as children tied to the test's thread and reads their output line by
 * line. spawn_tied_to_test forks, asks the kernel to kill the child when the thread that started
 * it dies, points the child's standard output at a given descriptor, and execs. A close-on-exec
 * pipe tells the parent whether the exec failed, so a bad path is an error instead of a child that
 * exits 127. ChildProcess::start hands that function the write end of an output pipe and keeps the
 * read end; read_line buffers it and splits on line feeds.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace tovek::testing {

// Gives the child's pid only after its exec succeeded; on failure the child is reaped and the
// error names errno's text.
Result<pid_t> spawn_tied_to_test(const std::vector<std::string>& argv, int stdout_fd)
{
    if (argv.empty())
        return make_error("no program to start");
    // execve takes mutable char pointers ending in a null entry, so these point into the strings
    // of `argv`.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The child writes why its exec failed here; a successful exec closes it.
    int report[2];
    // Close-on-exec makes a successful exec close the write end, so the parent's read sees end of
    // file.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return make_error(std::string("pipe: ") + std::strerror(errno));
    // Taken before fork so the child can tell whether its parent died before the death signal was
    // set.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until the exec.
        int failure = 0;
        // If the parent ended between fork and prctl, the child already has a new parent and no
        // death signal will come, so it reports ESRCH and does not run the program.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            failure = ESRCH;
        // With no descriptor given, output goes to /dev/null; a failed open leaves `out` negative
        // and its errno is reported.
        int out = stdout_fd >= 0 ? stdout_fd : ::open("/dev/null", O_WRONLY);
        if (!failure && (out < 0 || ::dup2(out, STDOUT_FILENO) < 0))
            failure = errno;
        // Closes only a descriptor opened here, never the caller's descriptor or standard output
        // itself.
        if (out >= 0 && out != stdout_fd && out != STDOUT_FILENO)
            ::close(out);
        if (!failure) {
            ::execve(args[0], args.data(), environ);
            failure = errno;
        }
        // Reached only on failure: the errno value goes through the pipe and 127 is the exit code.
        [[maybe_unused]] auto written = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        // Kept before close runs, since close may change errno.
        int error = errno;
        ::close(report[0]);
        return make_error(std::string("fork: ") + std::strerror(error));
    }
    int failure = 0;
    ssize_t got = 0;
    // Retries a read cut short by a signal. Zero bytes means the exec closed the pipe; a whole int
    // is the child's errno.
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // The failed child is reaped so it leaves no zombie process behind.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return make_error("start " + argv[0] + ": " + std::strerror(failure));
    }
    return pid;
}

bool lead_own_process_group()
{
    const pid_t self = ::getpid();
    // A session leader cannot move, and needs not: its group shares its
    // session with nothing that started the run.
    if (::getsid(0) == self)
        return true;
    // setpgid(0, 0) makes a new group whose id is this process's own.
    return ::getpgrp() == self || ::setpgid(0, 0) == 0;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return make_error(std::string("pipe: ") + std::strerror(errno));
    // The child gets the write end as standard output through dup2, which leaves the copy without
    // close-on-exec; the parent closes its own write end next, so the read end sees end of file
    // once the child's copy closes.
    auto pid = spawn_tied_to_test(argv, fds[1]);
    ::close(fds[1]);
    if (!pid.ok()) {
        ::close(fds[0]);
        return make_error(pid.error());
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, fds[0]));
}

ChildProcess::ChildProcess(pid_t pid, int stdout_fd)
    : m_pid(pid)
    , m_stdout(stdout_fd)
{
}

ChildProcess::~ChildProcess()
{
    kill();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

void ChildProcess::kill()
{
    // m_pid is -1 after the first kill, so later calls and the destructor do nothing more.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// A buffered line is given first, even after the pipe closed; more is read only when no line feed
// is buffered. Text after the last line feed is never given.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        if (m_stdout < 0)
            return std::nullopt;
        // The time left is worked out again on each pass, so retrying after EINTR does not stretch
        // the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd pfd{m_stdout, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[4096];
        ssize_t got = ::read(m_stdout, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or a read error closes the pipe, and the loop goes on so lines already
        // buffered are still given.
        if (got <= 0) {
            ::close(m_stdout);
            m_stdout = -1;
            continue;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

// Gives empty text when popen fails; the exit status from pclose is dropped.
std::string command_output(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

} // namespace tovek::testing
