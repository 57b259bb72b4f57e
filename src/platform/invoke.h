#pragma once

#include "platform/commands.h"
#include "platform/toolkit.h"

#include <string_view>

namespace tovek::platform {

// The road of one page call inside the toolkit: the permission check by
// window label and page context against the registered permission set
// (`App::try_state<Acl>()`; without one every call is refused), then the
// shell's command handler, then the toolkit's own rejections ("Command X not
// allowed by ACL", "Command X not found"). Backends call this on the event
// loop for every call a page makes; `invocation.page_url` is the calling
// page's address and `invocation.window` its window (a call without a window
// is refused).
void handle_page_call(App& app, const ToolkitCallbacks& callbacks, Invocation invocation);

// True when `page_url` has the same scheme, host and port as the
// application URL (the cloud origin's root), which makes it a local page.
bool is_local_page(std::string_view page_url);

} // namespace tovek::platform
