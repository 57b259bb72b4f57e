#pragma once

#include "common/config.h"
#include "common/json_record.h"
#include "common/result.h"
#include "common/semver.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovek::shell {

// The permission set that every page call is checked against; defined and
// built by the permission module, attached to the context by start-up.
struct PermissionSet;

using tovek::SemanticVersion;
using tovek::parse_semantic_version;

// An origin split into its parts; the application URL is the cloud origin
// followed by "/".
struct OriginUrl {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;

    std::string text() const;
};

// Parses "scheme://host[:port][/path]" for http and https.
Result<OriginUrl> parse_origin_url(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string package_name;
};

// The fixed record the application is started with. Every value is fixed at
// build time; the shell creates all of its windows itself, so none is declared.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    OriginUrl app_url;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> bundle_executables;
    std::vector<std::string> windows;
    std::optional<std::string> content_security_policy;
};

inline constexpr std::size_t default_icon_side = 32;
using DefaultIcon = std::array<std::uint8_t, default_icon_side * default_icon_side * 4>; // RGBA

struct ShellContext {
    AppConfig config;
    PackageInfo package;
    DefaultIcon default_window_icon;
    // Filled by the permission module; empty until it is attached.
    std::shared_ptr<const PermissionSet> permissions;
};

// One Slovak line that names the brand and the cloud's host.
std::string package_description(std::string_view product_name, std::string_view cloud_host);

// The 32 x 32 RGBA icon of windows that bring none of their own.
const DefaultIcon& default_window_icon();

// Builds the whole record from the shell's configuration. Called once at
// start-up, on a thread of its own.
Result<ShellContext> generate_context(const ShellConfig& config);

} // namespace tovek::shell
