#include "platform/gtk/gtk_invoke.h"

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/main_thread.h"
#include "common/boundary.h"
#include "common/utf8.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tovek::gtk::invoke {
namespace {

const char* const k_dropped = "the shell dropped the call without an answer";

// The whole text of a string value, NUL characters included.
std::optional<std::string> whole_string(JSCValue* value)
{
    if (!value || !jsc_value_is_string(value))
        return std::nullopt;
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), g_bytes_unref);
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return data ? std::string(data, size) : std::string();
}

// A large string value, held in the buffer the engine writes it into. That
// buffer ends at the first NUL and cannot say how long the string was, so it
// is taken only when it is provably the whole string: ASCII throughout (one
// byte per UTF-16 unit) and as long as the `units` the relay counted. Any
// other string is read whole into a copy.
std::optional<platform::PayloadText> large_text(JSCValue* value, double units)
{
    if (!value || !jsc_value_is_string(value))
        return std::nullopt;
    if (units > 0) {
        std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
        if (text) {
            std::size_t size = std::strlen(text.get());
            if (static_cast<double>(size) == units && is_ascii(std::string_view(text.get(), size))) {
                auto* data = text.release();
                return platform::PayloadText(data, size, g_free, data);
            }
        }
    }
    auto whole = whole_string(value);
    if (!whole)
        return std::nullopt;
    return platform::PayloadText(std::move(*whole));
}

std::optional<std::string> string_property(JSCValue* object, const char* name)
{
    auto value = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(object, name));
    return whole_string(value.get());
}

std::string too_large(std::size_t max_bytes) { return fmt::format("the arguments are larger than {} bytes", max_bytes); }

// The call's arguments as the relay sent them: the JSON text, and the large
// strings beside it as key, value, key, value. The relay also counts the
// UTF-16 units of all of them, which no UTF-8 text undercuts, so an
// oversized call is refused before anything is copied.
Result<platform::RawPayload> read_payload(JSCValue* message, std::size_t max_bytes)
{
    auto units = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "units"));
    if (!units || !jsc_value_is_number(units.get()))
        return make_error("the call carries no size");
    double declared = jsc_value_to_double(units.get());
    if (!(declared >= 0) || declared > static_cast<double>(max_bytes))
        return make_error(too_large(max_bytes));

    platform::RawPayload raw;
    auto json = string_property(message, "args");
    if (!json)
        return make_error("the arguments are not JSON text");
    raw.json = std::move(*json);
    std::size_t total = raw.json.size();

    auto strings = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "strings"));
    if (!strings || !jsc_value_is_array(strings.get()))
        return make_error("the large arguments are not a list");
    // Each large value's length in UTF-16 units, in the same order; a
    // length that is missing or not a number only costs the fast reading.
    auto lengths = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "lengths"));
    bool has_lengths = lengths && jsc_value_is_array(lengths.get());
    for (unsigned index = 0;; index += 2) {
        auto key = GObjectPtr<JSCValue>::take(jsc_value_object_get_property_at_index(strings.get(), index));
        if (!key || jsc_value_is_undefined(key.get()))
            break;
        auto value = GObjectPtr<JSCValue>::take(jsc_value_object_get_property_at_index(strings.get(), index + 1));
        double units = 0;
        if (has_lengths) {
            auto length = GObjectPtr<JSCValue>::take(jsc_value_object_get_property_at_index(lengths.get(), index / 2));
            if (length && jsc_value_is_number(length.get()))
                units = jsc_value_to_double(length.get());
        }
        auto key_text = whole_string(key.get());
        auto value_text = key_text ? large_text(value.get(), units) : std::nullopt;
        if (!key_text || !value_text)
            return make_error(fmt::format("large argument {} is not a string", index / 2));
        total += key_text->size() + value_text->size();
        if (total > max_bytes)
            return make_error(too_large(max_bytes));
        raw.strings.emplace_back(std::move(*key_text), std::move(*value_text));
    }
    return raw;
}

// A small call as the relay sends it, one text: the name, a line break, the
// page's address (which never holds a line break), a line break and the
// arguments' JSON text. Read whole once; the parts are views into it.
class SmallCall {
public:
    static std::shared_ptr<SmallCall> read(JSCValue* message)
    {
        auto call = std::shared_ptr<SmallCall>(new SmallCall(jsc_value_to_string_as_bytes(message)));
        if (!call->m_bytes)
            return nullptr;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(call->m_bytes.get(), &size));
        std::string_view text(data ? data : "", data ? size : 0);
        auto first = text.find('\n');
        auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
        if (second == std::string_view::npos)
            return nullptr;
        call->m_name = text.substr(0, first);
        call->m_page_url = text.substr(first + 1, second - first - 1);
        call->m_json = text.substr(second + 1);
        return call;
    }

    std::string_view name() const { return m_name; }
    std::string_view page_url() const { return m_page_url; }

    Result<platform::RawPayload> payload(std::size_t max_bytes) const
    {
        if (m_json.size() > max_bytes)
            return make_error(too_large(max_bytes));
        platform::RawPayload raw;
        raw.json = std::string(m_json);
        return raw;
    }

private:
    explicit SmallCall(GBytes* bytes)
        : m_bytes(bytes, g_bytes_unref)
    {
    }

    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> m_bytes;
    std::string_view m_name, m_page_url, m_json;
};

// Answers one page call on the event-loop thread, whatever thread settles it.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(ScriptReplyPtr::ref(reply))
        , m_context(GObjectPtr<JSCContext>::ref(context))
    {
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // A call that the shell let go without an answer is rejected, or the
    // page's promise would never settle. The last holder may be a command
    // task: the WebKit objects are still answered and let go on the event loop.
    ~PendingReply()
    {
        auto finish = [reply = std::move(m_reply), context = std::move(m_context), answered = m_answered]() mutable {
            if (!answered && reply)
                webkit_script_message_reply_return_error_message(reply.get(), k_dropped);
            reply.reset();
            context.reset();
        };
        if (MainThread::is_current())
            finish();
        else
            MainThread::post(std::move(finish));
    }

    // The answer travels as its JSON text and is parsed in the page: a JSC
    // object handed to WebKit would lose the key order the shell wrote.
    void resolve(const std::string& json_text) { answer('1', json_text); }

    // A rejection travels as a value too: WebKit's error message is a C
    // string and would end at the first NUL of a text that quotes the name.
    void reject(const std::string& text) { answer('0', text); }

private:
    // The relay reads the first character: "1" resolves with the JSON text
    // that follows, "0" rejects with the text that follows.
    void answer(char kind, const std::string& text)
    {
        if (std::exchange(m_answered, true))
            return;
        // One copy into the buffer that the engine's string is made from.
        auto* buffer = static_cast<char*>(g_malloc(text.size() + 1));
        buffer[0] = kind;
        std::memcpy(buffer + 1, text.data(), text.size());
        std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(g_bytes_new_take(buffer, text.size() + 1), g_bytes_unref);
        auto js = GObjectPtr<JSCValue>::take(jsc_value_new_string_from_bytes(m_context.get(), bytes.get()));
        webkit_script_message_reply_return_value(m_reply.get(), js.get());
    }

    ScriptReplyPtr m_reply;
    GObjectPtr<JSCContext> m_context;
    bool m_answered = false; // event-loop thread only
};

// Answers on the event loop; the reply object is only touched there. An
// answer given on the event loop (a call answered in place) goes at once.
void on_event_loop(const std::shared_ptr<PendingReply>& reply, bool resolve, std::string text)
{
    if (MainThread::is_current()) {
        resolve ? reply->resolve(text) : reply->reject(text);
        return;
    }
    MainThread::post([reply, resolve, text = std::move(text)] { resolve ? reply->resolve(text) : reply->reject(text); });
}

} // namespace

extern const char* const invoke_relay_js;
extern const char* const invoke_page_js;

const std::string& relay_script()
{
    static const std::string script = invoke_relay_js;
    return script;
}

const std::string& page_script()
{
    static const std::string script = invoke_page_js;
    return script;
}

void register_handler(WebKitUserContentManager* manager)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_handler_name, k_world_name);
}

void handle_message(const Context& context, std::shared_ptr<GtkShellWindow> window, JSCValue* message, WebKitScriptMessageReply* reply)
{
    // Every call is answered: a reply that is let go unanswered rejects.
    guard_boundary("a page call", [&] {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        auto* app = context.app;
        const auto* callbacks = context.callbacks;
        if (!app || !callbacks || !callbacks->on_page_call) {
            pending->reject("the shell cannot take calls now");
            return;
        }

        platform::PageCall call;
        call.window = std::move(window);
        if (jsc_value_is_string(message)) {
            auto text = SmallCall::read(message);
            if (!text) {
                pending->reject("the call is not readable");
                return;
            }
            call.name = std::string(text->name());
            call.page_url = std::string(text->page_url());
            call.read_payload = [text = std::move(text)](std::size_t max_bytes) { return text->payload(max_bytes); };
        } else if (jsc_value_is_object(message)) {
            call.name = string_property(message, "cmd").value_or("");
            call.page_url = string_property(message, "url").value_or("");
            call.read_payload = [message = GObjectPtr<JSCValue>::ref(message)](std::size_t max_bytes) {
                return read_payload(message.get(), max_bytes);
            };
        } else {
            pending->reject("the call is not readable");
            return;
        }
        call.responder = platform::Responder(
            [pending](std::string json) { on_event_loop(pending, true, std::move(json)); },
            [pending](std::string text) { on_event_loop(pending, false, std::move(text)); });
        guard_page_call(
            "a page call", [&] { callbacks->on_page_call(*app, std::move(call)); },
            [&](std::string text) { pending->reject(text); });
    });
}

} // namespace tovek::gtk::invoke
