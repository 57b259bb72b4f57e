// Any window URL and any request URL through the frame rules: no crash, a
// frame load of another origin is never sent (nor anything of another origin
// that comes without fetch metadata, nor a sub-frame's mailto: or tel:), a
// request of the window's own origin always is, the window and the gate
// agree on which URLs are of another origin, a form elsewhere is refused
// unsent, a held navigation gives back exactly its URL, and a file: URL is
// refused for every page and read back from the engine's word of refusing it.
//
// The first byte chooses the fetch destination (low three bits), whether the
// request is a redirect (bit 3), whether the gate is ready (bit 4), whether
// the navigation is a POST (bit 5) and whether the page is loading the
// requested URL in its top frame (bit 6); the rest is the window's URL, a
// line break and the requested URL.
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

bool is_frame(std::string_view dest) { return dest == "document" || dest == "iframe" || dest == "frame" || dest == "object"; }

bool is_system(std::string_view text)
{
    auto parsed = tovek::url::parse(text);
    return parsed.ok() && (parsed->scheme == "mailto" || parsed->scheme == "tel");
}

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
    const std::string_view method = (data[0] & 32) ? "POST" : "GET";
    const bool loading_it = data[0] & 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto split = rest.find('\n');
    std::string window_url(rest.substr(0, split));
    std::string url(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
    const std::string top_frame_url = loading_it ? url : window_url;
    const frames::GateRequest gated{url, dest, top_frame_url, redirect};
    const frames::NavigationRequest asked{url, method, redirect};

    // Any text as a held navigation: what decodes is what it names.
    if (auto target = frames::held_target(url))
        require(frames::held_target(frames::held_url(*target)) == target, "a decoded held navigation does not encode back");

    auto own = frames::window_origin(window_url);
    require(own == web_origin(window_url), "the window's origin is not its URL's web origin");
    if (!own) {
        // A window without an origin of its own: no frame rules at all.
        require(frames::navigation_step("", asked, gate_ready) == frames::NavigationStep::AskHandler, "rules without an origin");
        require(frames::response_step("", url) == frames::ResponseStep::Usual, "rules without an origin");
        return 0;
    }
    require(frames::window_origin(*own) == own, "the window's origin is not its own origin");

    auto web = web_origin(url);
    const bool same = web && *web == *own;
    const bool elsewhere = web && *web != *own;
    const bool system = is_system(url);
    const auto request = frames::request_step(own, gated);
    const auto navigation = frames::navigation_step(*own, asked, gate_ready);
    const auto response = frames::response_step(*own, url);

    // The gate: nothing of another origin that may be a frame's is sent,
    // whatever the engine's fetch metadata; the own origin's always is.
    if (elsewhere && (is_frame(dest) || dest.empty()))
        require(request != frames::RequestStep::Send, "a frame load of another origin is sent");
    if (system)
        require(request != frames::RequestStep::Send, "a mailto: or tel: request is sent");
    if (same || (web && !dest.empty() && !is_frame(dest)))
        require(request == frames::RequestStep::Send, "a request the gate does not rule on is stopped");
    if (request == frames::RequestStep::HoldTopFrame) {
        require(!redirect && ((dest == "document" && elsewhere) || url == top_frame_url), "something else than a top-frame navigation is held");
        check_held(*own, url);
    }
    if ((system || (elsewhere && dest.empty())) && url != top_frame_url)
        require(request == frames::RequestStep::Refuse, "a sub-frame's load elsewhere is held");
    const bool local = frames::scheme_of(url) == "file";
    if (local)
        require(request == frames::RequestStep::RefuseLocal, "a file: request is not refused");
    require(frames::request_step(std::nullopt, gated) == (local ? frames::RequestStep::RefuseLocal : frames::RequestStep::Send),
        "an unknown page's request is stopped, or its file: request is not");
    const auto engine = frames::ConsoleSource::Security;
    require(frames::refused_local_scheme(engine, std::string(frames::engine_local_refusal) + url)
            == (local ? std::optional<std::string>("file") : std::nullopt),
        "the engine's refusal of a URL is not read as local exactly for file:");
    for (auto page : {frames::ConsoleSource::JavaScript, frames::ConsoleSource::ConsoleApi})
        require(!frames::refused_local_scheme(page, std::string(frames::engine_local_refusal) + url), "a page's words are read as the engine's");
    if (!url.starts_with(frames::engine_local_refusal))
        require(!frames::refused_local_scheme(engine, url), "a text that is not the engine's refusal is read as one");
    if (auto parsed = tovek::url::parse(url); parsed.ok())
        require(frames::scheme_of(url) == parsed->scheme, "the gate reads another scheme than the URL parser");

    // The window: what it lets through to the gate, the gate stops, whatever
    // the fetch metadata, unless it is the top frame's to hold.
    if (navigation == frames::NavigationStep::LetThroughToGate) {
        require(gate_ready && !redirect && (elsewhere || system), "let through without a gate, or a redirect let through");
        for (std::string_view frame : {"document", "iframe", "frame", "object", ""}) {
            auto step = frames::request_step(own, {url, frame, window_url, false});
            require(step != frames::RequestStep::Send, "the gate sends what the window let through");
        }
    }
    if (elsewhere)
        require(navigation != frames::NavigationStep::AskHandler || !gate_ready, "a web URL of another origin goes to the handler");
    if (elsewhere && method != "GET")
        require(navigation == frames::NavigationStep::RefuseUnsent || navigation == frames::NavigationStep::RefuseRedirect,
            "a form elsewhere is not refused unsent");
    if (navigation == frames::NavigationStep::RefuseUnsent)
        require(elsewhere && method != "GET" && !redirect, "something else than a form elsewhere is refused unsent");
    if (navigation == frames::NavigationStep::RefuseRedirect)
        require(redirect && (elsewhere || system), "a redirect refused that is not one to another origin");

    // The window's last check of a frame's answer.
    if (elsewhere && !url.starts_with(std::string(frames::held_scheme) + ":"))
        require(response == frames::ResponseStep::RefuseOtherOrigin, "an answer of another origin is not refused");
    if (response == frames::ResponseStep::Usual)
        require(!elsewhere, "an answer of another origin passes");
    return 0;
}
