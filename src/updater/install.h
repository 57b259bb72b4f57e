#pragma once

#include "common/result.h"
#include "platform/app.h"

// Installing a downloaded update: at the user's request, by the forced-update
// step, or when the user quits. One flow for all three.
namespace tovek::updater {

// How long the install waits for the replica operation lock, and for the
// sidecar to stop by itself before it is killed.
inline constexpr std::chrono::seconds install_lock_wait{10};
inline constexpr std::chrono::seconds sidecar_stop_wait{15};

enum class RestartAfterwards : bool { No = false, Yes = true };

// Installs the downloaded update unless something holds it back; the error is
// a finished Slovak sentence for the user. With a restart, success means the
// restart has been requested. Blocks its thread (a task's, never the event
// loop's) while it waits for the replica, the sidecar and the install.
Result<void> install_update(platform::App& app, RestartAfterwards restart);

} // namespace tovek::updater
