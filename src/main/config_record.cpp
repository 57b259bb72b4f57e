/*
 * Builds the start-up record of the shell from its configuration: the application URL parsed from
 * the cloud origin, package information with a parsed semantic version, the default window icon
 * and the permission set. generate_context is the single entry point; it fails when the origin or
 * the version do not parse. The icon is drawn procedurally once and then copied into each context.
 */
#include "main/config_record.h"

#include "common/config.h"
#include "main/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tovek::shell {
namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DefaultIcon draw_default_icon()
{
    // A rounded square in the brand's green with a white "T".
    DefaultIcon pixels{};
    // The inner square spans 6 to 25 on each axis; dx and dy measure how far a pixel lies outside
    // it.
    constexpr int side = static_cast<int>(default_icon_side);
    constexpr int radius = 6;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            int dx = std::max({radius - x, x - (side - 1 - radius), 0});
            int dy = std::max({radius - y, y - (side - 1 - radius), 0});
            // For example, pixel (0,0) has dx = dy = 6, so 72 > 36 and it is transparent; pixel
            // (2,6) has dx = 4, dy = 0, so 16 ≤ 36 and it is inside.
            bool inside = dx * dx + dy * dy <= radius * radius;
            // The crossbar covers rows 7 to 10 and columns 7 to 24; the stem covers rows 7 to 25
            // and columns 14 to 17.
            bool glyph = (y >= 7 && y <= 10 && x >= 7 && x <= 24) || (y >= 7 && y <= 25 && x >= 14 && x <= 17);
            // Pixels are row-major RGBA, so (x,y) starts at byte (y * 32 + x) * 4.
            auto* p = &pixels[static_cast<std::size_t>((y * side + x) * 4)];
            if (!inside) {
                p[0] = p[1] = p[2] = p[3] = 0;
            } else if (glyph) {
                p[0] = p[1] = p[2] = p[3] = 255;
            } else {
                p[0] = 0x0B;
                p[1] = 0x6E;
                p[2] = 0x4F;
                p[3] = 255;
            }
        }
    }
    return pixels;
}

} // namespace

std::string OriginUrl::text() const
{
    std::string out = scheme + "://" + host;
    if (port)
        out += ":" + std::to_string(*port);
    return out + path;
}

Result<OriginUrl> parse_origin_url(std::string_view text)
{
    OriginUrl url;
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return make_error(fmt::format("relative URL without a base: `{}`", text));
    url.scheme = std::string(text.substr(0, separator));
    if (url.scheme != "http" && url.scheme != "https")
        return make_error(fmt::format("unsupported scheme in `{}`", text));
    auto rest = text.substr(separator + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    // With no slash, substr with npos takes the whole rest as the authority and the path stays
    // empty.
    url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

    std::string_view host = authority;
    auto colon = authority.rfind(':');
    // A ']' after the last colon means that colon lies inside an IPv6 literal. For example,
    // "[::1]:8443" yields port 8443 and host "[::1]", while "[::1]" has no port.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        auto port_text = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // is_digits rejects an empty port such as "host:" as well as signs and letters; the bound
        // rejects values such as 65536 that from_chars still reads.
        if (!is_digits(port_text) || error != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
            return make_error(fmt::format("invalid port number in `{}`", text));
        url.port = static_cast<std::uint16_t>(value);
        host = authority.substr(0, colon);
    }
    // Rejecting '@' refuses user information in the authority.
    if (host.empty() || host.find_first_of("@/?# ") != std::string_view::npos)
        return make_error(fmt::format("invalid host in `{}`", text));
    url.host = std::string(host);
    return url;
}

std::string package_description(std::string_view product_name, std::string_view cloud_host)
{
    return fmt::format("{}: desktopová aplikácia, okno nad živou cloudovou aplikáciou {}", product_name, cloud_host);
}

const DefaultIcon& default_window_icon()
{
    // Drawn on the first call only; function-local static initialisation is thread-safe, so
    // concurrent first calls draw it once.
    static const DefaultIcon icon = draw_default_icon();
    return icon;
}

Result<ShellContext> generate_context(const ShellConfig& cfg)
{
    ShellContext context;

    auto& app = context.config;
    app.product_name = cfg.product_name;
    app.version = cfg.version;
    app.identifier = cfg.bundle_id;
    // With "/" appended, the path is "/"; an origin that already carries a path, a bad port or
    // another scheme stops start-up here.
    ASSIGN_OR_RETURN(app.app_url, parse_origin_url(cfg.cloud_origin + "/"));
    // A Linux installation carries PNG icons only; the sidecar lies beside
    // the shell's own executable.
    app.bundle_icons = {"../icons/32x32.png", "../icons/128x128.png", "../icons/128x128@2x.png"};
    app.bundle_executables = {"resources/tovek-replica"};

    auto& package = context.package;
    package.name = cfg.product_name;
    // A version that is not semantic also fails the whole context.
    ASSIGN_OR_RETURN(package.version, parse_semantic_version(cfg.version));
    package.description = package_description(cfg.product_name, app.app_url.host);
    package.package_name = "tovek-shell";

    context.default_window_icon = default_window_icon();
    context.permissions = build_permission_set(cfg.cloud_origin);
    return context;
}

} // namespace tovek::shell
