#include "main/dispatcher.h"

// Seam until the dispatcher lands.
namespace tovek::shell {

bool dispatch_command(platform::App&, platform::Invocation&) { return false; }

} // namespace tovek::shell
