#pragma once

#include "platform/app.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/toolkit.h"

#include <memory>
#include <string>

namespace tovek::gtk {

class GtkShellWindow;

// Page calls reach the shell through a script message handler that lives in
// an isolated script world, so neither the page's own scripts nor any frame
// can talk to it directly. A relay in that world, injected into the top frame
// only, takes the calls that the page's function dispatches as events on its
// own window (a frame of another origin may not dispatch there) and forwards
// them with the top frame's own address, which the permission check trusts:
// a small call as one text, "name\naddress\narguments", any other as an
// object. Pages call `window.__TOVEK_INVOKE__(command, args)`, which gives a
// promise.
namespace invoke {

inline constexpr const char* k_world_name = "tovek-relay";
inline constexpr const char* k_handler_name = "tovekInvoke";

// The relay (invoke_relay.js), run in the isolated world at document start.
const std::string& relay_script();
// The page's side of the channel (invoke_page.js), run in the page's world at
// document start.
const std::string& page_script();

// Registers the handler in the isolated world of `manager`.
void register_handler(WebKitUserContentManager* manager);

// What the handler needs to reach the shell; the application hands it to its
// windows, and both outlive every window.
struct Context {
    platform::App* app = nullptr;
    const platform::ToolkitCallbacks* callbacks = nullptr;
};

// One call that arrived at `window`'s handler: hands its name, its caller and
// a reader of its arguments to the shell's entry for page calls through
// `context` (without one the call is rejected). Keeps `reply` until the shell
// answers. Event-loop thread; never throws.
void handle_message(const Context& context, std::shared_ptr<GtkShellWindow> window, JSCValue* message, WebKitScriptMessageReply* reply);

} // namespace invoke
} // namespace tovek::gtk
