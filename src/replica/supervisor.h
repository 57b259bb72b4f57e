#pragma once

#include "platform/app.h"

#include <chrono>
#include <memory>
#include <stop_token>

// The replica supervisor: a background task that, every few seconds, restarts
// a sidecar that died and synchronises the open company whenever its sidecar
// allows it.
namespace tovek::replica {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds supervisor_first_wait = 5s;
inline constexpr std::chrono::seconds supervisor_longest_wait = 60s;

// How a cycle went, as far as the next wait is concerned.
enum class CycleOutcome {
    Good,    // nothing to do, a restart, a synchronisation, or one not allowed now
    Failed,  // the sidecar did not answer, a restart failed, or the synchronisation failed
    Skipped, // another replica operation held the lock
};

// The wait before the next cycle: 5 s after a good cycle, twice the last wait
// (at most 60 s) after a failed one, the same wait after a skipped one.
std::chrono::seconds next_supervisor_wait(std::chrono::seconds last_wait, CycleOutcome outcome);

// The length of one of the supervisor's seconds on the application's clock.
// The shell registers none and waits whole seconds; a test build of the shell
// registers a shorter one so that real runs take a fraction of the time.
struct SupervisorPace {
    std::chrono::nanoseconds second = 1s;
};

// One supervisor's cycles. Writes no log line of its own.
class ReplicaSupervisor {
public:
    explicit ReplicaSupervisor(platform::App& app);

    // One cycle, run after its wait: tries the replica operation lock and,
    // when it gets it, restarts a dead sidecar or asks the running one whether
    // to synchronise, all while it holds the lock. A restart opens the
    // company under a new sidecar in a new window on the page the old window
    // showed and closes the old window; one that fails is a failed cycle.
    // `stop` cuts the sidecar's requests and the synchronisation short.
    CycleOutcome run_cycle(std::stop_token stop = {});

private:
    platform::App& m_app;
};

} // namespace tovek::replica
