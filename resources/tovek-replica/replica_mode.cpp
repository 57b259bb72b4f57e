#include "replica_mode.h"

#include "database_files.h"
#include "protocol/lines.h"
#include "protocol/start_trace.h"
#include "protocol/wire.h"
#include "server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

namespace tovek::replica {
namespace {

// How long a stop waits for requests in flight before the process ends anyway.
constexpr std::chrono::milliseconds shutdown_bound{1500};

int fail(std::string_view what)
{
    // Standard error goes to the null device under the shell; the text helps
    // a person running the program by hand. It never holds a key or a path.
    std::fprintf(stderr, "tovek-replica: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

// A database another process holds ends with an exit code of its own, which
// the shell shows as such rather than as a database that does not open.
int fail(const LockError& error)
{
    int code = fail(error.text);
    return error.kind == LockErrorKind::InUse ? protocol::database_in_use_exit_code : code;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Reads standard input up to the first line feed, at most the handshake's
// bound. Bytes after the line are never sent by the shell and are ignored.
Result<std::string> read_handshake_line()
{
    std::string line;
    char buffer[512];
    while (line.size() <= max_handshake_bytes) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return make_error("standard input closed before the handshake line");
        line.append(buffer, static_cast<std::size_t>(n));
        auto end = line.find('\n');
        if (end != std::string::npos) {
            line.resize(end);
            return line;
        }
    }
    return make_error("handshake line too long");
}

// The company folder is owner-only; the shell creates it, a hand-started
// sidecar may not have.
Result<void> ensure_folder(const std::filesystem::path& database)
{
    auto folder = database.parent_path();
    if (folder.empty())
        return make_error(std::string(protocol::database_path_variable) + " has no folder");
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error)
            return make_error("cannot create the database folder");
        if (::chmod(folder.c_str(), 0700) != 0)
            return make_error("cannot make the database folder owner-only");
    }
    return {};
}

// Waits until standard input reaches its end (the shell closed it or died)
// or a termination signal arrives.
void wait_for_shutdown(int signal_fd)
{
    char buffer[256];
    bool input_open = true;
    while (input_open) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents & POLLIN)
            return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                input_open = false;
        }
    }
}

} // namespace

int run_replica_mode(const std::filesystem::path& content_root)
{
    // Termination signals are taken by the main thread only, through a
    // descriptor, so every thread started later inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return fail("cannot block termination signals");
    int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        return fail("cannot watch termination signals");

    auto listen_port = parse_listen_url(environment(protocol::listen_urls_variable));
    if (!listen_port.ok())
        return fail(listen_port.error());
    std::filesystem::path database = environment(protocol::database_path_variable);
    if (database.empty() || !database.is_absolute())
        return fail(std::string(protocol::database_path_variable) + " must be an absolute path");
    auto cloud_origin = environment(protocol::cloud_origin_variable);
    if (!cloud_origin.starts_with("http://") && !cloud_origin.starts_with("https://"))
        return fail(std::string(protocol::cloud_origin_variable) + " must be an http or https origin");
    // Anything but the exact text "true" keeps the store read-only.
    auto mode = environment(protocol::write_enabled_variable) == "true" ? StoreMode::ReadWrite : StoreMode::ReadOnly;

    protocol::start_mark("sidecar: begin");
    auto pages = load_pages(content_root);
    if (!pages.ok())
        return fail(pages.error());

    protocol::start_mark("sidecar: pages loaded");
    auto handshake = read_handshake_line();
    if (!handshake.ok())
        return fail(handshake.error());
    auto keys = parse_handshake(*handshake);
    sodium_memzero(handshake->data(), handshake->size());
    if (!keys.ok())
        return fail(keys.error());

    if (mode == StoreMode::ReadWrite) {
        auto folder = ensure_folder(database);
        if (!folder.ok())
            return fail(folder.error());
    }
    protocol::start_mark("sidecar: handshake read");
    // Held until the process ends, after the store below has closed.
    auto lock = DatabaseLock::take(database, database_lock_wait);
    if (!lock.ok()) {
        sodium_memzero(keys->database_key.data(), keys->database_key.size());
        return fail(lock.error());
    }
    if (mode == StoreMode::ReadWrite)
        remove_unfinished_databases(*lock);
    auto store = Store::open(database, keys->database_key, mode);
    sodium_memzero(keys->database_key.data(), keys->database_key.size());
    if (!store.ok())
        return fail(store.error());

    protocol::start_mark("sidecar: store open");
    Replica replica(**store, CloudClient(cloud_origin), random_hex32());
    Server server(replica, keys->secret, std::move(pages).value());
    sodium_memzero(keys->secret.data(), keys->secret.size());
    auto port = server.bind(*listen_port);
    if (!port.ok())
        return fail(port.error());

    std::promise<void> served;
    auto serving_ended = served.get_future();
    std::jthread serving([&server, &served] {
        // Nothing may escape a thread body. A server that can no longer serve
        // asks for the same clean shutdown as SIGTERM, so the store is closed
        // with every answered change on disk.
        try {
            server.serve();
        } catch (...) {
            std::fputs("tovek-replica: the server stopped on an unexpected error\n", stderr);
            ::kill(::getpid(), SIGTERM);
        }
        served.set_value();
    });
    std::fputs(protocol::announcement_line(*port).c_str(), stdout);
    std::fflush(stdout);
    protocol::start_mark("sidecar: announced");

    wait_for_shutdown(signal_fd);
    // Stopping closes every connection at once and lets the requests in
    // flight finish; their transactions are committed before the store
    // closes below. The server may not have begun serving yet: the stop
    // waits for it and ends it as soon as it begins.
    server.stop();
    if (serving_ended.wait_for(shutdown_bound) != std::future_status::ready) {
        // A request still held by the store (a synchronisation waiting for
        // the cloud): every answered change is already committed to the
        // write-ahead log, and one not answered is rolled back on the next
        // open, so ending without closing the store loses nothing.
        std::fputs("tovek-replica: requests still running at shutdown; ending without waiting\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
    }
    serving.join();
    ::close(signal_fd);
    return 0;
}

} // namespace tovek::replica
