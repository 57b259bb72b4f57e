#pragma once

#include "platform/app.h"
#include "platform/dialogs.h"

#include <stop_token>

namespace tovek::platform {

// Shows `dialog` from the event-loop thread and blocks the calling thread
// until the user has closed it, or until the dialog facility dropped its close
// callback without running it (the dialog could not be shown): true then.
// False when `stop` was requested first.
// Threads: never on the event-loop thread, which it waits for.
bool show_message_and_wait(App& app, MessageDialog dialog, std::stop_token stop);

} // namespace tovek::platform
