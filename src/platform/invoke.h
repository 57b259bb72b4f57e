#pragma once

#include "platform/commands.h"
#include "platform/toolkit.h"

namespace tovek::platform {

// The road of one page call inside the toolkit: the permission check by
// window label and page context, then the shell's command handler, then the
// toolkit's own rejections ("Command X not allowed by ACL", "Command X not
// found"). Backends call this for every call a page makes.
void handle_page_call(App& app, const ToolkitCallbacks& callbacks, Invocation invocation);

} // namespace tovek::platform
