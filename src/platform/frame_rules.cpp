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

// Destinations that load a document into a frame of the page.
bool is_frame_navigation(std::string_view fetch_dest)
{
    return fetch_dest == "document" || fetch_dest == "iframe" || fetch_dest == "frame" || fetch_dest == "object"
        || fetch_dest == "embed";
}

// Schemes whose URLs the engine reads from this computer's disk. (Its
// resource: URLs come from its own libraries and take the usual road.)
bool is_local_scheme(std::string_view scheme) { return scheme == "file"; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Schemes the window hands to the system's handler rather than load.
bool is_system_scheme(std::string_view scheme) { return scheme == "mailto" || scheme == "tel"; }

// Only the top frame's own navigation is held; the rest is refused.
RequestStep hold_top_frame_only(const GateRequest& request)
{
    bool top_frame = !request.redirect && !request.url.empty() && request.url == request.top_frame_url;
    return top_frame ? RequestStep::HoldTopFrame : RequestStep::Refuse;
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

NavigationStep navigation_step(std::string_view own_origin, const NavigationRequest& navigation, bool gate_ready)
{
    if (own_origin.empty())
        return NavigationStep::AskHandler;
    auto parsed = url::parse(navigation.url);
    if (!parsed.ok())
        return NavigationStep::AskHandler;
    bool system = is_system_scheme(parsed->scheme);
    if (!system && (!is_web_url(*parsed) || url::origin(*parsed) == own_origin))
        return NavigationStep::AskHandler;
    if (navigation.redirect)
        return NavigationStep::RefuseRedirect;
    if (!system && !navigation.method.empty() && navigation.method != "GET")
        return NavigationStep::RefuseUnsent;
    return gate_ready ? NavigationStep::LetThroughToGate : NavigationStep::AskHandler;
}

RequestStep request_step(const std::optional<std::string>& own_origin, const GateRequest& request)
{
    if (is_local_scheme(scheme_of(request.url)))
        return RequestStep::RefuseLocal;
    if (!own_origin || own_origin->empty())
        return RequestStep::Send;
    auto parsed = url::parse(request.url);
    if (!parsed.ok()) {
        // What the shell cannot read is never one of its own origins.
        return request.fetch_dest.empty() || is_frame_navigation(request.fetch_dest) ? RequestStep::Refuse : RequestStep::Send;
    }
    if (is_system_scheme(parsed->scheme))
        return hold_top_frame_only(request);
    if (!is_web_url(*parsed) || url::origin(*parsed) == *own_origin)
        return RequestStep::Send;
    if (request.fetch_dest.empty())
        return hold_top_frame_only(request);
    if (!is_frame_navigation(request.fetch_dest))
        return RequestStep::Send;
    if (request.fetch_dest == "document" && !request.redirect)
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

std::string scheme_of(std::string_view url)
{
    // As a URL parser reads it: leading C0 controls and spaces go, and tabs
    // and line breaks anywhere.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
        url.remove_prefix(1);
    std::string scheme;
    for (char c : url) {
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == ':')
            return scheme;
        bool allowed = is_ascii_alpha(c) || (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!allowed)
            return {};
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return {};
}

std::optional<std::string> refused_local_scheme(ConsoleSource source, std::string_view console_text)
{
    // The engine reports a refused load on the security channel; a page's
    // words come as script (a thrown value, an error) or through the console.
    if (source != ConsoleSource::Security)
        return std::nullopt;
    if (console_text.substr(0, engine_local_refusal.size()) != engine_local_refusal)
        return std::nullopt;
    auto scheme = scheme_of(console_text.substr(engine_local_refusal.size()));
    if (!is_local_scheme(scheme))
        return std::nullopt;
    return scheme;
}

LocalRefusalStep local_refusal_step(std::string_view top_frame_loading, std::string_view top_frame_document)
{
    return top_frame_loading != top_frame_document ? LocalRefusalStep::StopTopFrame : LocalRefusalStep::StopSubFrames;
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
