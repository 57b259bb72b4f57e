#include "updater/start_check.h"

#include "common/posix_io.h"
#include "updater/start_check_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace tovek::updater {
namespace {

// An answer longer than this is no version line.
constexpr std::size_t max_answer_bytes = 256;

// How long the shell gives the checker to clear its processes away before
// it kills the checker itself: only a process stuck in the kernel takes
// longer than a moment to die.
constexpr int checker_end_ms = 5000;

// How long a check may still take once the user has quit: a sound new shell
// answers well within it, so a quit during the install still ends on the new
// version, and a hung one no longer holds the quit back.
constexpr std::chrono::milliseconds quit_grace{1000};

Error not_starting(std::string_view why) { return make_error("the new version does not start: " + std::string(why)); }

Error stopped() { return make_error("the start check of the new version was ended by a quit"); }

// The checker process on the shell's side: on every way out the control
// pipe is closed, the checker is given a moment to clear up and end, and is
// reaped; one that does not end in time is killed.
class Checker {
public:
    Checker(pid_t pid, UniqueFd control)
        : m_pid(pid)
        , m_control(std::move(control))
        , m_exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
    {
    }
    ~Checker() { end(); }
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    void end()
    {
        m_control.reset();
        if (m_pid <= 0)
            return;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(checker_end_ms);
        for (;;) {
            pid_t ended = ::waitpid(m_pid, nullptr, WNOHANG);
            if (ended == m_pid || (ended < 0 && errno != EINTR)) {
                m_pid = -1;
                return;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            // Its descriptor becomes readable when it ends; without one, a
            // look a few times a second.
            pollfd watched{m_exited ? m_exited.get() : -1, POLLIN, 0};
            (void)::poll(&watched, 1, static_cast<int>(std::min<long>(left, m_exited ? left : 20)));
        }
        (void)::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
    UniqueFd m_control;
    UniqueFd m_exited;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return not_starting(system_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads what is there into `into`, up to `limit` bytes in all; false at the
// end of the data.
Result<bool> read_some(int fd, std::string& into, std::size_t limit)
{
    std::array<char, max_answer_bytes + 1> buffer{};
    auto room = std::min(buffer.size(), limit + 1 - std::min(limit, into.size()));
    auto got = ::read(fd, buffer.data(), room);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got < 0)
        return not_starting(system_error_text(errno));
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return got > 0;
}

// The errno that a program which could not start wrote, if it wrote one.
std::optional<int> start_error(int fd)
{
    int error = 0;
    ssize_t got;
    while ((got = ::read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error))
        return std::nullopt;
    return error;
}

int as_int(const std::string& bytes)
{
    int value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The pipes between the shell, the checker and the program (all
// close-on-exec), and the stop request's wake-up.
struct Channels {
    Pipe output;     // the program's standard output
    Pipe exec_error; // the errno of a program that could not start
    Pipe status;     // the program's wait status, from the checker
    Pipe control;    // closed by the shell (or its end) to end the checker
    UniqueFd wake;
};

Result<Channels> open_channels()
{
    Channels channels;
    ASSIGN_OR_RETURN(channels.output, make_pipe());
    ASSIGN_OR_RETURN(channels.exec_error, make_pipe());
    ASSIGN_OR_RETURN(channels.status, make_pipe());
    ASSIGN_OR_RETURN(channels.control, make_pipe());
    channels.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!channels.wake)
        return not_starting(system_error_text(errno));
    return channels;
}

// Forks the checker, which starts `executable --version` below it; the
// shell then keeps only its own ends of the pipes.
Result<std::unique_ptr<Checker>> start_checker(const std::filesystem::path& executable, Channels& channels)
{
    // Made before the fork: the child may not allocate.
    std::string path = executable.string();
    std::string option = "--version";
    std::array<char*, 3> argv{path.data(), option.data(), nullptr};
    std::array<char*, 1> envp{nullptr};
    const start_check_process::Program program{path.c_str(), argv.data(), envp.data(), "/dev/null"};
    const start_check_process::Fds fds{
        channels.control.read.get(), channels.output.write.get(), channels.exec_error.write.get(), channels.status.write.get()};

    const pid_t shell = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return not_starting(system_error_text(errno));
    if (pid == 0)
        start_check_process::run_checker(shell, fds, program);
    auto checker = std::make_unique<Checker>(pid, std::move(channels.control.write));
    channels.control.read.reset();
    channels.output.write.reset();
    channels.exec_error.write.reset();
    channels.status.write.reset();
    (void)::fcntl(channels.exec_error.read.get(), F_SETFL, O_NONBLOCK);
    return checker;
}

// What the program printed, once its output has ended, and its wait status
// as the checker reported it (empty when the checker ended without one).
struct Outcome {
    std::string answer;
    std::string status;
};

Result<Outcome> await_outcome(Channels& channels, std::chrono::milliseconds deadline, const std::stop_token& stop)
{
    std::stop_callback on_stop(stop, [fd = channels.wake.get()] {
        std::uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    });
    auto until = std::chrono::steady_clock::now() + deadline;
    bool quit_seen = false;
    Outcome outcome;
    bool output_ended = false;
    bool status_ended = false;
    while (!output_ended || !status_ended) {
        if (!quit_seen && stop.stop_requested()) {
            quit_seen = true;
            until = std::min(until, std::chrono::steady_clock::now() + quit_grace);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return quit_seen ? stopped() : not_starting(fmt::format("it did not answer within {} ms", deadline.count()));
        std::array<pollfd, 3> watched{{
            {output_ended ? -1 : channels.output.read.get(), POLLIN, 0},
            {status_ended ? -1 : channels.status.read.get(), POLLIN, 0},
            {quit_seen ? -1 : channels.wake.get(), POLLIN, 0},
        }};
        if (::poll(watched.data(), watched.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            return not_starting(system_error_text(errno));
        if (watched[0].revents != 0) {
            ASSIGN_OR_RETURN(bool more, read_some(channels.output.read.get(), outcome.answer, max_answer_bytes));
            output_ended = !more;
            if (outcome.answer.size() > max_answer_bytes)
                return not_starting("its version answer is too long");
        }
        if (watched[1].revents != 0) {
            ASSIGN_OR_RETURN(bool more, read_some(channels.status.read.get(), outcome.status, sizeof(int)));
            status_ended = !more;
        }
    }
    return outcome;
}

Result<void> judge(const Outcome& outcome, std::string_view expected)
{
    if (outcome.status.size() != sizeof(int))
        return not_starting("its checking process ended early");
    int code = as_int(outcome.status);
    if (WIFSIGNALED(code))
        return not_starting(fmt::format("it was ended by signal {}", WTERMSIG(code)));
    if (!WIFEXITED(code) || WEXITSTATUS(code) != 0)
        return not_starting(fmt::format("it ended with status {}", WIFEXITED(code) ? WEXITSTATUS(code) : -1));
    if (outcome.answer != expected)
        return not_starting("it names another product or version");
    return {};
}

} // namespace

Result<void> check_version_answer(const std::filesystem::path& executable, std::string_view expected, std::chrono::milliseconds deadline,
    std::stop_token stop)
{
    ASSIGN_OR_RETURN(auto channels, open_channels());
    ASSIGN_OR_RETURN(auto checker, start_checker(executable, channels));
    ASSIGN_OR_RETURN(auto outcome, await_outcome(channels, deadline, stop));
    // The program has ended, so it wrote why it could not start, or closed
    // the error pipe with its exec, long before.
    if (auto error = start_error(channels.exec_error.read.get()))
        return not_starting(system_error_text(*error));
    // Whatever it left running goes before the answer is judged.
    checker->end();
    return judge(outcome, expected);
}

} // namespace tovek::updater
