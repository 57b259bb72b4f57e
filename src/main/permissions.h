#pragma once

#include "common/result.h"
#include "calls/acl.h"
#include "platform/app.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The shell's permission set: the `__app-acl__` manifest with an allow and a
// deny permission for each of the sixteen commands, the toolkit's manifests,
// and the static grants of the main window.
namespace tovek::shell {

// The command names, in the order of the command table.
const std::vector<std::string>& command_names();

// "allow-" / "deny-" and the command name with hyphens for underscores.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The permission set of the configuration record. The set itself stays
// open to the run-time grants of replica windows.
struct PermissionSet {
    std::shared_ptr<calls::Acl> acl;
};

// The permission set as start-up hands it to the toolkit; `cloud_origin` is
// the application URL's origin ("scheme://host[:port]").
std::shared_ptr<const PermissionSet> build_permission_set(std::string_view cloud_origin);

// Registers the set as the application's `calls::Acl` state, which the
// shell's check of every page call (`handle_page_call`) and the replica window's
// run-time grants use. Without it every page call is refused.
void register_permission_set(platform::App& app, const PermissionSet& permissions);

// The run-time grants of a replica window: the window labelled
// `window_label` may call the fourteen replica-window commands from pages of
// `replica_origin` ("http://127.0.0.1:" and the sidecar's port).
Result<void> grant_replica_window(calls::Acl& acl, std::string_view window_label, std::string_view replica_origin);

} // namespace tovek::shell
