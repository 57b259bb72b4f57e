#include "platform/frame_rules.h"

#include "common/url.h"

namespace tovek::platform::frames {
namespace {

bool is_web_url(const url::Url& parsed) { return parsed.scheme == "http" || parsed.scheme == "https"; }

// The origin of an http(s) URL; none for anything else or what does not parse.
std::optional<std::string> web_origin(std::string_view text)
{
    auto parsed = url::parse(text);
    if (!parsed.ok() || !is_web_url(*parsed))
        return std::nullopt;
    return url::origin(*parsed);
}

bool is_frame_navigation(std::string_view fetch_dest)
{
    return fetch_dest == "document" || fetch_dest == "iframe" || fetch_dest == "frame";
}

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
        || c == '~';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string held_prefix() { return std::string(held_scheme) + ":"; }

} // namespace

std::optional<std::string> window_origin(std::string_view url) { return web_origin(url); }

NavigationStep navigation_step(std::string_view own_origin, std::string_view url, bool redirect, bool gate_ready)
{
    if (own_origin.empty())
        return NavigationStep::AskHandler;
    auto parsed = url::parse(url);
    if (!parsed.ok() || !is_web_url(*parsed) || url::origin(*parsed) == own_origin)
        return NavigationStep::AskHandler;
    if (redirect)
        return NavigationStep::RefuseRedirect;
    return gate_ready ? NavigationStep::LetThroughToGate : NavigationStep::AskHandler;
}

RequestStep request_step(const std::optional<std::string>& own_origin, std::string_view url, std::string_view fetch_dest,
    bool redirect)
{
    if (!own_origin || own_origin->empty() || !is_frame_navigation(fetch_dest))
        return RequestStep::Send;
    if (url::origin_of(url) == *own_origin)
        return RequestStep::Send;
    if (fetch_dest == "document" && !redirect)
        return RequestStep::HoldTopFrame;
    return RequestStep::Refuse;
}

ResponseStep response_step(std::string_view own_origin, std::string_view url)
{
    if (own_origin.empty())
        return ResponseStep::Usual;
    if (url.substr(0, held_prefix().size()) == held_prefix())
        return ResponseStep::RefuseHeld;
    auto origin = web_origin(url);
    if (!origin || *origin == own_origin)
        return ResponseStep::Usual;
    return ResponseStep::RefuseOtherOrigin;
}

std::string held_url(std::string_view url)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string held = held_prefix();
    held.reserve(held.size() + url.size() * 3);
    for (char c : url) {
        if (is_unreserved(c)) {
            held += c;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        held += '%';
        held += digits[byte >> 4];
        held += digits[byte & 0xF];
    }
    return held;
}

std::optional<std::string> held_target(std::string_view held)
{
    auto prefix = held_prefix();
    if (held.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    held.remove_prefix(prefix.size());
    std::string target;
    target.reserve(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        char c = held[i];
        if (is_unreserved(c)) {
            target += c;
            continue;
        }
        if (c != '%' || i + 2 >= held.size() || hex_value(held[i + 1]) < 0 || hex_value(held[i + 2]) < 0)
            return std::nullopt;
        target += static_cast<char>(hex_value(held[i + 1]) * 16 + hex_value(held[i + 2]));
        i += 2;
    }
    if (target.empty())
        return std::nullopt;
    return target;
}

} // namespace tovek::platform::frames
