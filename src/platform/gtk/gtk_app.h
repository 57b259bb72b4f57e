#pragma once

#include "platform/app.h"
#include "platform/toolkit.h"

namespace tovek::gtk {

// The toolkit entry for GTK: the single-instance guard, then GTK, the
// application handle, `initialise`, the event loop with `setup` once it runs,
// and the exit code of whoever ended the loop: restart_exit_code when it
// ended for a restart, and 0 when a termination signal came after a restart
// was asked for (the quit wins; nothing starts again).
int run_app(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks);

// The program's entry: run_app, and when the shell asked for a restart
// (an exit with the restart code), the process is then replaced by the
// executable at the path it was started from, with the same arguments, once
// everything of this run has been torn down. A test that drives the backend
// in its own process uses run_app, which only ends the loop.
int run_app_with_restart(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks);

} // namespace tovek::gtk
