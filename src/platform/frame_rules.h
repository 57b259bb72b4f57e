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
// sub-frame request. Where the engine sends no fetch destination (plain http
// origins elsewhere) the gate knows the top frame's navigation by the page's
// active URL, and drops every other request of that origin, since a frame's
// cannot be told from the rest. mailto: and tel: take the same road, so only
// the top frame's own navigation ever reaches the system's handler. Pure
// functions; every side sits in the GTK backend.
namespace tovek::platform::frames {

// The scheme of a held top-frame navigation: the gate rewrites the request to
// it, and the window answers it locally and refuses the answer, so the page
// stays.
inline constexpr std::string_view held_scheme = "tovek-held";

// Messages between the window and the gate.
// To the window, once per page the gate serves.
inline constexpr std::string_view gate_ready_message = "tovek-frame-gate-ready";
// To the window, for a request the gate dropped; the URL is the parameter.
inline constexpr std::string_view frame_dropped_message = "tovek-frame-dropped";
// To the gate: the page identifiers and origins of every window (a{ts}). The
// same record is the gate's initialization data.
inline constexpr std::string_view origins_message = "tovek-frame-origins";

// The window's own origin as compared with requests: the origin of an
// http(s) URL or origin, none otherwise (then no frame rules apply).
std::optional<std::string> window_origin(std::string_view url);

// What the window does with a navigation request.
enum class NavigationStep {
    // Its own origin, or a URL the gate does not rule on: the handler answers now.
    AskHandler,
    // Another origin, or a mailto: or tel: URL: the gate tells a top-frame
    // request from a sub-frame's.
    LetThroughToGate,
    // A redirect to another origin: refused now; when it was the top frame's,
    // its provisional load fails with this URL and the handler hears of it.
    RefuseRedirect,
    // A form sent to another origin (any method but GET): refused now, and
    // the handler does not hear of it. Its body cannot go to the browser, and
    // a bare GET of its address is not what the user sent.
    RefuseUnsent,
};
// A navigation as the window's engine asks about it.
struct NavigationRequest {
    std::string_view url;
    // The HTTP method; empty when the engine names none (mailto: and the like).
    std::string_view method;
    bool redirect = false;
};
// `gate_ready`: the gate announced itself for the window's page. Without it
// a navigation elsewhere is refused and handed to the handler as before.
NavigationStep navigation_step(std::string_view own_origin, const NavigationRequest& navigation, bool gate_ready);

// What the gate does with a request just before it is sent.
enum class RequestStep {
    Send,
    // A top-frame navigation to another origin, or to mailto: or tel:: rewrite
    // it to held_url().
    HoldTopFrame,
    // Anything else of another origin that may be a frame's, a sub-frame's
    // mailto: or tel:, or a top-frame redirect elsewhere: refuse it.
    Refuse,
};
// A request as the gate sees it.
struct GateRequest {
    std::string_view url;
    // Its Sec-Fetch-Dest ("document", "iframe", ...). The engine sends none to
    // an origin that is not potentially trustworthy (plain http that is not
    // loopback), so an empty one says nothing about the request.
    std::string_view fetch_dest;
    // The page's active URL: the top frame's, or the one it is loading now.
    // A request for it is the top frame's own navigation.
    std::string_view top_frame_url;
    bool redirect = false;
};
// `own_origin`: none when the gate does not know the page (it then sends).
RequestStep request_step(const std::optional<std::string>& own_origin, const GateRequest& request);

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
