// The frame gate: a web-process extension that WebKit loads into every web
// process of the shell's windows. The window lets a navigation to another
// origin through because the engine does not say, when it asks, whether the
// navigation is the top frame's or a sub-frame's; here, just before the
// request would be sent, its fetch destination does. A top-frame request is
// rewritten to a held navigation that never reaches the network, whose answer
// the window refuses (so the page stays) and hands to its navigation handler;
// a sub-frame request is refused outright. Where the engine sends no fetch
// destination, the page's active URL tells the top frame's navigation from
// the rest. The rules are frame_rules.h's.
//
// It runs inside WebKit's process on that process's main thread, where every
// callback below is called; nothing may unwind into WebKit, so each one
// catches everything and, when it fails, refuses the request.
#include "platform/frame_rules.h"

#include <webkit2/webkit-web-extension.h>

#include <map>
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
