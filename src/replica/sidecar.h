#pragma once

#include "common/result.h"
#include "common/posix_io.h"
#include "platform/app.h"
#include "replica/keys.h"
#include "replica/records.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

// The local accounting sidecar "tovek-replica": its start for one company,
// the running process as a shared handle, and its stop.
namespace tovek::replica {

using namespace std::chrono_literals;

// The child process behind a sidecar; guarded by Sidecar::child_mutex.
struct SidecarChild {
    pid_t pid = -1;
    std::optional<int> exit_status; // once collected, the pid is never signalled again
    UniqueFd stdin_pipe;            // closing it asks the sidecar to shut down
};

// A started sidecar that announced its port. Shared by every holder; the last
// one to let go kills and collects the process.
class Sidecar {
public:
    Sidecar(std::string window_label, SidecarChild child, Key32 shell_secret, Profile owner_profile, std::uint16_t port);
    ~Sidecar();
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    const std::string window_label; // "replica-" and 24 lowercase hex characters
    const Key32 shell_secret;
    const Profile owner_profile;
    const std::uint16_t port;

    // Held only for one short step (a signal and its reaping, one exit query,
    // closing standard input); never while waiting for anything else.
    std::mutex child_mutex;
    SidecarChild child;
};

// The text of a start, or of an outbox tool run, that found the company's
// database held by another process (a sidecar of another shell, or one still
// closing after the wait the program gives it).
inline constexpr const char* database_in_use_text = "Lokálnu databázu firmy práve používa iný program.";

// How long a start waits for the port announcement (45 s in the shell; tests
// shorten it).
struct SidecarStartOptions {
    std::chrono::milliseconds port_wait = 45s;
};

// Starts the sidecar for `profile` on a thread of its own and waits for it.
// A stop request (a quit) ends the start at once: the starting process is
// killed and collected, and the start fails.
Result<std::shared_ptr<Sidecar>> start_replica_sidecar(platform::App& app, const Profile& profile, SidecarStartOptions options = {},
    std::stop_token stop = {});
// The body of that thread.
Result<std::shared_ptr<Sidecar>> start_replica_sidecar_blocking(platform::App& app, const Profile& profile, SidecarStartOptions options = {},
    std::stop_token stop = {});

// Writes the handshake line to the child's standard input and waits for the
// port on its standard output (taken over). Fails at once when the output ends
// before an announcement, or when `stop` is requested.
Result<std::uint16_t> write_replica_handshake(SidecarChild& child, UniqueFd stdout_pipe, const Key32& shell_secret,
    const std::string& database_key, std::chrono::milliseconds port_wait, std::stop_token stop = {});

// Kills the process unless its exit was collected already, closes its
// standard input and collects it. Never fails towards the caller.
void kill_sidecar(Sidecar& sidecar);
// True while the process has not exited (asked without blocking).
bool sidecar_running(Sidecar& sidecar);
// Closes standard input and polls every 100 ms until the process exits (true)
// or `timeout` passes, when it is killed (false). Blocks its thread.
bool stop_sidecar_blocking(std::shared_ptr<Sidecar> sidecar, std::chrono::milliseconds timeout);

} // namespace tovek::replica
