#pragma once

#include "platform/app.h"

namespace tovek::shell {

// Registers for `app` the updater's views of the user's preferences, the
// session's cloud client and the offline replica (updater/neighbours.h). Each
// finds the state of the part behind it when it is used, not when it is
// registered: a part that has no state yet (the session before setup) is one
// the shell does not have. `app` outlives what this registers.
void link_updater(platform::App& app);

} // namespace tovek::shell
