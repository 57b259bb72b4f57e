/*
 * Starts the sidecar executable as a child process with pipes on its standard input and output,
 * writes it one JSON request line, reads its whole answer, collects its exit status and parses the
 * count it reports. ToolProcess owns the child's pid so that any early return kills and reaps it.
 * spawn_tool builds the pipes and wiring, and read_output drains the answer up to a cap. The
 * request is checked before the spawn, and standard input is closed after the write so the tool
 * sees end of input before its output is read.
 */
#include "replica/recovery/outbox_tool.h"

#include "common/json_record.h"
#include "common/posix_io.h"
#include "common/utf8.h"
#include "protocol/lines.h"
#include "protocol/wire.h"
#include "replica/sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

// The parent's environment, handed unchanged to the tool by posix_spawn.
extern char** environ;

namespace tovek::replica {
namespace {

constexpr const char* no_stdin = "Chýba chránené spojenie s obnovou.";
constexpr const char* not_started = "Nepodarilo sa začať obnovu.";
constexpr const char* tool_failed = "Obnova nemohla overiť databázu alebo vytvoriť nový súbor.";
constexpr const char* bad_result = "Neplatný výsledok obnovy.";
constexpr const char* path_not_text = "Cesta k súboru obnovy nie je platný text UTF-8.";
constexpr const char* path_with_nul = "Cesta k súboru obnovy obsahuje nulový znak.";
// The answer is one short line; more than this is not an answer, and the rest
// is drained unread so the tool never blocks on a full pipe.
constexpr std::size_t output_limit = 4096;

// The tool process: killed and collected unless its exit was collected.
class ToolProcess {
public:
    // Takes over a pid that has already been spawned; a pid of zero or less leaves the destructor
    // nothing to do.
    explicit ToolProcess(pid_t pid) : m_pid(pid) {}
    ~ToolProcess()
    {
        // wait() sets m_pid to -1 once the exit is collected, so a reaped pid, which the system
        // may reuse, is never killed.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Retried on EINTR so the killed child is always collected and leaves no zombie.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Not copyable: two owners would kill and reap the same pid twice.
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits for the exit; the raw wait status, or the system's text.
    Result<int> wait()
    {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(m_pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0)
            return make_error(system_error_text(errno));
        // Set only after a successful wait; if waitpid fails, the destructor still kills the child
        // and waits again.
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid;
};

struct Spawned {
    // Held by pointer because ToolProcess cannot be copied or moved, which lets Spawned be moved
    // out of spawn_tool.
    std::unique_ptr<ToolProcess> process;
    // The parent's ends: the write end of the tool's standard input and the read end of its
    // standard output.
    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
};

Result<Spawned> spawn_tool(const std::filesystem::path& executable, const char* mode)
{
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the tool except the dup2 copies on 0 and 1, which do
    // not inherit the flag. Otherwise the tool would hold its own stdin writer and never see end
    // of input.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return make_error(system_error_text(errno));
    // Wrapped at once so an early return closes both ends.
    UniqueFd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        return make_error(system_error_text(errno));
    UniqueFd out_read(out[0]), out_write(out[1]);

    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0)
        return make_error(system_error_text(error));
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    // The tool's error output is discarded.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::string program = executable.string();
    std::string argument = mode;
    // argv[0] is the executable path and argv[1] the mode; the copies exist because posix_spawn
    // takes non-const char pointers.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return make_error(system_error_text(error));
    // in_read and out_write close when this returns, so the parent keeps only its own ends and the
    // read sees end of file once the tool closes its output.
    return Spawned{std::make_unique<ToolProcess>(pid), std::move(in_write), std::move(out_read)};
}

// Reads to the end; keeps the first output_limit bytes and says whether
// there was more.
Result<std::pair<std::string, bool>> read_output(int fd)
{
    std::string kept;
    bool overflow = false;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return make_error(system_error_text(errno));
        if (got == 0)
            return std::pair{std::move(kept), overflow};
        // kept never grows past output_limit, so room cannot underflow. For 5000 bytes read as
        // 4096 then 904, the first read fills kept, the second has room 0, takes nothing and sets
        // overflow.
        auto room = output_limit - kept.size();
        auto take = std::min(room, static_cast<std::size_t>(got));
        kept.append(buffer, take);
        overflow = overflow || take < static_cast<std::size_t>(got);
    }
}

} // namespace

Result<std::string> outbox_request_line(const Profile& profile, const std::filesystem::path& database_path,
    std::string_view database_key, const std::optional<std::filesystem::path>& destination,
    const std::optional<std::string>& export_password)
{
    // On POSIX this is the path's byte string, checked and sent as it stands.
    const auto& database_text = database_path.native();
    if (!is_valid_utf8(database_text) || (destination && !is_valid_utf8(destination->native())))
        return make_error(path_not_text);
    // The tool opens the path as a C string: a NUL would name another file
    // than the one the shell checked and shows.
    if (database_text.find('\0') != std::string::npos || (destination && destination->native().find('\0') != std::string::npos))
        return make_error(path_with_nul);
    // An object keeps its keys sorted, which is the order the tool expects.
    json::Value request = json::Value::object();
    request[protocol::company_id_member] = profile.company_id;
    request[protocol::database_key_member] = std::string(database_key);
    request[protocol::database_path_member] = database_text;
    // A null destination asks only for the count.
    request[protocol::destination_member] = destination ? json::Value(destination->native()) : json::Value(nullptr);
    request[protocol::device_id_member] = profile.device_id;
    request[protocol::export_password_member] = destination && export_password ? json::Value(*export_password) : json::Value(nullptr);
    request[protocol::user_id_member] = profile.user_id;
    // Compact output; the line break ends the single request line.
    return request.dump() + "\n";
}

Result<std::uint64_t> run_outbox_tool(platform::App& app, const Profile& profile, const std::filesystem::path& database_path,
    std::string_view database_key, const std::optional<std::filesystem::path>& destination,
    const std::optional<std::string>& export_password)
{
    const auto& own = app.paths().executable;
    if (!own)
        return make_error("the shell's own executable path is unknown");
    auto executable = own->parent_path() / "tovek-replica";
    // Checked before the start, so a path the request cannot carry never
    // starts a process.
    ASSIGN_OR_RETURN(auto line, outbox_request_line(profile, database_path, database_key, destination, export_password));

    ASSIGN_OR_RETURN(auto spawned, spawn_tool(executable, destination ? "--export-outbox" : "--inspect-outbox"));
    if (!spawned.stdin_pipe)
        return make_error(no_stdin);
    // A failed write is acted on only after the output is drained and the exit collected, so the
    // tool is never left behind.
    bool written = write_all(spawned.stdin_pipe.get(), line, Channel::Pipe).ok();
    // Closing the write end gives the tool end of input before its answer is read.
    spawned.stdin_pipe.reset();

    ASSIGN_OR_RETURN(auto output, read_output(spawned.stdout_pipe.get()));
    ASSIGN_OR_RETURN(int status, spawned.process->wait());
    if (!written)
        return make_error(not_started);
    // The in-use exit code is checked before the general non-zero case, which would otherwise hide
    // it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == protocol::database_in_use_exit_code)
        return make_error(database_in_use_text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return make_error(tool_failed);
    auto& [text, overflow] = output;
    // An answer longer than output_limit is rejected rather than parsed cut short.
    if (overflow || !is_valid_utf8(text))
        return make_error(bad_result);
    auto count = protocol::parse_outbox_result(text);
    if (!count)
        return make_error(bad_result);
    return *count;
}

} // namespace tovek::replica
