#pragma once

#include "platform/app.h"
#include "platform/toolkit.h"

namespace tovek::gtk {

// The toolkit entry for GTK: the single-instance guard, then GTK, the
// application handle, `initialise`, the event loop with `setup` once it runs,
// and the exit code of whoever ended the loop.
int run_app(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks);

} // namespace tovek::gtk
