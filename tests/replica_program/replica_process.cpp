/*
 * Starts the replica executable as a child process for tests and talks to it the way the shell
 * does. The constructor spawns it with pipes on standard input and output, writes one JSON
 * handshake line, then reads standard output up to the first line, which gives the listening port;
 * later output stays buffered for rest_of_output. The HTTP helpers build a fresh client for that
 * port and add either the shell secret header or a bearer token. signal, wait_exit and kill_hard
 * share the cached exit status so the child is reaped once, and the destructor kills and reaps it.
 * Free helpers run the program once as a tool, compute HMAC-SHA256 in hex and build a sample
 * document.
 */
#include "replica_process.h"

#include "support/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tovek::testing {
namespace {

// Turns pairs of hex digits into bytes, so "0aff" gives 0x0a and 0xff; a trailing odd digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string from_hex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

std::filesystem::path build_bin_dir()
{
    return TOVEK_BUILD_BIN_DIR;
}

std::string hmac_hex(const std::string& key_hex, const std::string& message)
{
    auto key = from_hex(key_hex);
    // libsodium's incremental HMAC-SHA256 accepts a key of any length, so the decoded key need not
    // be 32 bytes.
    unsigned char tag[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_auth_hmacsha256_final(&state, tag);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Each of the 32 tag bytes becomes two lowercase digits, high nibble first, so 0xa7 gives "a7"
    // and the result is 64 characters.
    for (auto b : tag) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

nlohmann::json sample_document(const std::string& number)
{
    // Every field holds a value that the document checks accept, so a test can change one field to
    // probe one rule.
    return {{"kind", "invoice"}, {"number", number}, {"issueDate", "2026-12-01"}, {"partner", "Štúdio Ďatelina s.r.o."},
        {"totalCents", 12345}, {"currency", "EUR"}, {"note", "zaznamenané offline"}};
}

ToolRun run_outbox_tool(const std::string& mode, const std::string& input)
{
    ToolRun run;
    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto its standard
    // input and output; if a pipe fails, the run keeps exit code -1 and no output.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return run;
    auto program = (build_bin_dir() / "tovek-replica").string();
    std::vector<std::string> args_text = {program, mode};
    std::vector<char*> argv;
    for (auto& a : args_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard error is discarded, so only standard output is collected.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then closes the child's pipe ends, so reading out[0] reaches end of file once the
    // child closes its output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return run;
    }
    // The request is one short line; the pipe takes it whole.
    [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Closing in[1] gave the child the end of its input; the read loop ends at end of file or when
    // wait_bound runs out.
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    char buffer[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        // A 100 ms poll lets the loop recheck the deadline while the child is silent.
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero bytes means end of file, since the child closed its standard output.
        if (n <= 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // Only a child still running at the deadline is killed; otherwise the wait below could block.
    if (std::chrono::steady_clock::now() >= deadline)
        ::kill(pid, SIGKILL);
    // The wait is retried when a signal interrupts it, so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Gives the exit code on a normal exit, otherwise the negated signal number, so a killed child
    // gives -9.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

nlohmann::json ReplicaProcess::identity()
{
    // The identity sent with "open", built from the three fixed ids.
    return {{"companyId", company_id}, {"deviceId", device_id}, {"userId", user_id}};
}

ReplicaProcess::ReplicaProcess(Options options)
    : m_options(std::move(options))
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    auto bin = build_bin_dir();
    auto program = (bin / "tovek-replica").string();
    // The content folder defaults to replica/ inside the build folder and also becomes the child's
    // working directory.
    auto content_root = m_options.content_root.value_or(bin / "replica").string();

    std::vector<std::string> env_text;
    // The child inherits the whole test environment, followed by the four variables below.
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    // Port 0 lets the system pick a free port, which the program then announces on its first
    // output line.
    env_text.push_back("ASPNETCORE_URLS=http://127.0.0.1:0");
    env_text.push_back("Replica__DatabasePath=" + m_options.database.string());
    env_text.push_back("Replica__CloudOrigin=" + m_options.cloud_origin);
    env_text.push_back("Replica__WriteEnabled=" + m_options.write_enabled);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_text = {program, "--replica", "--contentRoot", content_root};
    std::vector<char*> argv;
    for (auto& a : args_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard error goes to the given file, created or truncated with mode 0600, or else to the
    // null device.
    auto standard_error = m_options.standard_error.empty() ? std::string("/dev/null") : m_options.standard_error.string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standard_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, content_root.c_str());
    int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output; the
    // destructor closes them even if spawning failed.
    m_stdin = in[1];
    m_stdout = out[0];
    if (spawned != 0) {
        // With the pid at -1, signal, wait_exit and kill_hard do nothing, and the port stays 0.
        m_pid = -1;
        ADD_FAILURE() << "spawn: " << std::strerror(spawned);
        return;
    }

    // The handshake is one JSON line with the database key and the secret, unless the options
    // supply a replacement line to send verbatim.
    auto line = m_options.handshake.value_or(
        R"({"databaseKey":")" + m_options.database_key + R"(","secret":")" + m_options.secret + "\"}\n");
    if (::write(m_stdin, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "handshake not written";
    // Closing here lets a test see how the program behaves when its input ends right after the
    // handshake.
    if (m_options.close_stdin_after_handshake)
        close_stdin();

    // The announcement, bounded; a process that ends first announces nothing.
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only a complete first line is parsed; bytes after its newline stay in m_output for
        // rest_of_output.
        auto newline = m_output.find('\n');
        if (newline != std::string::npos) {
            auto first = m_output.substr(0, newline);
            m_output.erase(0, newline + 1);
            // The prefix is 14 characters, so "TOVEK_REPLICA 41234" gives port 41234, while a
            // first line without it leaves the port at 0.
            if (first.rfind("TOVEK_REPLICA ", 0) == 0)
                m_port = std::stoi(first.substr(14));
            return;
        }
        pollfd fd{m_stdout, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        char buffer[256];
        ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        // End of file or a read error before any full line leaves the port at 0.
        if (n <= 0)
            return;
        m_output.append(buffer, static_cast<std::size_t>(n));
    }
}

ReplicaProcess::~ReplicaProcess()
{
    // The child is killed and reaped first, then both pipe ends are closed.
    kill_hard();
    if (m_stdin >= 0)
        ::close(m_stdin);
    if (m_stdout >= 0)
        ::close(m_stdout);
}

// Reads for the whole wait unless output ends first, then returns everything buffered, including
// bytes left over after the announcement.
std::string ReplicaProcess::rest_of_output(std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{m_stdout, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        char buffer[256];
        ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_output.append(buffer, static_cast<std::size_t>(n));
    }
    return m_output;
}

void ReplicaProcess::close_stdin()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    // Setting -1 makes a second call, and the destructor, skip the close.
    m_stdin = -1;
}

void ReplicaProcess::signal(int number)
{
    // Only a spawned child whose exit is not yet recorded gets the signal, so a pid already reaped
    // is left alone.
    if (m_pid > 0 && !m_exit)
        ::kill(m_pid, number);
}

std::optional<int> ReplicaProcess::wait_exit(std::chrono::milliseconds timeout)
{
    // A recorded exit is returned again without waiting, and an unspawned process gives no value.
    if (m_exit || m_pid <= 0)
        return m_exit;
    testing::wait_until(
        [&] {
            int status = 0;
            // WNOHANG checks without blocking; the check is repeated through wait_until until it
            // reports an exit or the timeout runs out.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return m_exit.has_value();
        },
        timeout);
    return m_exit;
}

void ReplicaProcess::kill_hard()
{
    // Skipped once the exit is known; otherwise the child gets SIGKILL, is reaped with a blocking
    // wait retried on EINTR, and the exit is recorded as -SIGKILL so later calls do nothing.
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_exit = -SIGKILL;
    }
}

httplib::Client ReplicaProcess::client() const
{
    // A new client on every call, aimed at the announced port; with port 0 no request can reach
    // the replica.
    httplib::Client client("127.0.0.1", m_port);
    // Generous limits: the suite runs in parallel on a loaded machine, and a
    // slow connect or write must not read as a refusal.
    client.set_connection_timeout(std::chrono::seconds(30));
    client.set_write_timeout(std::chrono::seconds(30));
    client.set_read_timeout(std::chrono::seconds(30));
    return client;
}

httplib::Result ReplicaProcess::action(const std::string& name, const nlohmann::json& body) const
{
    // The shell secret travels in the X-Tovek-Shell header, and the body is always JSON, an empty
    // object by default.
    return client().Post(("/api/replica/" + name).c_str(), {{"X-Tovek-Shell", m_options.secret}}, body.dump(), "application/json");
}

httplib::Result ReplicaProcess::page_get(const std::string& path, const std::string& token) const
{
    // The local session token travels in a bearer Authorization header.
    return client().Get(path.c_str(), {{"Authorization", "Bearer " + token}});
}

httplib::Result ReplicaProcess::page_post(const std::string& path, const std::string& token, const nlohmann::json& body) const
{
    return client().Post(path.c_str(), {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
}

nlohmann::json ReplicaProcess::open_company() const
{
    auto res = action("open", identity());
    // A failed open is reported to gtest and gives an empty object, so a caller using at() on it
    // throws instead of going on.
    if (!res || res->status != 200) {
        ADD_FAILURE() << "open failed";
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(res->body);
}

} // namespace tovek::testing
