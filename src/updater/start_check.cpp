#include "updater/start_check.h"

#include "common/posix_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tovek::updater {
namespace {

// An answer longer than this is no version line.
constexpr std::size_t max_answer_bytes = 256;

Error not_starting(std::string_view why) { return make_error("the new version does not start: " + std::string(why)); }

// The spawned process's group, killed and its leader reaped on every way out,
// so nothing it started outlives the check.
class SpawnedGroup {
public:
    explicit SpawnedGroup(pid_t pid)
        : m_pid(pid)
    {
    }
    ~SpawnedGroup() { (void)end(); }
    SpawnedGroup(const SpawnedGroup&) = delete;
    SpawnedGroup& operator=(const SpawnedGroup&) = delete;

    // Kills what is left of the group and gives the leader's wait status.
    int end()
    {
        if (m_pid <= 0)
            return m_status;
        // The leader is not reaped yet, so the group's number is still its own.
        (void)::kill(-m_pid, SIGKILL);
        while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid;
    int m_status = -1;
};

struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

} // namespace

Result<void> check_version_answer(const std::filesystem::path& executable, std::string_view expected, std::chrono::milliseconds deadline)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return not_starting(system_error_text(errno));
    UniqueFd out_read(fds[0]);
    UniqueFd out_write(fds[1]);

    SpawnSettings settings;
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&settings.actions, "/");
    // Its own group, so that whatever it starts is killed with it; no signal
    // blocked or ignored as this thread may have them.
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setsigmask(&settings.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&settings.attributes, &all_signals);

    std::string program = executable.string();
    std::string option = "--version";
    std::array<char*, 3> argv{program.data(), option.data(), nullptr};
    std::array<char*, 1> envp{nullptr};
    pid_t pid = -1;
    if (int error = ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data()); error != 0)
        return not_starting(system_error_text(error));
    SpawnedGroup group(pid);
    out_write = UniqueFd();

    // Readable once the process has ended, so its end is waited for with
    // the output under one deadline.
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited)
        return not_starting(system_error_text(errno));

    auto until = std::chrono::steady_clock::now() + deadline;
    std::string answer;
    bool output_ended = false;
    bool process_ended = false;
    while (!output_ended || !process_ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return not_starting(fmt::format("it did not answer within {} ms", deadline.count()));
        std::array<pollfd, 2> watched{{{output_ended ? -1 : out_read.get(), POLLIN, 0}, {process_ended ? -1 : exited.get(), POLLIN, 0}}};
        int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR)
            return not_starting(system_error_text(errno));
        if (watched[0].revents != 0) {
            std::array<char, max_answer_bytes + 1> buffer{};
            auto got = ::read(out_read.get(), buffer.data(), buffer.size());
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                return not_starting(system_error_text(errno));
            if (got == 0)
                output_ended = true;
            if (got > 0)
                answer.append(buffer.data(), static_cast<std::size_t>(got));
            if (answer.size() > max_answer_bytes)
                return not_starting("its version answer is too long");
        }
        if (watched[1].revents != 0)
            process_ended = true;
    }

    int status = group.end();
    if (WIFSIGNALED(status))
        return not_starting(fmt::format("it was ended by signal {}", WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return not_starting(fmt::format("it ended with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    if (answer != expected)
        return not_starting("it names another product or version");
    return {};
}

} // namespace tovek::updater
