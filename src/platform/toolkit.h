#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/commands.h"

#include <functional>
#include <string>
#include <vector>

namespace tovek::platform {

// What the shell hands to the platform's toolkit at start-up. The toolkit runs
// them on the event-loop (main) thread unless a line says otherwise.
struct ToolkitCallbacks {
    // Runs once in the first instance, after the single-instance guard let it
    // through and before anything else (logging is set up here).
    std::function<void(App&)> initialise;
    // A later launch handed over its arguments (program path first) and its
    // working directory; runs on a worker thread.
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Every call a page makes, unchecked: the shell checks the caller's
    // permission, reads the arguments and settles the call's responder.
    std::function<void(App&, PageCall)> on_page_call;
    // Runs once when the event loop has started. An error is fatal.
    std::function<Result<void>(App&)> setup;
    // Every exit request, before the loop ends.
    std::function<void(App&, ExitRequest&)> on_exit_request;
    // Runs once after the loop has ended, the windows are gone and every task
    // has stopped, on a thread of its own while the main thread serves what
    // is left of the loop; it may block for a short, bounded time. Not run
    // when the background work did not stop (the process then ends at once).
    std::function<void(App&)> on_quit;
};

struct ToolkitConfig {
    std::string product_name;
    std::string bundle_id;
    std::string version;
    // The shell's configuration, which the application handle carries.
    ShellConfig shell;
};

// A toolkit's entry: runs the application and gives the process exit code.
using RunToolkit = int (*)(int argc, char** argv, const ToolkitConfig& config, ToolkitCallbacks callbacks);

} // namespace tovek::platform
