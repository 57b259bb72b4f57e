// Any window URL and any request URL through the frame rules: no crash, a
// frame load of another origin is never sent, a frame of the window's own
// origin always is, the window and the gate agree on which URLs are of
// another origin, and a held navigation gives back exactly its URL.
//
// The first byte chooses the fetch destination (low three bits), whether the
// request is a redirect (bit 3) and whether the gate is ready (bit 4); the
// rest is the window's URL, a line break and the requested URL.
#include "common/url.h"
#include "platform/frame_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace frames = tovek::platform::frames;

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "frame rules: %s\n", what);
        std::abort();
    }
}

bool is_frame(std::string_view dest) { return dest == "document" || dest == "iframe" || dest == "frame"; }

// The origin of an http(s) URL, worked out here from the URL parser alone.
std::optional<std::string> web_origin(std::string_view text)
{
    auto parsed = tovek::url::parse(text);
    if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::nullopt;
    return tovek::url::origin(*parsed);
}

void check_held(const std::string& own, const std::string& url)
{
    auto held = frames::held_url(url);
    require(held.starts_with(std::string(frames::held_scheme) + ":"), "a held URL without its scheme");
    for (char c : held.substr(frames::held_scheme.size() + 1)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '~' || c == '%';
        require(plain, "a held URL carries a character that is not escaped");
    }
    require(frames::held_target(held) == (url.empty() ? std::nullopt : std::optional<std::string>(url)),
        "a held navigation does not give back its URL");
    require(frames::response_step(own, held) == frames::ResponseStep::RefuseHeld, "the answer to a held navigation is not refused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static constexpr const char* destinations[] = {"document", "iframe", "frame", "empty", "image", "script", "", "object"};
    const std::string_view dest = destinations[data[0] & 7];
    const bool redirect = data[0] & 8;
    const bool gate_ready = data[0] & 16;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto split = rest.find('\n');
    std::string window_url(rest.substr(0, split));
    std::string url(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));

    // Any text as a held navigation: what decodes is what it names.
    if (auto target = frames::held_target(url))
        require(frames::held_target(frames::held_url(*target)) == target, "a decoded held navigation does not encode back");

    auto own = frames::window_origin(window_url);
    require(own == web_origin(window_url), "the window's origin is not its URL's web origin");
    if (!own) {
        // A window without an origin of its own: no frame rules at all.
        require(frames::navigation_step("", url, redirect, gate_ready) == frames::NavigationStep::AskHandler, "rules without an origin");
        require(frames::response_step("", url) == frames::ResponseStep::Usual, "rules without an origin");
        return 0;
    }
    require(frames::window_origin(*own) == own, "the window's origin is not its own origin");

    const auto origin = tovek::url::origin_of(url);
    const bool same = origin == *own;
    const auto request = frames::request_step(own, url, dest, redirect);
    const auto navigation = frames::navigation_step(*own, url, redirect, gate_ready);
    const auto response = frames::response_step(*own, url);

    // The gate: a frame of another origin is never sent; the own origin's is.
    if (is_frame(dest) && !same)
        require(request != frames::RequestStep::Send, "a frame load of another origin is sent");
    if (same || !is_frame(dest))
        require(request == frames::RequestStep::Send, "a request the gate does not rule on is stopped");
    if (request == frames::RequestStep::HoldTopFrame) {
        require(dest == "document" && !redirect, "something else than a top-frame navigation is held");
        check_held(*own, url);
    }
    require(frames::request_step(std::nullopt, url, dest, redirect) == frames::RequestStep::Send, "an unknown page's request is stopped");

    // The window: what it lets through to the gate, the gate stops.
    if (navigation == frames::NavigationStep::LetThroughToGate) {
        require(gate_ready && !redirect, "let through without a gate, or a redirect let through");
        for (std::string_view frame : {"document", "iframe", "frame"})
            require(frames::request_step(own, url, frame, false) != frames::RequestStep::Send, "the gate sends what the window let through");
    }
    auto web = web_origin(url);
    if (web && *web != *own)
        require(navigation != frames::NavigationStep::AskHandler || !gate_ready, "a web URL of another origin goes to the handler");
    if (navigation == frames::NavigationStep::RefuseRedirect)
        require(redirect && web && *web != *own, "a redirect refused that is not one to another origin");

    // The window's last check of a frame's answer.
    if (web && *web != *own && !url.starts_with(std::string(frames::held_scheme) + ":"))
        require(response == frames::ResponseStep::RefuseOtherOrigin, "an answer of another origin is not refused");
    if (response == frames::ResponseStep::Usual)
        require(!web || *web == *own, "an answer of another origin passes");
    return 0;
}
