#include "main/startup.h"

#include "common/config.h"
#include "main/dispatcher.h"

// Seam until start-up lands: the toolkit with the dispatcher and nothing else.
namespace tovek::shell {

int app_main(int argc, char** argv, platform::RunToolkit run_toolkit)
{
    platform::ToolkitCallbacks callbacks;
    callbacks.on_command = dispatch_command;
    platform::ToolkitConfig toolkit_config{config().product_name, config().bundle_id, config().version};
    return run_toolkit(argc, argv, toolkit_config, std::move(callbacks));
}

} // namespace tovek::shell
