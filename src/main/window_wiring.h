#pragma once

#include "launcher/main_window.h"
#include "platform/app.h"
#include "replica/windows.h"

#include <memory>

// The windows wired to the modules that fill them: the launcher builds them,
// the bridge writes their pages' scripts from the command table's lists, the
// device session gives the session they carry, and the permission set takes
// the replica window's grants. The launcher and the replica see none of these.
namespace tovek::shell {

// What the main window takes from the bridge and the device session.
std::shared_ptr<launcher::MainWindowParts> main_window_parts(platform::App& app);

// The windows as the offline replica opens them.
std::shared_ptr<replica::WindowService> replica_window_service(platform::App& app);

// Registers both as `app`'s state; `app` outlives them.
void register_window_wiring(platform::App& app);

} // namespace tovek::shell
