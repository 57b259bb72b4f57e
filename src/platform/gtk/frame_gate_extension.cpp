// The frame gate: a web-process extension that WebKit loads into every web
// process of the shell's windows. The window lets a navigation to another
// origin through because the engine does not say, when it asks, whether the
// navigation is the top frame's or a sub-frame's; here, just before the
// request would be sent, its fetch destination does. A top-frame request is
// rewritten to a held navigation that never reaches the network, whose answer
// the window refuses (so the page stays) and hands to its navigation handler;
// a sub-frame request is refused outright. Where the engine sends no fetch
// destination, the page's active URL tells the top frame's navigation from
// the rest. A request for a local scheme (file:) is refused whatever the
// page. A frame's navigation that the server redirects to a local URL never
// reaches a request signal: the engine refuses it, says so on the console,
// and would then have its web process ended; the gate hears the console
// message (the engine's own, never one a page wrote) and stops the navigation
// before that, whatever the frame's origin. The rules are frame_rules.h's.
//
// It runs inside WebKit's process on that process's main thread, where every
// callback below is called; nothing may unwind into WebKit, so each one
// catches everything and, when it fails, refuses the request.
#include "platform/frame_rules.h"

#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace frames = tovek::platform::frames;

// Page identifier to the origin of the window that shows the page; written
// from the shell's messages, read for each request (main thread only).
std::map<guint64, std::string>& page_origins()
{
    static std::map<guint64, std::string> origins;
    return origins;
}

void take_origins(GVariant* record)
{
    if (!record || !g_variant_is_of_type(record, G_VARIANT_TYPE("a{ts}")))
        return;
    std::map<guint64, std::string> origins;
    GVariantIter iter;
    g_variant_iter_init(&iter, record);
    guint64 page = 0;
    const char* origin = nullptr;
    while (g_variant_iter_next(&iter, "{t&s}", &page, &origin))
        origins[page] = origin;
    page_origins() = std::move(origins);
}

std::optional<std::string> origin_of_page(WebKitWebPage* page)
{
    auto found = page_origins().find(webkit_web_page_get_id(page));
    if (found == page_origins().end())
        return std::nullopt;
    return found->second;
}

void tell_window(WebKitWebPage* page, std::string_view name, GVariant* parameters)
{
    std::string text(name);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(text.c_str(), parameters), nullptr, nullptr, nullptr);
}

std::string text_of(const char* text) { return text ? text : ""; }

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ContextPtr = std::unique_ptr<JSCContext, GObjectUnref>;
using ValuePtr = std::unique_ptr<JSCValue, GObjectUnref>;

// The gate's own script world: what the page's scripts did to `window` (a
// stop() of its own, say) does not reach it.
WebKitScriptWorld* gate_world()
{
    static WebKitScriptWorld* world = webkit_script_world_new_with_name("tovek-frame-gate");
    return world;
}

// Runs `script` in the top frame of `page`, in the gate's world; its value as
// text (empty when it has none).
std::string run_in_top_frame(WebKitWebPage* page, const char* script)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The only way to the top frame in this version of the extension interface.
    WebKitFrame* top = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!top)
        return {};
    ContextPtr context(webkit_frame_get_js_context_for_script_world(top, gate_world()));
    if (!context)
        return {};
    ValuePtr value(jsc_context_evaluate(context.get(), script, -1));
    bool thrown = jsc_context_get_exception(context.get()) != nullptr;
    jsc_context_clear_exception(context.get());
    if (!value || thrown || !jsc_value_is_string(value.get()))
        return {};
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), &g_free);
    return text_of(text.get());
}

std::string top_frame_uri(WebKitWebPage* page)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* top = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return top ? text_of(webkit_frame_get_uri(top)) : "";
}

// Stops every sub-frame's load, at any depth, that the gate's world may
// reach: a frame of the page's own origin, and whatever such a frame holds.
constexpr const char* stop_sub_frames = R"JS(
(function stopIn(parent) {
    for (let i = 0; i < parent.frames.length; ++i) {
        const frame = parent.frames[i];
        try { stopIn(frame); } catch (e) {}
        try { frame.stop(); } catch (e) {}
    }
})(window); ""
)JS";

template<typename T>
using DomPtr = std::unique_ptr<T, GObjectUnref>;

// Deeper than the engine nests frames.
constexpr unsigned max_frame_depth = 64;

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The document shown in a frame element (iframe, frame or object); null for
// any other node.
WebKitDOMDocument* frame_document(WebKitDOMNode* owner)
{
    if (WEBKIT_DOM_IS_HTML_IFRAME_ELEMENT(owner))
        return webkit_dom_html_iframe_element_get_content_document(WEBKIT_DOM_HTML_IFRAME_ELEMENT(owner));
    if (WEBKIT_DOM_IS_HTML_FRAME_ELEMENT(owner))
        return webkit_dom_html_frame_element_get_content_document(WEBKIT_DOM_HTML_FRAME_ELEMENT(owner));
    if (WEBKIT_DOM_IS_HTML_OBJECT_ELEMENT(owner))
        return webkit_dom_html_object_element_get_content_document(WEBKIT_DOM_HTML_OBJECT_ELEMENT(owner));
    return nullptr;
}

// Stops the load of every frame below `document`, deepest first. A frame
// whose document has an origin of its own (a sandboxed frame's is opaque)
// refuses the page's scripts and the gate's world alike; the engine's
// document interface reaches it all the same.
void stop_frames_below(WebKitDOMDocument* document, unsigned depth)
{
    if (!document || depth > max_frame_depth)
        return;
    GError* error = nullptr;
    DomPtr<WebKitDOMNodeList> owners(webkit_dom_document_query_selector_all(document, "iframe, frame, object", &error));
    g_clear_error(&error);
    if (!owners)
        return;
    gulong count = webkit_dom_node_list_get_length(owners.get());
    for (gulong i = 0; i < count; ++i) {
        WebKitDOMDocument* inner = frame_document(webkit_dom_node_list_item(owners.get(), i));
        if (!inner)
            continue;
        stop_frames_below(inner, depth + 1);
        DomPtr<WebKitDOMDOMWindow> window(webkit_dom_document_get_default_view(inner));
        if (window)
            webkit_dom_dom_window_stop(window.get());
    }
}

void stop_sub_frames_of(WebKitWebPage* page)
{
    run_in_top_frame(page, stop_sub_frames);
    stop_frames_below(webkit_web_page_get_dom_document(page), 0);
}
G_GNUC_END_IGNORE_DEPRECATIONS

frames::ConsoleSource source_of(WebKitConsoleMessage* message)
{
    switch (webkit_console_message_get_source(message)) {
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_JAVASCRIPT: return frames::ConsoleSource::JavaScript;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_NETWORK: return frames::ConsoleSource::Network;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API: return frames::ConsoleSource::ConsoleApi;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_SECURITY: return frames::ConsoleSource::Security;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_OTHER: return frames::ConsoleSource::Other;
    }
    return frames::ConsoleSource::Other;
}

// The engine refused a local URL that a frame was redirected to (or that the
// page named): the frame's navigation is stopped before the engine reports it.
void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer)
{
    try {
        auto scheme = frames::refused_local_scheme(source_of(message), text_of(webkit_console_message_get_text(message)));
        if (!scheme)
            return;
        auto step = frames::local_refusal_step(top_frame_uri(page), run_in_top_frame(page, "String(location.href)"));
        if (step == frames::LocalRefusalStep::StopTopFrame)
            run_in_top_frame(page, "window.stop(); \"\"");
        else
            stop_sub_frames_of(page);
        tell_window(page, frames::local_refused_message, g_variant_new_string(scheme->c_str()));
    } catch (...) {
    }
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response, gpointer)
{
    try {
        std::string url = text_of(webkit_uri_request_get_uri(request));
        auto* headers = webkit_uri_request_get_http_headers(request);
        std::string fetch_dest = text_of(headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr);
        // The page's active URL is the top frame's, or the one it has begun
        // to load: a request for it is that frame's own navigation.
        std::string top_frame_url = text_of(webkit_web_page_get_uri(page));
        frames::GateRequest gated{url, fetch_dest, top_frame_url, redirected_response != nullptr};
        switch (frames::request_step(origin_of_page(page), gated)) {
        case frames::RequestStep::Send:
            return FALSE;
        case frames::RequestStep::HoldTopFrame:
            webkit_uri_request_set_uri(request, frames::held_url(url).c_str());
            return FALSE;
        case frames::RequestStep::RefuseLocal:
            tell_window(page, frames::local_refused_message, g_variant_new_string(frames::scheme_of(url).c_str()));
            return TRUE;
        case frames::RequestStep::Refuse:
            if (fetch_dest != "document")
                tell_window(page, frames::frame_dropped_message, g_variant_new_string(url.c_str()));
            return TRUE;
        }
    } catch (...) {
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    try {
        g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
        g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
        tell_window(page, frames::gate_ready_message, nullptr);
    } catch (...) {
    }
}

gboolean on_user_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer)
{
    try {
        if (frames::origins_message != webkit_user_message_get_name(message))
            return FALSE;
        take_origins(webkit_user_message_get_parameters(message));
    } catch (...) {
    }
    return TRUE;
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, GVariant* data)
{
    try {
        take_origins(data);
        g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
        g_signal_connect(extension, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    } catch (...) {
    }
}
