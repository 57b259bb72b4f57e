#include "replica/supervisor.h"

#include "protocol/status.h"
#include "replica/loopback.h"
#include "replica/open_company.h"
#include "replica/replica.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/sync.h"

#include <algorithm>

namespace tovek::replica {

namespace {

// The page the replica window of `sidecar` shows, for the company to reopen
// on; "/" without such a window or when its address cannot be read.
std::string shown_page(platform::App& app, const Sidecar& sidecar)
{
    auto window = app.windows().find(sidecar.window_label);
    if (!window)
        return "/";
    return page_path(window->url());
}

bool allows_sync(const json::Value& answer)
{
    auto status = protocol::read_sidecar_status(answer);
    return status.sync_enabled == true && status.conflict == protocol::ConflictMember::None;
}

std::string page_to_return_to(ReplicaState& state)
{
    return state.pending_destination.copy().value_or("/");
}

CycleOutcome check_running_sidecar(platform::App& app, const std::shared_ptr<Sidecar>& sidecar, std::stop_token stop)
{
    auto status = replica_request(*sidecar, protocol::status_action, json::Value::object(), stop);
    if (!status.ok())
        return CycleOutcome::Failed;
    if (!allows_sync(*status))
        return CycleOutcome::Good;
    auto synced = sync_replica(app, sidecar, page_to_return_to(app.state<ReplicaState>()), false, std::move(stop));
    return synced.ok() ? CycleOutcome::Good : CycleOutcome::Failed;
}

// Opens the company of the dead sidecar `dead` under a new sidecar in a new
// window on the page the old one showed, then closes the old window; false
// when the new sidecar does not start or the company does not open (its text
// is dropped). Runs on the supervisor's thread under the lock it took: the
// loop only ever tries that lock, so the window work may wait for the loop.
bool reopen_company(platform::App& app, const Sidecar& dead, std::stop_token stop)
{
    auto page = shown_page(app, dead);
    auto started = start_replica_sidecar(app, dead.owner_profile, {}, stop);
    if (!started.ok())
        return false;
    if (!open_replica_company(app, std::move(started).value(), std::move(page), std::nullopt, std::move(stop)).ok())
        return false;
    if (auto window = app.windows().find(dead.window_label))
        (void)window->close();
    return true;
}

} // namespace

std::chrono::seconds next_supervisor_wait(std::chrono::seconds last_wait, CycleOutcome outcome)
{
    switch (outcome) {
    case CycleOutcome::Good:
        return supervisor_first_wait;
    case CycleOutcome::Failed:
        return std::min(2 * last_wait, supervisor_longest_wait);
    case CycleOutcome::Skipped:
        return last_wait;
    }
    return supervisor_first_wait;
}

ReplicaSupervisor::ReplicaSupervisor(platform::App& app)
    : m_app(app)
{
}

CycleOutcome ReplicaSupervisor::run_cycle(std::stop_token stop)
{
    auto replica_ops = try_lock_replica_ops(m_app);
    if (!replica_ops)
        return CycleOutcome::Skipped;
    auto sidecar = current_sidecar(m_app.state<ReplicaState>());
    if (!sidecar)
        return CycleOutcome::Good;
    // A restart that fails goes on with the dead sidecar, whose status request
    // then fails the cycle.
    if (!sidecar_running(*sidecar) && reopen_company(m_app, *sidecar, stop))
        return CycleOutcome::Good;
    return check_running_sidecar(m_app, sidecar, std::move(stop));
}

void supervise_replica(platform::App& app, std::stop_token stop)
{
    std::chrono::nanoseconds second = 1s;
    if (auto pace = app.try_state<SupervisorPace>())
        second = pace->second;
    ReplicaSupervisor supervisor(app);
    auto wait = supervisor_first_wait;
    while (!stop.stop_requested()) {
        if (!app.clock().sleep_for(wait.count() * second, stop))
            return;
        wait = next_supervisor_wait(wait, supervisor.run_cycle(stop));
    }
}

} // namespace tovek::replica
