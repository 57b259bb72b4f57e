#include "updater/start_check_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace tovek::updater::start_check_process {
namespace {

void write_int(int fd, int value) noexcept
{
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void close_range_of(unsigned first, unsigned last) noexcept
{
    if (first > last)
        return;
    if (::close_range(first, last, 0) == 0)
        return;
    // Kernels before 5.9: one by one, up to the descriptor limit.
    rlimit limit{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = first; fd <= last && fd < top; ++fd)
        ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up except those in `keep`.
template<std::size_t N>
void close_all_but(std::array<int, N> keep) noexcept
{
    for (std::size_t i = 1; i < N; ++i) {
        for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j)
            std::swap(keep[j - 1], keep[j]);
    }
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < static_cast<int>(from))
            continue;
        close_range_of(from, static_cast<unsigned>(fd) - 1);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range_of(from, ~0U);
}

// Default dispositions and no blocked signal: the shell's handlers are
// no business of these processes. The checker ignores SIGPIPE, so that a
// shell that went away cannot end it before it has cleared up.
void reset_signals(bool ignore_pipe) noexcept
{
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)::sigaction(sig, &plain, nullptr);
    }
    if (ignore_pipe) {
        plain.sa_handler = SIG_IGN;
        (void)::sigaction(SIGPIPE, &plain, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The number at the start of `text`, or -1.
long leading_number(const char* text, const char* end) noexcept
{
    long value = 0;
    const char* at = text;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        if (value > 1'000'000'000)
            return -1;
    }
    return at == text ? -1 : value;
}

// The parent of `pid` as /proc/<pid>/stat names it, or -1.
long parent_of(const char* pid_text) noexcept
{
    char path[64] = "/proc/";
    std::size_t at = 6;
    for (const char* c = pid_text; *c && at < sizeof path - 6; ++c)
        path[at++] = *c;
    for (const char* c = "/stat"; *c; ++c)
        path[at++] = *c;
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char stat[512];
    ssize_t got = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (got <= 0)
        return -1;
    // "pid (name) state ppid ...": the name may hold anything, so the last
    // closing parenthesis ends it.
    const char* end = stat + got;
    const char* close = nullptr;
    for (const char* c = stat; c < end; ++c) {
        if (*c == ')')
            close = c;
    }
    if (!close || end - close < 5)
        return -1;
    return leading_number(close + 4, end);
}

struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Kills every child of this process; as a subreaper its children include
// every orphaned descendant.
void kill_children(pid_t self) noexcept
{
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buffer[8192];
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
            at += entry->reclen;
            const char* name = entry->name;
            long pid = leading_number(name, name + 32);
            if (pid > 0 && parent_of(name) == self)
                (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::close(dir);
}

// Kills and reaps everything below this process. A descendant whose parent
// dies comes to this process (a subreaper) and is killed in the next round;
// the rounds end when no child is left at all.
void end_tree(pid_t program, bool program_reaped) noexcept
{
    // Until the program is reaped its number still names its group.
    if (!program_reaped)
        (void)::kill(-program, SIGKILL);
    const pid_t self = ::getpid();
    for (;;) {
        kill_children(self);
        bool reaped = false;
        for (;;) {
            pid_t ended = ::waitpid(-1, nullptr, WNOHANG | __WALL);
            if (ended > 0) {
                reaped = true;
                continue;
            }
            if (ended < 0 && errno == EINTR)
                continue;
            if (ended < 0 && errno == ECHILD)
                return;
            break;
        }
        if (!reaped) {
            timespec pause{0, 2'000'000};
            (void)::nanosleep(&pause, nullptr);
        }
    }
}

[[noreturn]] void run_program(pid_t checker, const Fds& fds, const Program& program) noexcept
{
    (void)::setpgid(0, 0);
    // Ends with the checker, whatever ends it.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != checker)
        ::_exit(127);
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    (void)::sigaction(SIGPIPE, &plain, nullptr);
    if (::dup2(fds.output, STDOUT_FILENO) < 0) {
        write_int(fds.exec_error, errno);
        ::_exit(127);
    }
    int in = ::open(program.dev_null, O_RDONLY);
    int err = ::open(program.dev_null, O_WRONLY);
    if (in < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::chdir("/") != 0) {
        write_int(fds.exec_error, errno);
        ::_exit(127);
    }
    // Only its standard streams go with it; the error pipe closes on exec.
    close_all_but(std::array<int, 1>{fds.exec_error});
    ::execve(program.path, program.argv, program.envp);
    write_int(fds.exec_error, errno);
    ::_exit(127);
}

} // namespace

[[noreturn]] void run_checker(pid_t shell, Fds fds, const Program& program) noexcept
{
    reset_signals(true);
    (void)::setpgid(0, 0);
    close_all_but(std::array<int, 4>{fds.control, fds.output, fds.exec_error, fds.status});
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        write_int(fds.exec_error, errno);
        ::_exit(1);
    }
    // A shell that ended before this point left nothing to report to.
    if (::getppid() != shell)
        ::_exit(1);
    const pid_t self = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        write_int(fds.exec_error, errno);
        ::_exit(1);
    }
    if (child == 0)
        run_program(self, fds, program);
    ::close(fds.output);
    ::close(fds.exec_error);

    // Without process descriptors (kernels before 5.3) the program's end is
    // looked for a few times a second instead.
    int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    bool reaped = false;
    for (;;) {
        std::array<pollfd, 2> watched{{{fds.control, POLLIN, 0}, {reaped ? -1 : exited, POLLIN, 0}}};
        int ready = ::poll(watched.data(), watched.size(), exited >= 0 || reaped ? -1 : 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (!reaped && (watched[1].revents != 0 || exited < 0)) {
            int status = 0;
            pid_t ended;
            while ((ended = ::waitpid(child, &status, exited >= 0 ? 0 : WNOHANG)) < 0 && errno == EINTR) {
            }
            if (ended == child) {
                reaped = true;
                write_int(fds.status, status);
                ::close(fds.status);
            }
        }
        // Nothing is ever written there: any event is its end.
        if (ready > 0 && watched[0].revents != 0)
            break;
    }
    end_tree(child, reaped);
    ::_exit(0);
}


} // namespace tovek::updater::start_check_process
