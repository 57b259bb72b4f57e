/*
 * Builds the page's side of command calls and reads what the page posts. new_channel_key makes a
 * per-view key, and page_invoke_script embeds it in a start-up script that posts JSON messages.
 * read_page_message accepts only messages carrying that key. resolve_script and reject_script then
 * settle the pending promise by the id the page's counter gave it.
 */
#include "platform/page_invoke_script.h"

#include "common/json_record.h"

#include <fmt/format.h>

#include <array>
#include <unistd.h>

namespace tovek::platform {
namespace {

// This is 2^53 - 1, the largest integer a JavaScript number holds exactly; larger ids are refused.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;

constexpr std::array<json::Field, 4> message_fields{{
    {"key"},
    {"id"},
    {"cmd"},
    {"payload", json::Presence::Optional},
}};

// A JSON string literal, which is also a JavaScript one.
std::string quote(std::string_view text)
{
    // Invalid UTF-8 is replaced instead of making the dump throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // ORs every byte difference instead of returning at the first mismatch, so the time taken does
    // not depend on where the keys differ; only the length check returns early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

std::string new_channel_key()
{
    std::array<unsigned char, 32> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        std::abort(); // no randomness from the kernel: nothing here can be trusted
    std::string key;
    for (auto byte : bytes)
        key += fmt::format("{:02x}", byte);
    return key;
}

std::string page_invoke_script(std::string_view channel_key)
{
    std::string script = "(function () {\n  \"use strict\";\n";
    script += "  var KEY = " + quote(channel_key) + ";\n";
    script += "  var HANDLER = " + quote(page_message_handler) + ";\n";
    // The guard keeps the first definitions if the script runs again in the same window.
    // defineProperty with only a value makes both hooks non-writable and non-configurable, so the
    // page cannot replace them.
    script += R"js(  if (window.__TOVEK_INVOKE__) {
    return;
  }
  // Taken now, before the page's own scripts can replace them.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers ? handlers[HANDLER] : undefined;
  var pending = new Map();
  var nextId = 1;

  function invoke(name, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (!handler) {
        reject("the shell is not listening");
        return;
      }
      var id = nextId++;
      var message;
      try {
        message = stringify({ key: KEY, id: id, cmd: String(name), payload: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        handler.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, ok, text) {
    var entry = pending.get(id);
    if (!entry) {
      return;
    }
    pending.delete(id);
    if (!ok) {
      entry.reject(text);
      return;
    }
    var value;
    try {
      value = parse(text);
    } catch (e) {
      entry.reject("invalid answer from the shell: " + e);
      return;
    }
    entry.resolve(value);
  }

  Object.defineProperty(window, "__TOVEK_INVOKE__", { value: invoke });
  Object.defineProperty(window, "__TOVEK_SETTLE__", { value: settle });
})();
)js";
    return script;
}

Result<PageMessage> read_page_message(std::string_view text, std::string_view channel_key)
{
    ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "PageMessage", message_fields));
    ASSIGN_OR_RETURN(auto key, view.string(0));
    // The key is checked before the id and command are read, so a message without it fails here
    // whatever else it holds.
    if (!same_key(key, channel_key))
        return make_error("page message without the channel key");
    PageMessage message;
    ASSIGN_OR_RETURN(message.id, view.unsigned_integer(1, max_safe_integer));
    ASSIGN_OR_RETURN(message.name, view.string(2));
    // An absent payload becomes an empty object, matching what the page script sends for an
    // undefined argument.
    message.payload = view.has(3) ? view.any(3) : nlohmann::json::object();
    return message;
}

std::string resolve_script(std::uint64_t id, std::string_view json_text)
{
    // The answer travels as a quoted string that settle parses with the saved JSON.parse. The &&
    // makes the script do nothing where the hook is not defined.
    return fmt::format("window.__TOVEK_SETTLE__ && window.__TOVEK_SETTLE__({}, true, {});", id, quote(json_text));
}

std::string reject_script(std::uint64_t id, std::string_view text)
{
    return fmt::format("window.__TOVEK_SETTLE__ && window.__TOVEK_SETTLE__({}, false, {});", id, quote(text));
}

} // namespace tovek::platform
