#pragma once

#include "bridge/file_commands.h"
#include "platform/app.h"
#include "platform/commands.h"
#include "prefs/prefs.h"

#include <functional>
#include <string_view>

namespace tovek::shell {

// The shell's entry for every call a page makes; the toolkit's backends hand
// each call here unchecked, on the event-loop thread. In this order: the
// permission check by command name, window label and page context against the
// registered permission set (`App::try_state<Acl>()`; without one every call
// is refused: "Command X not allowed by ACL"), then the arguments are read
// (bounded; a fault rejects the call), then `dispatch_command` ("Command X not
// found" when it does not know the name). A call without a window is refused.
void handle_page_call(platform::App& app, platform::PageCall call);

// The same road with another dispatcher in place of `dispatch_command`.
void handle_page_call(platform::App& app, platform::PageCall call, const std::function<bool(platform::App&, platform::Invocation&)>& dispatch);

// The dispatcher of page calls that passed the permission check: answers
// print_page and get_session on the event-loop thread, runs the other
// commands as tasks that read their arguments, run the body and settle the
// responder. False (and the invocation left untouched) for an unknown name.
bool dispatch_command(platform::App& app, platform::Invocation& invocation);

// True when `page_url` has the same scheme, host and port as the
// application URL (the root of `cloud_origin`), which makes it a local page.
bool is_local_page(std::string_view page_url, std::string_view cloud_origin);

// The save panel's folder as the user's preferences keep it (`save_dir`).
bridge::SaveFolder save_folder_in(platform::App& app, prefs::PrefsState& prefs);

} // namespace tovek::shell
