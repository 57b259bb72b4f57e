#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/shell_mutex.h"
#include "common/update_prefs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What self-update needs of the shell's other parts: the user's update
// preferences, the cloud and the offline replica. The updater declares these
// and the application implements them from the parts that own them and
// registers them as application state, so the updater knows none of those
// parts. The preferences must be registered before any update command or the
// update loop runs; without a cloud client or a replica the updater behaves
// as a shell that has none.
namespace tovek::updater {

// The update preferences and the roll-out place, kept with the user's other
// preferences. Any thread; a call may read or write the preferences file.
class UpdatePreferences {
public:
    virtual ~UpdatePreferences() = default;

    // The current update preferences.
    virtual UpdatePrefs current() = 0;
    // One change under the preferences' own lock: `change` edits the update
    // preferences, and the whole record is then stored.
    virtual void change(const std::function<void(UpdatePrefs&)>& change) = 0;

    // This installation's stored place in the staged roll-out, if any.
    virtual std::optional<std::uint8_t> rollout_bucket() = 0;
    // One change of the stored place under the preferences' own lock, as
    // change() does for the update preferences.
    virtual void change_rollout_bucket(const std::function<void(std::optional<std::uint8_t>&)>& change) = 0;
};

// An answer from the cloud: its status and whole body.
struct CloudAnswer {
    long status = 0;
    std::string body;
};

// The cloud, through the client the device session uses.
class CloudClient {
public:
    virtual ~CloudClient() = default;

    // A GET of `url` that blocks its thread until it ends: none while the
    // shell has no client for the cloud, an error (an English diagnostic)
    // when no usable answer came.
    virtual std::optional<Result<CloudAnswer>> get(const std::string& url) = 0;
};

// The offline replica as an install sees it.
class OfflineReplica {
public:
    virtual ~OfflineReplica() = default;

    // The replica operation lock, or none when the shell keeps no offline
    // replica. Its holders may wait for the event loop, so the loop only
    // ever tries it.
    virtual std::shared_ptr<ShellMutex> operation_lock() = 0;
    // The running sidecar's answer to its "status" action, waited for at most
    // `deadline`; none when no sidecar runs. Never waits for the event loop.
    virtual std::optional<Result<json::Value>> sidecar_status(std::chrono::milliseconds deadline) = 0;
    // Stops the running sidecar, killing it when it has not ended by itself
    // within `wait`: whether it ended by itself; none when no sidecar ran.
    virtual std::optional<bool> stop_sidecar(std::chrono::milliseconds wait) = 0;
};

} // namespace tovek::updater
