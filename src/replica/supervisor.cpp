#include "replica/supervisor.h"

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
// on; "/" without such a window or when its address cannot be read. Reading a
// window waits for the event loop, so this runs before the lock is taken.
std::string shown_page(platform::App& app, const Sidecar& sidecar)
{
    auto window = app.windows().find(sidecar.window_label);
    if (!window)
        return "/";
    return page_path(window->url());
}

// A new sidecar for the dead one's company, opened in a new window on `page`.
// True when the new one runs in the old one's place.
bool restart_company(platform::App& app, const std::shared_ptr<Sidecar>& dead, const std::string& page)
{
    auto started = start_replica_sidecar(app, dead->owner_profile);
    if (!started.ok())
        return false;
    if (!open_replica_company(app, std::move(started).value(), page, std::nullopt).ok())
        return false;
    // Window work is handed to the event loop: the lock is held.
    app.run_on_main([&app, label = dead->window_label] {
        if (auto window = app.windows().find(label))
            (void)window->close();
    });
    return true;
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

CycleOutcome supervise_once(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<ReplicaState>();
    // A sidecar that died between the look and the lock is looked at once more
    // without the lock, so its page is known; a second such race reopens "/".
    for (int look = 0;; ++look) {
        auto looked_at = current_sidecar(state);
        std::string page = "/";
        if (looked_at && !sidecar_running(*looked_at))
            page = shown_page(app, *looked_at);
        else
            looked_at.reset();

        auto replica_ops = try_lock_replica_ops(app);
        if (!replica_ops)
            return CycleOutcome::Skipped;
        auto sidecar = current_sidecar(state);
        if (!sidecar)
            return CycleOutcome::Good;
        if (sidecar_running(*sidecar))
            return check_running_sidecar(app, sidecar, std::move(stop));
        if (sidecar != looked_at) {
            if (look == 0)
                continue;
            page = "/";
        }
        if (restart_company(app, sidecar, page))
            return CycleOutcome::Good;
        // The status request to the dead sidecar fails: a failed cycle.
        return check_running_sidecar(app, sidecar, std::move(stop));
    }
}

void supervise_replica(platform::App& app, std::stop_token stop)
{
    std::chrono::nanoseconds second = 1s;
    if (auto pace = app.try_state<SupervisorPace>())
        second = pace->second;
    auto wait = supervisor_first_wait;
    while (!stop.stop_requested()) {
        if (!app.clock().sleep_for(wait.count() * second, stop))
            return;
        wait = next_supervisor_wait(wait, supervise_once(app, stop));
    }
}

} // namespace tovek::replica
