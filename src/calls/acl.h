#pragma once

#include "common/result.h"

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// The permission set the toolkit checks every page call against: manifests
// of permissions (each allowing or denying commands), and grants that hand
// permissions to windows by label and to pages by context. Grants may be
// added while the process runs; checks and additions may come from any thread.
namespace tovek::calls {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow; // command names
    std::vector<std::string> deny;
};

struct PermissionManifest {
    std::string name;
    std::map<std::string, Permission> permissions; // by identifier
    // Permission references ("manifest:identifier"); none when the manifest
    // has no default set.
    std::optional<std::vector<std::string>> default_set;
    std::map<std::string, std::vector<std::string>> permission_sets;
};

// Where a page runs: one of the application's own pages (same scheme, host
// and port as the application URL), or any other page, matched by a URL
// pattern.
struct ExecutionContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    // Remote only: a URL pattern such as "https://app.tovek.sk/*". Supported
    // syntax: scheme, host (with "*" wildcards), optional port, a path with
    // "*" wildcards, and optionally "?search" and "#hash" parts; a part left
    // out matches anything, the port excepted (left out = the default port).
    std::string url_pattern;

    static ExecutionContext local() { return {Kind::Local, {}}; }
    static ExecutionContext remote(std::string pattern) { return {Kind::Remote, std::move(pattern)}; }
    bool operator==(const ExecutionContext&) const = default;
};

// One grant of one command: the context and the window-label patterns
// (globs with "*" and "?").
struct GrantEntry {
    ExecutionContext context;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool operator==(const GrantEntry&) const = default;
};

// Permissions granted to windows in contexts; each context makes one grant
// entry per command, in the order given.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<ExecutionContext> contexts;
    std::vector<std::string> permissions; // "manifest:identifier", sets and "default" included
};

// True when `pattern` (a glob with "*" and "?") matches `text` entirely.
bool glob_match(std::string_view pattern, std::string_view text);

// True when `url` matches the URL pattern.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

class Acl {
public:
    void add_manifest(PermissionManifest manifest);

    // Resolves the capability's permissions and adds its grants; an unknown
    // permission adds nothing and gives an error.
    Result<void> add_capability(const Capability& capability);

    // The check of one page call of `command` from a page at `page_url` in
    // the window labelled `window_label`; `local` tells whether the page is
    // one of the application's own.
    bool allows(std::string_view command, std::string_view window_label, std::string_view page_url, bool local) const;

    std::vector<std::string> manifest_names() const;
    std::optional<PermissionManifest> manifest(std::string_view name) const;
    std::map<std::string, std::vector<GrantEntry>> allowed_commands() const;
    std::map<std::string, std::vector<GrantEntry>> denied_commands() const;

private:
    Result<void> resolve(std::string_view reference, std::vector<const Permission*>& out, int depth) const;

    mutable std::shared_mutex m_mutex;
    std::map<std::string, PermissionManifest, std::less<>> m_manifests;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_allowed;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_denied;
};

} // namespace tovek::calls
