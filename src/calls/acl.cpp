/*
 * Decides which commands a window may call. Manifests are stored by name. add_capability resolves
 * each permission reference, following nested sets through resolve, and records one grant entry
 * per permission and context under each allowed or denied command. allows checks deny entries
 * before allow entries. An entry matches when a window or webview glob fits the label and its
 * context fits the page: the local flag for local contexts, url_pattern_matches otherwise. A
 * shared mutex lets lookups run together while additions take it alone.
 */
#include "calls/acl.h"

#include "common/url.h"

#include <fmt/format.h>

#include <mutex>

namespace tovek::calls {
namespace {

// Pattern parts left unset stay as * and match anything; an empty port stands for the scheme's
// default.
struct ParsedPattern {
    std::string protocol;
    std::string hostname;
    std::string port; // "" for the scheme's default
    std::string pathname = "*";
    std::string search = "*";
    std::string hash = "*";
};

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<ParsedPattern> parse_pattern(std::string_view pattern)
{
    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    ParsedPattern parsed;
    parsed.protocol = lower_ascii(pattern.substr(0, scheme_end));
    auto rest = pattern.substr(scheme_end + 3);

    auto host_end = std::min(rest.find_first_of("/?#"), rest.size());
    auto host_port = rest.substr(0, host_end);
    // A colon counts as a port separator only when no ] follows it. So [::1]:8080 yields port
    // 8080, while [::1] keeps its colons in the host.
    auto colon = host_port.rfind(':');
    if (colon != std::string_view::npos && host_port.find(']', colon) == std::string_view::npos) {
        parsed.port = std::string(host_port.substr(colon + 1));
        host_port = host_port.substr(0, colon);
        // A port equal to the scheme's default is cleared, so a pattern that names it behaves like
        // one that names none.
        auto default_port = url::default_port(parsed.protocol);
        if (default_port && parsed.port == std::to_string(*default_port))
            parsed.port.clear();
    }
    parsed.hostname = lower_ascii(host_port);

    rest.remove_prefix(host_end);
    // The fragment is split off before the query, so a ? inside the fragment stays part of the
    // hash.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parsed.hash = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto search = rest.find('?');
    if (search != std::string_view::npos) {
        parsed.search = std::string(rest.substr(search + 1));
        rest = rest.substr(0, search);
    }
    if (!rest.empty())
        parsed.pathname = std::string(rest);
    return parsed;
}

bool entry_matches(const GrantEntry& entry, std::string_view window_label, std::string_view page_url, bool local)
{
    auto label_matches = [&](const std::vector<std::string>& patterns) {
        for (const auto& pattern : patterns) {
            if (glob_match(pattern, window_label))
                return true;
        }
        return false;
    };
    if (!label_matches(entry.windows) && !label_matches(entry.webviews))
        return false;
    // A local context matches on the flag alone and ignores the URL.
    if (entry.context.kind == ExecutionContext::Kind::Local)
        return local;
    return url_pattern_matches(entry.context.url_pattern, page_url);
}

} // namespace

// ? matches one character and * matches any run, with no escape. Tracing a*c against abc: a
// matches, * is recorded, c fails against b, so the text after the star advances by one and c then
// matches the last character.
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Greedy matching that backtracks to the last "*".
    std::size_t p = 0, t = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star) {
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Trailing stars may match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool url_pattern_matches(std::string_view pattern, std::string_view page_url)
{
    auto parsed_pattern = parse_pattern(pattern);
    auto parsed_url = url::parse(page_url);
    // A pattern without ://, an unparsable URL or a URL with no host never matches.
    if (!parsed_pattern || !parsed_url.ok() || !parsed_url->host)
        return false;
    const auto& u = *parsed_url;

    std::string_view rest = u.rest;
    std::string_view hash, search;
    bool has_hash = false, has_search = false;
    if (auto at = rest.find('#'); at != std::string_view::npos) {
        hash = rest.substr(at + 1);
        has_hash = true;
        rest = rest.substr(0, at);
    }
    if (auto at = rest.find('?'); at != std::string_view::npos) {
        search = rest.substr(at + 1);
        has_search = true;
        rest = rest.substr(0, at);
    }
    // An empty path compares as / and backslashes count as slashes, so a path glob written with /
    // covers both.
    std::string pathname = rest.empty() ? "/" : std::string(rest);
    for (auto& c : pathname) {
        if (c == '\\')
            c = '/';
    }
    std::string port = u.port ? std::to_string(*u.port) : "";

    // The port is compared exactly, not as a glob; every other part is a glob.
    return glob_match(parsed_pattern->protocol, u.scheme) && glob_match(parsed_pattern->hostname, *u.host)
        && parsed_pattern->port == port && glob_match(parsed_pattern->pathname, pathname)
        && (glob_match(parsed_pattern->search, search) || (!has_search && parsed_pattern->search.empty()))
        && (glob_match(parsed_pattern->hash, hash) || (!has_hash && parsed_pattern->hash.empty()));
}

void Acl::add_manifest(PermissionManifest manifest)
{
    std::unique_lock lock(m_mutex);
    // The name is taken as its own copy, so the key does not rely on a member of the manifest that
    // is being moved into the map.
    auto name = manifest.name;
    m_manifests.insert_or_assign(std::move(name), std::move(manifest));
}

// Appends resolved permissions to out and locks nothing; it runs under the lock that
// add_capability holds.
Result<void> Acl::resolve(std::string_view reference, std::vector<const Permission*>& out, int depth) const
{
    // Sets may name other sets; a cycle or an absurd depth is a broken manifest.
    if (depth > 8)
        return make_error(fmt::format("permission set nesting too deep at {}", reference));
    // The identifier follows the last colon, so in a:b:c the manifest is a:b and the identifier is
    // c.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
        return make_error(fmt::format("permission {} names no manifest", reference));
    auto manifest_name = reference.substr(0, colon);
    auto identifier = reference.substr(colon + 1);
    auto manifest = m_manifests.find(manifest_name);
    if (manifest == m_manifests.end())
        return make_error(fmt::format("unknown manifest {} in permission {}", manifest_name, reference));
    const auto& m = manifest->second;

    // A permission with this identifier is taken before a set with the same identifier.
    if (auto permission = m.permissions.find(std::string(identifier)); permission != m.permissions.end()) {
        out.push_back(&permission->second);
        return {};
    }
    const std::vector<std::string>* members = nullptr;
    if (auto set = m.permission_sets.find(std::string(identifier)); set != m.permission_sets.end())
        members = &set->second;
    else if (identifier == "default" && m.default_set)
        members = &*m.default_set;
    if (!members)
        return make_error(fmt::format("unknown permission {}", reference));
    for (const auto& member : *members) {
        // Members name permissions of their own manifest without a prefix,
        // or of another manifest with one.
        std::string qualified = member.find(':') == std::string::npos ? std::string(manifest_name) + ":" + member : member;
        RETURN_IF_ERROR(resolve(qualified, out, depth + 1));
    }
    return {};
}

Result<void> Acl::add_capability(const Capability& capability)
{
    std::unique_lock lock(m_mutex);
    std::vector<const Permission*> permissions;
    // Every reference is resolved before any entry is added, so a failing reference leaves the
    // grant maps unchanged.
    for (const auto& reference : capability.permissions)
        RETURN_IF_ERROR(resolve(reference, permissions, 0));

    for (const auto* permission : permissions) {
        for (const auto& context : capability.contexts) {
            // Copies the context and the capability's window patterns; the third member stays
            // empty.
            GrantEntry entry{context, capability.windows, {}};
            for (const auto& command : permission->allow)
                m_allowed[command].push_back(entry);
            for (const auto& command : permission->deny)
                m_denied[command].push_back(entry);
        }
    }
    return {};
}

bool Acl::allows(std::string_view command, std::string_view window_label, std::string_view page_url, bool local) const
{
    std::shared_lock lock(m_mutex);
    // A matching deny entry wins over any allow entry.
    if (auto denied = m_denied.find(command); denied != m_denied.end()) {
        for (const auto& entry : denied->second) {
            if (entry_matches(entry, window_label, page_url, local))
                return false;
        }
    }
    auto allowed = m_allowed.find(command);
    // A command with no allow entries is refused.
    if (allowed == m_allowed.end())
        return false;
    for (const auto& entry : allowed->second) {
        if (entry_matches(entry, window_label, page_url, local))
            return true;
    }
    return false;
}

std::vector<std::string> Acl::manifest_names() const
{
    std::shared_lock lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [name, manifest] : m_manifests)
        names.push_back(name);
    return names;
}

std::optional<PermissionManifest> Acl::manifest(std::string_view name) const
{
    std::shared_lock lock(m_mutex);
    auto found = m_manifests.find(name);
    if (found == m_manifests.end())
        return std::nullopt;
    // Returned as a copy, so the caller keeps it after the lock is released.
    return found->second;
}

std::map<std::string, std::vector<GrantEntry>> Acl::allowed_commands() const
{
    std::shared_lock lock(m_mutex);
    // A copy taken under the shared lock and ordered by command name.
    return {m_allowed.begin(), m_allowed.end()};
}

std::map<std::string, std::vector<GrantEntry>> Acl::denied_commands() const
{
    std::shared_lock lock(m_mutex);
    return {m_denied.begin(), m_denied.end()};
}

} // namespace tovek::calls
