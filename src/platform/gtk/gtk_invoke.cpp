#include "platform/gtk/gtk_invoke.h"

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/main_thread.h"
#include "platform/invoke.h"

#include <atomic>
#include <utility>

namespace tovek::gtk::invoke {
namespace {

std::atomic<platform::App*> g_app{nullptr};
std::atomic<const platform::ToolkitCallbacks*> g_callbacks{nullptr};

const char* const k_dropped = "the shell dropped the call without an answer";

std::string string_property(JSCValue* object, const char* name)
{
    auto value = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return {};
    return GCharPtr::take(jsc_value_to_string(value.get())).str();
}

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

    // The answer travels as its JSON text and is parsed in the relay: a JSC
    // object handed to WebKit would lose the key order the shell wrote.
    void resolve(const std::string& json_text)
    {
        if (std::exchange(m_answered, true))
            return;
        auto value = GObjectPtr<JSCValue>::take(jsc_value_new_string_from_bytes(m_context.get(),
            std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(g_bytes_new(json_text.data(), json_text.size()), g_bytes_unref).get()));
        webkit_script_message_reply_return_value(m_reply.get(), value.get());
    }

    void reject(const std::string& text)
    {
        if (std::exchange(m_answered, true))
            return;
        webkit_script_message_reply_return_error_message(m_reply.get(), text.c_str());
    }

private:
    ScriptReplyPtr m_reply;
    GObjectPtr<JSCContext> m_context;
    bool m_answered = false; // event-loop thread only
};

// Hands `action` to the event loop; the reply object is only touched there.
void on_event_loop(std::shared_ptr<PendingReply> reply, std::function<void(PendingReply&)> action)
{
    if (MainThread::is_current()) {
        action(*reply);
        return;
    }
    MainThread::post([reply = std::move(reply), action = std::move(action)] { action(*reply); });
}

} // namespace

const std::string& relay_script()
{
    // Runs in the isolated world of the top frame. It takes calls only from
    // its own window (never from a frame, whose messages carry the frame as
    // their source), forwards them with this frame's address and hands the
    // answers back to the page. Its listeners and the page script's run before
    // any of the page's own and keep the shell's traffic to themselves.
    static const std::string script = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tovekInvoke;
  if (!handler) return;
  // Large string arguments arrive before their call as three synchronous
  // events on this window (call id, key, value): a string passes between
  // worlds as the same value, where a posted message would copy it twice.
  var large = new Map();
  var handover = [];
  window.addEventListener('__tovekLargeArgument', function (event) {
    event.stopImmediatePropagation();
    if (typeof event.detail === 'number') handover = [];
    handover.push(event.detail);
    if (handover.length < 3) return;
    var id = handover[0], key = handover[1], value = handover[2];
    handover = [];
    if (typeof id !== 'number' || typeof key !== 'string' || typeof value !== 'string') return;
    var entry = large.get(id) || {};
    entry[key] = value;
    large.set(id, entry);
  }, true);
  // Answers go back as three synchronous events on this window (call id,
  // success, text); the page parses the text itself, so nothing is copied on
  // the way and no task is queued.
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  function answer(id, ok, text) {
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: id }));
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: ok }));
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: String(text) }));
  }
  window.addEventListener('message', function (event) {
    var call = event.data;
    if (event.source !== window || !call || typeof call.__tovekCall !== 'number') return;
    event.stopImmediatePropagation();
    var id = call.__tovekCall;
    var payload = call.payload;
    var extra = large.get(id);
    if (extra) {
      large.delete(id);
      if (payload && typeof payload === 'object') {
        for (var key in extra) payload[key] = extra[key];
      }
    }
    var sent;
    try {
      sent = handler.postMessage({ cmd: String(call.cmd), url: location.href, payload: payload });
    } catch (error) {
      answer(id, false, String(error && error.message || error));
      return;
    }
    sent.then(function (text) {
      answer(id, true, text);
    }, function (error) {
      answer(id, false, error && error.message !== undefined ? error.message : String(error));
    });
  }, true);
})();)JS";
    return script;
}

const std::string& page_script()
{
    static const std::string script = R"JS((function () {
  if (Object.prototype.hasOwnProperty.call(window, '__TOVEK_INVOKE__')) return;
  var pending = new Map();
  var next = 1;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var parse = JSON.parse;
  var reply = [];
  window.addEventListener('__tovekReply', function (event) {
    event.stopImmediatePropagation();
    if (typeof event.detail === 'number') reply = [];
    reply.push(event.detail);
    if (reply.length < 3) return;
    var id = reply[0], ok = reply[1], text = reply[2];
    reply = [];
    var entry = pending.get(id);
    if (!entry || typeof text !== 'string') return;
    pending.delete(id);
    if (!ok) {
      entry.reject(text);
      return;
    }
    var value;
    try {
      value = parse(text);
    } catch (error) {
      entry.reject('invalid answer from the shell: ' + error);
      return;
    }
    entry.resolve(value);
  }, true);
  var hasOwn = Object.prototype.hasOwnProperty;
  var LARGE = 65536;
  function handOver(id, args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
    var rest = null;
    for (var key in args) {
      if (!hasOwn.call(args, key) || typeof args[key] !== 'string' || args[key].length < LARGE) continue;
      if (!rest) {
        rest = {};
        for (var other in args) if (hasOwn.call(args, other)) rest[other] = args[other];
      }
      delete rest[key];
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: id }));
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: key }));
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: args[key] }));
    }
    return rest || args;
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var payload = handOver(id, args === undefined || args === null ? {} : args);
        window.postMessage({ __tovekCall: id, cmd: String(cmd), payload: payload }, '*');
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message || error));
      }
    });
  }
  Object.defineProperty(window, '__TOVEK_INVOKE__', { value: invoke, enumerable: false, writable: false, configurable: false });
})();)JS";
    return script;
}

void register_handler(WebKitUserContentManager* manager)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_handler_name, k_world_name);
}

void set_context(Context context)
{
    g_app = context.app;
    g_callbacks = context.callbacks;
}

nlohmann::json to_json(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nullptr;
    if (jsc_value_is_string(value))
        return GCharPtr::take(jsc_value_to_string(value)).str();
    if (jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value)) {
        nlohmann::json object = nlohmann::json::object();
        char** names = jsc_value_object_enumerate_properties(value);
        for (char** name = names; name && *name; ++name) {
            auto property = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(value, *name));
            if (property && !jsc_value_is_undefined(property.get()) && !jsc_value_is_function(property.get()))
                object[*name] = to_json(property.get());
        }
        g_strfreev(names);
        return object;
    }
    auto text = GCharPtr::take(jsc_value_to_json(value, 0));
    if (!text)
        return nullptr;
    return nlohmann::json::parse(text.get(), nullptr, false);
}

void handle_message(std::shared_ptr<GtkShellWindow> window, JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    auto* app = g_app.load();
    auto* callbacks = g_callbacks.load();
    if (!app || !callbacks || !jsc_value_is_object(message)) {
        pending->reject("the shell cannot take calls now");
        return;
    }

    std::string name = string_property(message, "cmd");
    std::string page_url = string_property(message, "url");
    auto payload_value = GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "payload"));
    nlohmann::json payload = to_json(payload_value.get());
    if (!payload.is_object())
        payload = nlohmann::json::object();

    platform::Responder responder(
        [pending](std::string json) { on_event_loop(pending, [json = std::move(json)](PendingReply& r) { r.resolve(json); }); },
        [pending](std::string text) { on_event_loop(pending, [text = std::move(text)](PendingReply& r) { r.reject(text); }); });
    platform::Invocation invocation{std::move(window), std::move(name), std::move(payload), std::move(page_url), std::move(responder)};
    platform::handle_page_call(*app, *callbacks, std::move(invocation));
}

} // namespace tovek::gtk::invoke
