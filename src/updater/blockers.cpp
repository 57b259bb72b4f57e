/*
 * Works out what holds an update install back. install_blocker_state builds a snapshot from three
 * sources: whether someone else holds the replica operation lock, the sidecar's pending count and
 * conflict, and the busy counter. install_blockers turns that snapshot into an ordered list, and
 * blocker_text renders each entry as a Slovak sentence. Without a replica the sidecar probe stays
 * NoSidecar, so only the busy counter can block.
 */
#include "updater/blockers.h"

#include "common/busy.h"
#include "common/json_record.h"
#include "protocol/status.h"
#include "updater/neighbours.h"

#include <fmt/format.h>

namespace tovek::updater {
namespace {

void read_sidecar_status(const json::Value& answer, ActivitySnapshot& snapshot)
{
    auto status = protocol::read_sidecar_status(answer);
    snapshot.sync_probe = SyncProbe::StatusRead;
    // A status without a pending count reads as zero, and the probe counts as read whatever the
    // fields hold.
    snapshot.pending_count = status.pending.value_or(0);
    snapshot.has_conflict = status.conflict == protocol::ConflictMember::Conflict;
}

} // namespace

ActivitySnapshot install_blocker_state(platform::App& app, bool may_try_ops_lock, std::chrono::milliseconds status_deadline)
{
    ActivitySnapshot snapshot;
    auto replica = app.try_state<OfflineReplica>();
    if (may_try_ops_lock && replica) {
        // Given back at once: the probe only looks whether someone holds it.
        if (auto lock = replica->operation_lock())
            snapshot.op_running = !std::unique_lock<ShellMutex>(*lock, std::try_to_lock).owns_lock();
    }
    // With no answer at all, sync_probe stays NoSidecar. A failed request is later reported as
    // syncing.
    if (auto answer = replica ? replica->sidecar_status(status_deadline) : std::nullopt) {
        if (answer->ok())
            read_sidecar_status(**answer, snapshot);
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
    // Pending documents and conflicts count only when the status was read, so a failed probe
    // yields a syncing blocker alone.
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
        // The singular sentence is used for exactly one document. A count of 3, for example, gives
        // "…po odoslaní 3 offline dokladov."
        if (blocker.count.value_or(0) == 1)
            return "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu.";
        return fmt::format("Aktualizácia sa nainštaluje po odoslaní {} offline dokladov.", blocker.count.value_or(0));
    case BlockerKind::Syncing: return "Aktualizácia sa nainštaluje po dokončení synchronizácie.";
    case BlockerKind::Conflict: return "Aktualizácia sa nainštaluje po vyriešení konfliktu synchronizácie.";
    case BlockerKind::Busy: return "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače.";
    }
    // Reached only for a kind outside the four enumerators, which falls back to the syncing
    // sentence.
    return "Aktualizácia sa nainštaluje po dokončení synchronizácie.";
}

} // namespace tovek::updater
