/*
 * Routes each page call through the ACL and then the shell's command handler, rejecting it through
 * its responder when either one refuses; is_local_page compares the calling page's URL with the
 * cloud origin.
 */
#include "platform/invoke.h"

#include "common/config.h"
#include "common/url.h"
#include "platform/acl.h"
#include "platform/window.h"

namespace tovek::platform {

bool is_local_page(std::string_view page_url)
{
    auto page = url::parse(page_url);
    auto app_url = url::parse(config().cloud_origin + "/");
    if (!page.ok() || !app_url.ok() || !page->host || !app_url->host)
        return false;
    // Path, query and user info are ignored. A URL that fails to parse or has no host never counts
    // as local.
    return page->scheme == app_url->scheme && *page->host == *app_url->host && page->port == app_url->port;
}

void handle_page_call(App& app, const ToolkitCallbacks& callbacks, Invocation invocation)
{
    auto acl = app.try_state<Acl>();
    bool allowed = acl && invocation.window
        && acl->allows(invocation.name, invocation.window->label(), invocation.page_url, is_local_page(invocation.page_url));
    if (!allowed) {
        invocation.responder.reject("Command " + invocation.name + " not allowed by ACL");
        return;
    }
    // A handler that returns false does not know the command, so the call is rejected as not
    // found.
    if (!callbacks.on_command || !callbacks.on_command(app, invocation))
        invocation.responder.reject("Command " + invocation.name + " not found");
}

} // namespace tovek::platform
