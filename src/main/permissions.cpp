/*
 * Builds the permission set that page calls are checked against. Every dispatcher command gets an
 * allow and a deny permission in the app manifest, and the toolkit's manifests carry only default
 * sets. Capabilities then bind permissions to window labels and page origins. build_permission_set
 * grants the main window its commands from local pages and from the cloud origin, plus the core
 * defaults from local pages only; grant_replica_window adds one capability per replica window,
 * limited to that replica's origin.
 */
#include "main/permissions.h"

#include "main/command_table.h"

#include <cassert>

namespace tovek::shell {
namespace {

constexpr std::string_view app_manifest = "__app-acl__";

// Example: save_file becomes save-file, so allow_permission gives allow-save-file.
std::string hyphenated(std::string_view command)
{
    std::string out(command);
    for (auto& c : out) {
        if (c == '_')
            c = '-';
    }
    return out;
}

// Qualifies an identifier by the app manifest's name, as capabilities refer to it.
std::string app_permission(const std::string& identifier) { return std::string(app_manifest) + ":" + identifier; }

calls::PermissionManifest shell_manifest()
{
    calls::PermissionManifest manifest;
    manifest.name = std::string(app_manifest);
    for (const auto& command : command_names()) {
        auto allow = allow_permission(command);
        auto deny = deny_permission(command);
        // The allow entry lists the command as allowed and the deny entry lists it as denied; both
        // exist for every command, though the grants here name only allow entries.
        manifest.permissions[allow] = {allow, {command}, {}};
        manifest.permissions[deny] = {deny, {}, {command}};
    }
    return manifest;
}

// The toolkit's and its plugins' manifests. Our toolkit has no commands of
// its own behind them, so they hold only their default sets; `core`'s names
// the defaults of the other core manifests.
std::vector<calls::PermissionManifest> toolkit_manifests()
{
    std::vector<calls::PermissionManifest> manifests;
    const char* core_parts[] = {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};
    calls::PermissionManifest core;
    core.name = "core";
    // core's default set names each core part's default permission; each core part also gets its
    // own manifest with an empty default set.
    core.default_set.emplace();
    for (const char* part : core_parts)
        core.default_set->push_back(std::string("core:") + part + ":default");
    manifests.push_back(core);
    for (const char* part : core_parts) {
        calls::PermissionManifest manifest;
        manifest.name = std::string("core:") + part;
        manifest.default_set.emplace();
        manifests.push_back(std::move(manifest));
    }
    for (const char* plugin : {"dialog", "log", "opener", "updater"}) {
        calls::PermissionManifest manifest;
        manifest.name = plugin;
        manifest.default_set.emplace();
        manifests.push_back(std::move(manifest));
    }
    // The opener's URL permission exists but no grant names it: pages never
    // open URLs through the opener.
    for (auto& manifest : manifests) {
        if (manifest.name == "opener")
            manifest.permissions["allow-default-urls"] = {"allow-default-urls", {}, {}};
    }
    return manifests;
}

} // namespace

const std::vector<std::string>& command_names()
{
    // Built once, in table order, from the command table.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& row : command_table())
            all.emplace_back(row.name);
        return all;
    }();
    return names;
}

std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

std::shared_ptr<const PermissionSet> build_permission_set(std::string_view cloud_origin)
{
    auto acl = std::make_shared<calls::Acl>();
    acl->add_manifest(shell_manifest());
    for (auto& manifest : toolkit_manifests())
        acl->add_manifest(std::move(manifest));

    calls::Capability main_commands;
    main_commands.identifier = "main-window";
    main_commands.windows = {"main"};
    main_commands.contexts = {calls::ExecutionContext::local(),
        calls::ExecutionContext::remote(std::string(cloud_origin) + "/*")};
    for (const auto& command : window_commands(CommandWindows::Main))
        main_commands.permissions.push_back(app_permission(allow_permission(command)));
    // With NDEBUG the check vanishes and the result is discarded; [[maybe_unused]] keeps that
    // build free of warnings.
    [[maybe_unused]] auto added = acl->add_capability(main_commands);
    assert(added.ok());

    calls::Capability toolkit;
    toolkit.identifier = "main-window-toolkit";
    toolkit.windows = {"main"};
    // Core permissions reach local pages only, never pages from the remote cloud origin.
    toolkit.contexts = {calls::ExecutionContext::local()};
    toolkit.permissions = {"core:default"};
    [[maybe_unused]] auto core_added = acl->add_capability(toolkit);
    assert(core_added.ok());
    return std::make_shared<const PermissionSet>(PermissionSet{std::move(acl)});
}

void register_permission_set(platform::App& app, const PermissionSet& permissions) { app.manage<calls::Acl>(permissions.acl); }

Result<void> grant_replica_window(calls::Acl& acl, std::string_view window_label, std::string_view replica_origin)
{
    calls::Capability capability;
    capability.identifier = std::string(window_label);
    capability.windows = {std::string(window_label)};
    // Replica windows get no local context: their commands are allowed only from pages under
    // replica_origin.
    capability.contexts = {calls::ExecutionContext::remote(std::string(replica_origin) + "/*")};
    for (const auto& command : window_commands(CommandWindows::Replica))
        capability.permissions.push_back(app_permission(allow_permission(command)));
    // Returns add_capability's result, so the caller sees a refused grant.
    return acl.add_capability(capability);
}

} // namespace tovek::shell
