#include "platform/invoke.h"

namespace tovek::platform {

// Placeholder road until the permission set lands: every call reaches the
// shell's handler.
void handle_page_call(App& app, const ToolkitCallbacks& callbacks, Invocation invocation)
{
    if (!callbacks.on_command || !callbacks.on_command(app, invocation))
        invocation.responder.reject("Command " + invocation.name + " not found");
}

} // namespace tovek::platform
