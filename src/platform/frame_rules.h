#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which loads of a window's page may leave the shell, frame by frame.
//
// A window may have an origin of its own (the shell's windows do). Frames
// of that origin load as the window's navigation handler allows. A top-frame
// navigation to another origin is never sent from the window: it is held and
// handed to the navigation handler, which may give it to the system. A
// sub-frame of another origin is dropped without a word to the handler.
//
// The engine asks the window about a navigation before it says which frame
// it is for, so the work is split: the window lets a navigation to another
// origin through to the web process, where the frame gate (a web-process
// extension) sees the request's fetch destination just before it would be
// sent. The gate turns a top-frame request into a held navigation, which never
// reaches the network and whose answer the window refuses; it drops a
// sub-frame request. Pure functions; every side sits in the GTK backend.
namespace tovek::platform::frames {

// The scheme of a held top-frame navigation: the gate rewrites the request to
// it, and the window answers it locally and refuses the answer, so the page
// stays.
inline constexpr std::string_view held_scheme = "tovek-held";

// Messages between the window and the gate.
// To the window, once per page the gate serves.
inline constexpr std::string_view gate_ready_message = "tovek-frame-gate-ready";
// To the window, for a sub-frame request the gate dropped; the URL is the parameter.
inline constexpr std::string_view frame_dropped_message = "tovek-frame-dropped";
// To the gate: the page identifiers and origins of every window (a{ts}). The
// same record is the gate's initialization data.
inline constexpr std::string_view origins_message = "tovek-frame-origins";

// The window's own origin as compared with requests: the origin of an
// http(s) URL or origin, none otherwise (then no frame rules apply).
std::optional<std::string> window_origin(std::string_view url);

// What the window does with a navigation request.
enum class NavigationStep {
    // Its own origin, or not an http(s) URL: the handler answers now.
    AskHandler,
    // Another origin: the gate tells a top-frame request from a sub-frame's.
    LetThroughToGate,
    // A redirect to another origin: refused now; when it was the top frame's,
    // its provisional load fails with this URL and the handler hears of it.
    RefuseRedirect,
};
// `gate_ready`: the gate announced itself for the window's page. Without it
// a navigation elsewhere is refused and handed to the handler as before.
NavigationStep navigation_step(std::string_view own_origin, std::string_view url, bool redirect, bool gate_ready);

// What the gate does with a request just before it is sent.
enum class RequestStep {
    Send,
    // A top-frame navigation to another origin: rewrite it to held_url().
    HoldTopFrame,
    // A sub-frame navigation to another origin, or a top-frame redirect there: refuse it.
    Refuse,
};
// `fetch_dest`: the request's Sec-Fetch-Dest ("document", "iframe", ...);
// `own_origin`: none when the gate does not know the page (it then sends).
RequestStep request_step(const std::optional<std::string>& own_origin, std::string_view url, std::string_view fetch_dest,
    bool redirect);

// What the window does with a frame's response.
enum class ResponseStep {
    // Not a frame rule's business (its own origin).
    Usual,
    // The answer to a held navigation: refuse it; for the top frame the
    // handler hears of the navigation (held_target).
    RefuseHeld,
    // A frame of another origin that the gate did not stop: refuse it (the
    // top frame's navigation goes to the handler).
    RefuseOtherOrigin,
};
ResponseStep response_step(std::string_view own_origin, std::string_view url);

// The held form of a top-frame navigation to `url`, and back; none when
// `held` is not a held navigation or does not decode whole.
std::string held_url(std::string_view url);
std::optional<std::string> held_target(std::string_view held);

} // namespace tovek::platform::frames
