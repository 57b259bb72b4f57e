#pragma once

#include "common/update_prefs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The update status record, the events that alone change it, and the snapshot
// that every update command answers. Nothing here locks or does input/output.
namespace tovek::updater {

enum class UpdatePhase : std::uint8_t {
    Disabled = 0,
    Idle = 1,
    Checking = 2,
    UpToDate = 3,
    Available = 4,
    Downloading = 5,
    Ready = 6,
    Installing = 7,
    Error = 8,
};

// The phase's word in JSON ("upToDate").
std::string_view phase_word(UpdatePhase phase);

struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const DownloadProgress&) const = default;
};

struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::Idle;
    std::optional<std::string> available_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<DownloadProgress> progress;
    std::optional<std::string> last_check_at;
    std::optional<std::string> next_check_at;
    std::optional<std::string> error;
    bool mandatory = false;
    bool operator==(const UpdateStatus&) const = default;
};

// The twelve events; their index in UpdateEvent is their number.
namespace events {
struct CheckRequested { };
struct CheckStarted { };
struct UpToDate {
    std::optional<std::string> check_time;
};
struct Available {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> check_time;
};
struct DownloadStarted { };
struct DownloadAdvanced {
    std::uint64_t chunk_length = 0;
    std::optional<std::uint64_t> total;
};
struct DownloadFinished { };
struct DownloadDiscarded { };
struct InstallStarted { };
struct Failed {
    std::string text;
    std::optional<std::string> check_time;
};
struct SetNextCheck {
    std::optional<std::string> at;
};
struct SetMandatory {
    bool mandatory = false;
};
} // namespace events

using UpdateEvent = std::variant<events::CheckRequested, events::CheckStarted, events::UpToDate, events::Available,
    events::DownloadStarted, events::DownloadAdvanced, events::DownloadFinished, events::DownloadDiscarded,
    events::InstallStarted, events::Failed, events::SetNextCheck, events::SetMandatory>;

// Applies `event` to `status` in place. A disabled status takes only
// SetNextCheck and SetMandatory; any other event in a phase it does not
// apply in changes nothing.
void apply_update_event(UpdateStatus& status, const UpdateEvent& event);

enum class BlockerKind : std::uint8_t {
    PendingDocuments = 0,
    Syncing = 1,
    Conflict = 2,
    Busy = 3,
};

std::string_view blocker_kind_word(BlockerKind kind);

struct InstallBlocker {
    BlockerKind kind = BlockerKind::Syncing;
    std::optional<std::uint64_t> count;
    bool operator==(const InstallBlocker&) const = default;
};

// The answer of every update command.
struct UpdateSnapshot {
    bool enabled = false;
    UpdatePhase phase = UpdatePhase::Disabled;
    std::string current_version;
    std::optional<std::string> available_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<DownloadProgress> progress;
    std::optional<std::string> last_check_at;
    std::optional<std::string> next_check_at;
    std::optional<std::string> error;
    bool mandatory = false;
    std::vector<InstallBlocker> blockers;
    UpdatePrefs prefs;
};

// Compact JSON with the keys in field order; absent texts are null.
std::string update_status_to_json(const UpdateSnapshot& snapshot);
std::string progress_to_json(const std::optional<DownloadProgress>& progress);
std::string blockers_to_json(const std::vector<InstallBlocker>& blockers);
std::string update_prefs_to_json(const UpdatePrefs& prefs);

} // namespace tovek::updater
