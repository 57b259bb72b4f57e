#include "updater/blockers.h"

#include "common/busy.h"
#include "common/json_record.h"
#include "protocol/status.h"
#include "replica/loopback.h"
#include "replica/replica_state.h"

#include <fmt/format.h>

namespace tovek::updater {
namespace {

void read_sidecar_status(const json::Value& answer, ActivitySnapshot& snapshot)
{
    auto status = protocol::read_sidecar_status(answer);
    snapshot.sync_probe = SyncProbe::StatusRead;
    snapshot.pending_count = status.pending.value_or(0);
    snapshot.has_conflict = status.conflict == protocol::ConflictMember::Conflict;
}

} // namespace

ActivitySnapshot install_blocker_state(platform::App& app, bool may_try_ops_lock, std::chrono::milliseconds status_deadline)
{
    ActivitySnapshot snapshot;
    auto replica_state = app.try_state<replica::ReplicaState>();
    if (may_try_ops_lock && replica_state) {
        // Given back at once: the probe only looks whether someone holds it.
        snapshot.op_running = !replica::try_lock_replica_ops(app).has_value();
    }
    if (auto sidecar = replica_state ? replica::current_sidecar(*replica_state) : nullptr) {
        auto answer = replica::replica_request(*sidecar, protocol::status_action, json::Value::object(), status_deadline);
        if (answer.ok())
            read_sidecar_status(*answer, snapshot);
        else
            snapshot.sync_probe = SyncProbe::RequestFailed;
    }
    snapshot.busy_count = app.ensure_state<BusyOperations>().count();
    return snapshot;
}

std::vector<InstallBlocker> install_blockers(const ActivitySnapshot& s)
{
    std::vector<InstallBlocker> blockers;
    bool status_read = s.sync_probe == SyncProbe::StatusRead;
    if (status_read && s.pending_count > 0)
        blockers.push_back({BlockerKind::PendingDocuments, s.pending_count});
    if (status_read && s.has_conflict)
        blockers.push_back({BlockerKind::Conflict, std::nullopt});
    if (s.op_running || s.sync_probe == SyncProbe::RequestFailed)
        blockers.push_back({BlockerKind::Syncing, std::nullopt});
    if (s.busy_count > 0)
        blockers.push_back({BlockerKind::Busy, s.busy_count});
    return blockers;
}

std::string blocker_text(const InstallBlocker& blocker)
{
    switch (blocker.kind) {
    case BlockerKind::PendingDocuments:
        if (blocker.count.value_or(0) == 1)
            return "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu.";
        return fmt::format("Aktualizácia sa nainštaluje po odoslaní {} offline dokladov.", blocker.count.value_or(0));
    case BlockerKind::Syncing: return "Aktualizácia sa nainštaluje po dokončení synchronizácie.";
    case BlockerKind::Conflict: return "Aktualizácia sa nainštaluje po vyriešení konfliktu synchronizácie.";
    case BlockerKind::Busy: return "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače.";
    }
    return "Aktualizácia sa nainštaluje po dokončení synchronizácie.";
}

} // namespace tovek::updater
