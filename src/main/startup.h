#pragma once

#include "platform/toolkit.h"

namespace tovek::shell {

// The process's own entry: registers the shell with the toolkit and runs it.
// Gives the exit code of whoever asked the event loop to end.
int app_main(int argc, char** argv, platform::RunToolkit run_toolkit);

} // namespace tovek::shell
