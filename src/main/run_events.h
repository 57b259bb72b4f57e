#pragma once

#include "platform/app.h"

#include <string>
#include <vector>

namespace tovek::shell {

// Sees every exit request of the event loop (main thread). Acts only on one
// without an exit code while updates are enabled: holds it back while an
// update installs, and when a downloaded update is ready starts the install
// on quit (if the preferences allow it) and holds the exit back while it runs.
void on_run_event(platform::App& app, platform::ExitRequest& request);

// The last step of a quit, once every task has stopped: the running sidecar
// is asked to end (its input closed) and killed when it has not ended within
// a second, so that it closes its database, whose log it then folds into the
// database file.
void on_quit(platform::App& app);

// A later launch handed over its arguments (program path first) and working
// directory; runs on a worker thread. Warns once when the launch asked for the
// outbox recovery, then brings the main window, else the replica window, else
// any window of the shell to the front.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

} // namespace tovek::shell
