#pragma once

#include "platform/app.h"
#include "platform/commands.h"

namespace tovek::shell {

// The one entry of page calls that passed the permission check: answers
// print_page and get_session in place, runs the other fourteen commands as
// tasks that read their arguments, run the body and settle the responder.
// False (and the invocation left untouched) for an unknown name.
bool dispatch_command(platform::App& app, platform::Invocation& invocation);

} // namespace tovek::shell
