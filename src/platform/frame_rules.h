#pragma once

// This header and its source stay in the platform folder, beside no module of
// the shell's, because the frame gate (a web-process extension that links
// nothing of the shell's) compiles them too: they may use only the standard
// library and common/url.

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
// the top frame's own navigation ever reaches the system's handler.
//
// No page of the shell's reads this computer's files: the cloud's and the
// sidecar's pages are http(s), and the window's own notice is a document
// handed to the engine whole. So the gate refuses every request for a local
// scheme that reaches it, of any page, and stops any frame's navigation that
// a server redirects to one (see local_refusal_step). Pure functions; every
// side sits in the GTK backend.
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
// To the window, for a request of a local scheme the gate refused; the
// scheme (never the URL) is the parameter.
inline constexpr std::string_view local_refused_message = "tovek-local-refused";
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
    // A scheme the engine reads from this computer (file:), for any page,
    // known or not, and any frame or resource: refuse it.
    RefuseLocal,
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
// `own_origin`: none when the gate does not know the page (it then sends
// all but local schemes).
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

// The scheme of `url` in lower case, as the engine reads it (up to the first
// colon, when what comes before it is a scheme); empty when it has none.
std::string scheme_of(std::string_view url);

// A frame's navigation that the server redirects to a local URL is refused
// inside the web process, which then reports the failure with that URL; the
// engine takes a local URL from a web process it never gave one as a sign of
// a compromised process and ends it. That happens before any request or
// policy signal fires, so a hostile server could use up the window's reloads
// with three redirects. The web process's only word before it is a console
// message: the gate reads it and stops the navigation first, which then fails
// with the URL it was sent to, and the web process lives on.
//
// The engine's console text for a local URL it refused to load (a redirect,
// but also an image or frame of a page that names a file), followed by the URL.
inline constexpr std::string_view engine_local_refusal = "Not allowed to load local resource: ";
// Who wrote a console message, as the engine says. A page writes the engine's
// words as easily as the engine does, through the console or by throwing
// them; only what the page cannot write is the engine's.
enum class ConsoleSource { JavaScript, Network, ConsoleApi, Security, Other };
// The scheme of the URL the engine says, in `console_text`, that it refused
// as local; none for any other text, and for any text of the page's.
std::optional<std::string> refused_local_scheme(ConsoleSource source, std::string_view console_text);

// Which navigation the gate stops when the engine refused a local URL.
enum class LocalRefusalStep {
    // The top frame is loading another page: that load was the redirected one
    // (stopping the top frame stops its sub-frames too).
    StopTopFrame,
    // The top frame's page stays: one of its sub-frames was redirected, or
    // the page named a local URL itself (an image, say). The page's own
    // document keeps loading; a sub-frame still loading then is stopped too.
    StopSubFrames,
};
// `top_frame_loading`: the URL the top frame is loading or shows (the
// engine's frame URL); `top_frame_document`: the URL of the document it shows.
LocalRefusalStep local_refusal_step(std::string_view top_frame_loading, std::string_view top_frame_document);

// The held form of a top-frame navigation to `url`, and back; none when
// `held` is not a held navigation or does not decode whole.
std::string held_url(std::string_view url);
std::optional<std::string> held_target(std::string_view held);

} // namespace tovek::platform::frames
