/*
 * Starts, watches and stops the local replica program for one company. A start runs its steps in
 * order: find the database and the program, get or make the device key and derive the company's
 * database key from it, make the company folder private, spawn the program with pipes on its
 * standard streams, then write the handshake and wait for the port that a detached reader thread
 * finds on its output. A failed start kills and reaps any child it spawned and takes back the
 * empty folders it made. A successful one hands over a shared Sidecar whose destructor kills the
 * process. From then on, every signal, exit query and closing of standard input happens under
 * child_mutex, and once an exit status is recorded the pid is never signalled again.
 */
#include "replica/sidecar.h"

#include "common/boundary.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/posix_io.h"
#include "protocol/lines.h"
#include "protocol/start_trace.h"
#include "protocol/wire.h"
#include "replica/port_reader.h"
#include "replica/replica_keychain.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace tovek::replica {
namespace {

constexpr std::string_view log_target = "tovek_shell::replica";
// Texts handed back as errors to the user; the English step texts further down go only to the log.
constexpr const char* device_locked = "Pôvodné zariadenie bolo uzamknuté. Obnova vyžaduje nové prihlásenie a povolenie servera.";
constexpr const char* database_key_missing = "Kľúč k existujúcej lokálnej databáze chýba.";
constexpr const char* damaged_key = "Poškodený šifrovací kľúč.";
constexpr const char* no_database_folder = "Chýba priečinok lokálnej databázy.";
constexpr std::string_view spawn_failed = "Lokálne účtovníctvo sa nepodarilo spustiť: ";
constexpr const char* no_stdin = "Chýba spojenie s lokálnym účtovníctvom.";
constexpr const char* no_port = "Lokálne účtovníctvo neoznámilo port.";
constexpr const char* start_stopped = "Spúšťanie lokálneho účtovníctva sa zastavilo.";
constexpr auto stop_poll = 100ms;

std::string system_text(int error)
{
    return system_error_text(error);
}

// What the port reader hands back: the first port, or that it ended.
struct PortChannel {
    // Guards both fields below; the start waits on `changed` for either one to change.
    std::mutex mutex;
    // Waits that a stop request can end.
    std::condition_variable_any changed;
    // Set only once: a second announcement leaves the first port in place.
    std::optional<std::uint16_t> port;
    // Set after the reading loop, even when it ended through an exception, so a start waiting
    // without a deadline still wakes.
    bool reader_ended = false;
};

// Reads the sidecar's standard output for its whole life; the first
// announcement goes to the waiting start, everything else is drained.
void read_replica_port(UniqueFd output, std::shared_ptr<PortChannel> channel)
{
    // Whatever happens, the start learns that the reader ended.
    guard_boundary("sidecar port reader", [&] {
        PortAnnouncementReader reader;
        auto announced = [&channel](std::uint16_t port) {
            std::lock_guard lock(channel->mutex);
            if (!channel->port) {
                channel->port = port;
                channel->changed.notify_all();
            }
        };
        char buffer[4096];
        for (;;) {
            // Blocks until the sidecar writes, closes its output or exits; a read error other than
            // an interruption ends reading without an announcement.
            ssize_t got = ::read(output.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (got == 0) {
                // At end of output the reader gets a last chance to report an announcement from
                // the input it has already been fed.
                reader.finish(announced);
                break;
            }
            if (reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)), announced) == PortAnnouncementReader::Verdict::Stop)
                break;
        }
    });
    // Closes the read end before the start is told the reader ended.
    output.reset();
    std::lock_guard lock(channel->mutex);
    channel->reader_ended = true;
    channel->changed.notify_all();
}

// The wait status; a process already ending keeps its own exit code.
int kill_and_reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool database_was_in_use(int status)
{
    // Only a normal exit with the protocol's agreed code counts, so a sidecar ended by the SIGKILL
    // above never reads as "database in use".
    return WIFEXITED(status) && WEXITSTATUS(status) == protocol::database_in_use_exit_code;
}

// The shell's environment with the replica's four settings in place of any
// inherited ones of the same names.
std::vector<std::string> replica_environment(const std::filesystem::path& database_path, std::string_view cloud_origin)
{
    // Each name is matched only when '=' follows it. For a setting N, "N=1" is dropped, while
    // "NX=1" is kept, and so is "N" alone, because the size check rejects it before the index is
    // read.
    const std::pair<const char*, std::string> settings[] = {
        {protocol::listen_urls_variable, "http://127.0.0.1:0"},
        {protocol::database_path_variable, database_path.string()},
        {protocol::cloud_origin_variable, std::string(cloud_origin)},
        {protocol::write_enabled_variable, "true"},
    };
    std::vector<std::string> env;
    // The shell's own entries keep their order, and the four settings are added at the end.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& setting : settings)
            replaced = replaced || (text.starts_with(setting.first) && text.size() > std::strlen(setting.first) && text[std::strlen(setting.first)] == '=');
        if (!replaced)
            env.emplace_back(text);
    }
    for (const auto& [name, value] : settings)
        env.push_back(std::string(name) + "=" + value);
    return env;
}

// The child's pid with the shell's ends of its pipes: the write end of its standard input and the
// read end of its standard output.
struct Spawned {
    pid_t pid;
    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
};

// A failure leaves its errno in `error`.
Result<Spawned> spawn_replica(const std::filesystem::path& executable, const std::filesystem::path& content_root,
    const std::filesystem::path& database_path, std::string_view cloud_origin, int& error)
{
    int in[2], out[2];
    // Close-on-exec keeps the shell's ends out of the child. The copies that dup2 places on
    // descriptors 0 and 1 lose that flag, so the child still gets its standard streams.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = errno;
        return make_error(std::string(spawn_failed) + system_text(error));
    }
    UniqueFd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = errno;
        return make_error(std::string(spawn_failed) + system_text(error));
    }
    UniqueFd out_read(out[0]), out_write(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    // The sidecar's error output is thrown away.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The sidecar starts with its content root as its working directory.
    posix_spawn_file_actions_addchdir_np(&actions, content_root.c_str());
    // Libraries of the shell open descriptors without close-on-exec; the
    // sidecar is handed its three standard streams and nothing else.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<std::string> argv_text{executable.string(), "--replica", "--contentRoot", content_root.string()};
    auto env_text = replica_environment(database_path, cloud_origin);
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so it goes straight into
    // `error` for the log line.
    error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return make_error(std::string(spawn_failed) + system_text(error));
    return Spawned{pid, std::move(in_write), std::move(out_read)};
}

// The device key of the profile's user and device: reused, made for a new
// database, or refused.
Result<Key32> ensure_device_key(platform::App& app, const Profile& profile, bool database_exists)
{
    // While a recovery entry exists for this user and device, the device is locked and no key is
    // handed out.
    ASSIGN_OR_RETURN(auto recovery, replica_keychain_get(app, recovery_account(profile.user_id, profile.device_id)));
    if (recovery)
        return make_error(device_locked);

    protocol::start_mark("sidecar start: recovery read");
    auto account = device_key_account(profile.user_id, profile.device_id);
    ASSIGN_OR_RETURN(auto stored, replica_keychain_get(app, account));
    if (!stored) {
        // A database without a key could not be opened with a fresh key, so the start is refused
        // rather than making a new one.
        if (database_exists)
            return make_error(database_key_missing);
        ASSIGN_OR_RETURN(auto key, random_key32());
        ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, account));
        // The new key is stored before it is used, so the database made with it can be opened at
        // the next start.
        RETURN_IF_ERROR(replica_keychain_write(app, entry, to_hex(key)));
        return key;
    }
    protocol::start_mark("sidecar start: device key read");
    auto bytes = from_hex(*stored);
    // A stored key must decode from hex to exactly 32 bytes, which is 64 hex characters.
    if (!bytes || bytes->size() != 32)
        return make_error(damaged_key);
    Key32 key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

// The folders a start made on the way to its company's database, deepest
// first. A start that fails takes back those still empty, so a failed first
// start leaves nothing that later starts take for a company kept offline; a
// folder that holds anything (a database above all) stays. The sidecar that
// start ran may have left its database's lock file in the company's folder
// without a database: in a folder this start made, nobody else can hold it,
// so it goes too.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders()
    {
        std::error_code ignored;
        // The lock file goes only when this start made folders and no database exists at the path.
        // take_back_lock_file must have been called, or m_database stays empty and the lock file
        // is left alone.
        if (!m_folders.empty() && !m_database.empty() && !std::filesystem::exists(m_database, ignored))
            std::filesystem::remove(m_database.string() + std::string(protocol::database_lock_suffix), ignored);
        // Deepest first: the first folder that cannot be removed means every folder above it is
        // not empty either, so the loop stops.
        for (const auto& folder : m_folders) {
            // Removes a directory only while it is empty.
            if (!std::filesystem::remove(folder, ignored))
                break;
        }
    }

    void add(std::filesystem::path folder) { m_folders.push_back(std::move(folder)); }
    // Call only once the process that may hold the database's lock has ended.
    void take_back_lock_file(std::filesystem::path database) { m_database = std::move(database); }
    // Called after a successful start, so the destructor removes nothing.
    void keep() { m_folders.clear(); }

private:
    std::vector<std::filesystem::path> m_folders;
    std::filesystem::path m_database;
};

Result<void> prepare_company_folder(const std::filesystem::path& database_path, MadeFolders& made)
{
    auto folder = database_path.parent_path();
    // A path with no parent folder has no company folder to make.
    if (folder.empty() || folder == database_path)
        return make_error(no_database_folder);
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Collects the missing levels deepest first. For example, with database /a/b/c/db and only /a
    // present, `missing` is /a/b/c then /a/b. A stat error ends the walk early.
    for (auto level = folder; !level.empty() && !std::filesystem::exists(level, ec) && !ec; level = level.parent_path()) {
        missing.push_back(level);
        if (level == level.parent_path())
            break;
    }
    std::filesystem::create_directories(folder, ec);
    // Recorded even when creation failed part way, because the destructor removes only the folders
    // that exist and are empty.
    for (const auto& level : missing)
        made.add(level);
    if (ec)
        return make_error(ec.message());
    // The company folder is readable only by its owner, whether it was made now or existed before.
    if (::chmod(folder.c_str(), 0700) != 0)
        return make_error(system_text(errno));
    return {};
}

} // namespace

Sidecar::Sidecar(std::string window_label, SidecarChild child, Key32 shell_secret, Profile owner_profile, std::uint16_t port)
    : window_label(std::move(window_label))
    , shell_secret(shell_secret)
    , owner_profile(std::move(owner_profile))
    , port(port)
    , child(std::move(child))
{
}

Sidecar::~Sidecar()
{
    // The last shared handle ending kills and reaps the process.
    kill_sidecar(*this);
}

Result<std::uint16_t> write_replica_handshake(SidecarChild& child, UniqueFd stdout_pipe, const Key32& shell_secret,
    const std::string& database_key, std::chrono::milliseconds port_wait, std::stop_token stop)
{
    if (!child.stdin_pipe)
        return make_error(no_stdin);
    auto line = protocol::handshake_line(database_key, to_hex(shell_secret));
    // The handshake is written before the reader starts; the sidecar learns both keys from this
    // single line.
    RETURN_IF_ERROR(write_all(child.stdin_pipe.get(), line, Channel::Pipe));
    if (!stdout_pipe)
        return make_error(no_port);

    auto channel = std::make_shared<PortChannel>();
    try {
        // Detached, the thread outlives this call. The shared channel keeps its state alive for
        // the reader after a timeout or a stop.
        std::thread(read_replica_port, std::move(stdout_pipe), channel).detach();
    } catch (const std::system_error&) {
        return make_error(no_port);
    }
    std::unique_lock lock(channel->mutex);
    // The wait ends on a port, on the reader's end, after `port_wait`, or at once when `stop` is
    // requested.
    channel->changed.wait_for(lock, stop, port_wait, [&] { return channel->port || channel->reader_ended; });
    // A port wins even when the wait ended through a stop or the reader's end.
    if (channel->port)
        return *channel->port;
    if (stop.stop_requested())
        return make_error(start_stopped);
    return make_error(no_port);
}

namespace {

// How far a start got, for the log line of one that failed.
enum class StartStep { DataFolder, Paths, DeviceKey, Folder, Spawn, Announcement };

std::string_view step_text(StartStep step)
{
    switch (step) {
    case StartStep::DataFolder: return "the data folder is unavailable";
    case StartStep::Paths: return "the program's place is unknown";
    case StartStep::DeviceKey: return "the company's key is unavailable";
    case StartStep::Folder: return "the company's folder could not be made";
    case StartStep::Spawn: return "the program could not be run";
    case StartStep::Announcement: return "the program did not announce its port";
    }
    return "unknown step";
}

struct StartAttempt {
    // Moved forward before each step, so a failure leaves the step that failed for the log line.
    StartStep step = StartStep::DataFolder;
    int spawn_error = 0; // errno of a failed spawn
    MadeFolders made;
};

Result<std::shared_ptr<Sidecar>> start_sidecar_steps(platform::App& app, const Profile& profile, SidecarStartOptions options,
    std::stop_token stop, StartAttempt& attempt)
{
    ASSIGN_OR_RETURN(auto database_path, replica_db_path(app, profile));
    attempt.step = StartStep::Paths;
    const auto& paths = app.paths();
    if (!paths.executable)
        return make_error("the shell's own executable path is unknown");
    if (!paths.resource_dir)
        return make_error("the resource folder is unavailable");
    // The sidecar program is expected in the same folder as the shell's executable.
    auto executable = paths.executable->parent_path() / "tovek-replica";
    auto content_root = *paths.resource_dir / "replica";
    struct stat info {};
    // The database counts as present whenever stat succeeds on its path.
    bool database_exists = ::stat(database_path.c_str(), &info) == 0;

    attempt.step = StartStep::DeviceKey;
    ASSIGN_OR_RETURN(auto device_key, ensure_device_key(app, profile, database_exists));
    auto company = uuid_bytes(profile.company_id);
    // Each company gets its own database key: HMAC-SHA256 of the device key over the company id's
    // bytes.
    ASSIGN_OR_RETURN(auto database_key, hmac_sha256(device_key, company));
    attempt.step = StartStep::Folder;
    RETURN_IF_ERROR(prepare_company_folder(database_path, attempt.made));
    ASSIGN_OR_RETURN(auto shell_secret, random_key32());

    attempt.step = StartStep::Spawn;
    ASSIGN_OR_RETURN(auto spawned, spawn_replica(executable, content_root, database_path, app.config().cloud_origin, attempt.spawn_error));
    protocol::start_mark("sidecar start: spawned");
    // A new child has no exit status yet.
    SidecarChild child{spawned.pid, std::nullopt, std::move(spawned.stdin_pipe)};

    attempt.step = StartStep::Announcement;
    auto port = write_replica_handshake(child, std::move(spawned.stdout_pipe), shell_secret, database_key, options.port_wait, stop);
    // The random label is drawn only once a port is announced.
    auto label_bytes = port.ok() ? random_key32() : Result<Key32>(make_error(""));
    if (!port.ok() || !label_bytes.ok()) {
        // Closing standard input first, then killing and reaping, means the lock file is taken
        // back only after the process that could hold it is gone.
        child.stdin_pipe.reset();
        // A sidecar that ended without a port has closed its output as it
        // exited, so its own exit code is what the wait gives.
        bool in_use = database_was_in_use(kill_and_reap(child.pid));
        attempt.made.take_back_lock_file(database_path);
        if (in_use)
            return make_error(database_in_use_text);
        return make_error(port.ok() ? label_bytes.error() : port.error());
    }
    // The first 12 of the 32 random bytes give the label's 24 hex characters.
    auto label = "replica-" + to_hex(std::span<const std::uint8_t>(label_bytes->data(), 12));
    return std::make_shared<Sidecar>(std::move(label), std::move(child), shell_secret, profile, *port);
}

} // namespace

Result<std::shared_ptr<Sidecar>> start_replica_sidecar_blocking(platform::App& app, const Profile& profile, SidecarStartOptions options,
    std::stop_token stop)
{
    StartAttempt attempt;
    auto started = start_sidecar_steps(app, profile, options, stop, attempt);
    if (started.ok()) {
        // Keeps the folders of a successful start; a failed start's StartAttempt removes its empty
        // folders as it goes out of scope.
        attempt.made.keep();
        return started;
    }
    // A quit is only information; other failures are warnings that name the step, with the spawn's
    // system error when there was one.
    if (stop.stop_requested())
        log::info(log_target, "offline sidecar start stopped by a quit");
    else if (attempt.spawn_error != 0)
        log::warn(log_target, "offline sidecar did not start: {} ({})", step_text(attempt.step), system_text(attempt.spawn_error));
    else
        log::warn(log_target, "offline sidecar did not start: {}", step_text(attempt.step));
    return started;
}

Result<std::shared_ptr<Sidecar>> start_replica_sidecar(platform::App& app, const Profile& profile, SidecarStartOptions options,
    std::stop_token stop)
{
    // A stop that came first never starts the thread.
    if (stop.stop_requested())
        return make_error(start_stopped);
    // A result that nobody receives any more is dropped with the channel, and
    // with it the last handle, which kills the sidecar.
    return run_storage_thread<Result<std::shared_ptr<Sidecar>>>(
        [&app, profile, options, stop] { return start_replica_sidecar_blocking(app, profile, options, stop); });
}

void kill_sidecar(Sidecar& sidecar)
{
    std::lock_guard lock(sidecar.child_mutex);
    auto& child = sidecar.child;
    // A pid of zero or below means no process, so nothing is signalled.
    if (child.pid <= 0)
        return;
    // A pid whose exit was already collected may belong to another process by now, so it gets no
    // signal.
    if (!child.exit_status)
        ::kill(child.pid, SIGKILL);
    // Standard input is closed even when the exit was collected already.
    child.stdin_pipe.reset();
    if (child.exit_status)
        return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Only a successful reap records the status; a failed wait leaves it empty, so a later call
    // tries again.
    if (reaped == child.pid)
        child.exit_status = status;
}

namespace {

// Asks without blocking; true when the process has exited. With the lock held.
std::optional<bool> query_exited(SidecarChild& child)
{
    if (child.exit_status)
        return true;
    int status = 0;
    pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
    // With WNOHANG, zero means the child is still running.
    if (reaped == 0)
        return false;
    if (reaped == child.pid) {
        child.exit_status = status;
        return true;
    }
    // None when waitpid fails, so the state of the process is unknown.
    return std::nullopt;
}

} // namespace

bool sidecar_running(Sidecar& sidecar)
{
    std::lock_guard lock(sidecar.child_mutex);
    auto exited = query_exited(sidecar.child);
    // An unknown state counts as not running.
    return exited.has_value() && !*exited;
}

bool stop_sidecar_blocking(std::shared_ptr<Sidecar> sidecar, std::chrono::milliseconds timeout)
{
    {
        std::lock_guard lock(sidecar->child_mutex);
        // Closing standard input asks the sidecar to shut down. The lock is released before
        // polling, so other callers are not held up during the sleeps.
        sidecar->child.stdin_pipe.reset();
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<bool> exited;
        {
            std::lock_guard lock(sidecar->child_mutex);
            exited = query_exited(sidecar->child);
        }
        if (exited && *exited)
            return true;
        // A query that cannot be answered ends polling at once and goes straight to the kill. With
        // a timeout of 1 s, there are about ten polls before the kill.
        if (!exited || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(stop_poll);
    }
    log::warn(log_target, "offline sidecar did not stop within {}s; killing it",
        std::chrono::duration<double>(timeout).count());
    // Kills and reaps, and records the status under the lock.
    kill_sidecar(*sidecar);
    return false;
}

} // namespace tovek::replica
