#include "replica/supervisor.h"

#include "replica/loopback.h"
#include "replica/open_company.h"
#include "replica/replica.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/sync.h"

#include <algorithm>
#include <mutex>

namespace tovek::replica {

// Shared by a supervisor and the reopenings it hands to the event loop.
struct RestartRecord {
    std::mutex mutex;
    // The dead sidecar whose company could not be opened under a new one.
    std::weak_ptr<Sidecar> open_failed_for;
};

namespace {

// The page the replica window of `sidecar` shows, for the company to reopen
// on; "/" without such a window or when its address cannot be read. Reading a
// window waits for the event loop, so this runs before the lock is taken.
std::string shown_page(platform::App& app, const Sidecar& sidecar)
{
    auto window = app.windows().find(sidecar.window_label);
    if (!window)
        return "/";
    return page_path(window->url());
}

bool allows_sync(const json::Value& status)
{
    if (!status.is_object())
        return false;
    auto enabled = status.find("syncEnabled");
    if (enabled == status.end() || !enabled->is_boolean() || !enabled->get<bool>())
        return false;
    auto conflict = status.find("conflict");
    return conflict == status.end() || conflict->is_null();
}

std::string page_to_return_to(ReplicaState& state)
{
    std::lock_guard lock(state.pending_destination_mutex);
    return state.pending_destination.value_or("/");
}

CycleOutcome check_running_sidecar(platform::App& app, const std::shared_ptr<Sidecar>& sidecar, std::stop_token stop)
{
    auto status = replica_request(*sidecar, "status", json::Value::object());
    if (!status.ok())
        return CycleOutcome::Failed;
    if (!allows_sync(*status))
        return CycleOutcome::Good;
    auto synced = sync_replica(app, sidecar, page_to_return_to(app.state<ReplicaState>()), false, std::move(stop));
    return synced.ok() ? CycleOutcome::Good : CycleOutcome::Failed;
}

// On the event loop: opens the company of `dead` under `started` in a new
// window on `page` and closes the old window. The lock is only tried, so the
// loop never blocks on it; when another operation holds it, or `dead` is no
// longer the running sidecar, the new sidecar is let go (and so killed) and
// the next cycle looks again.
void reopen_company(platform::App& app, const std::shared_ptr<Sidecar>& dead, std::shared_ptr<Sidecar> started, const std::string& page,
    RestartRecord& record)
{
    auto replica_ops = try_lock_replica_ops(app);
    if (!replica_ops || current_sidecar(app.state<ReplicaState>()) != dead)
        return;
    bool opened = open_replica_company(app, std::move(started), page, std::nullopt).ok();
    {
        std::lock_guard lock(record.mutex);
        record.open_failed_for = opened ? std::weak_ptr<Sidecar>() : dead;
    }
    if (!opened)
        return;
    if (auto window = app.windows().find(dead->window_label))
        (void)window->close();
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
    , m_restarts(std::make_shared<RestartRecord>())
{
}

CycleOutcome ReplicaSupervisor::run_cycle(std::stop_token stop)
{
    auto& state = m_app.state<ReplicaState>();
    // A sidecar that died between the look and the lock is looked at once more
    // without the lock, so its page is known; a second such race reopens "/".
    for (int look = 0;; ++look) {
        auto looked_at = current_sidecar(state);
        std::string page = "/";
        if (looked_at && !sidecar_running(*looked_at))
            page = shown_page(m_app, *looked_at);
        else
            looked_at.reset();

        std::shared_ptr<Sidecar> dead, started;
        bool failed_before = false;
        {
            auto replica_ops = try_lock_replica_ops(m_app);
            if (!replica_ops)
                return CycleOutcome::Skipped;
            auto sidecar = current_sidecar(state);
            if (!sidecar)
                return CycleOutcome::Good;
            if (sidecar_running(*sidecar))
                return check_running_sidecar(m_app, sidecar, std::move(stop));
            if (sidecar != looked_at) {
                if (look == 0)
                    continue;
                page = "/";
            }
            auto restarted = start_replica_sidecar(m_app, sidecar->owner_profile);
            // Without a new sidecar the status request to the dead one fails:
            // a failed cycle.
            if (!restarted.ok())
                return check_running_sidecar(m_app, sidecar, std::move(stop));
            {
                std::lock_guard lock(m_restarts->mutex);
                failed_before = m_restarts->open_failed_for.lock() == sidecar;
            }
            dead = std::move(sidecar);
            started = std::move(restarted).value();
        }
        m_app.run_on_main([&app = m_app, dead, started = std::move(started), page, record = m_restarts]() mutable {
            reopen_company(app, dead, std::move(started), page, *record);
        });
        return failed_before ? CycleOutcome::Failed : CycleOutcome::Good;
    }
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
