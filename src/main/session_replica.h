#pragma once

#include "platform/app.h"

namespace tovek::shell {

// Wires the device session and the offline replica to each other: registers
// as app state what each asks of the other (session::ReplicaAccess,
// replica::SessionAccess), built
// from the other's operations. Neither module sees the other; both find
// what they need in the app at the time of the call, so it may be linked
// before either module's own state is registered.
void link_session_and_replica(platform::App& app);

} // namespace tovek::shell
