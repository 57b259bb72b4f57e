#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// The page side of command calls and the messages it exchanges with a web-view
// backend. docs/page-commands.md describes the page's view of it.
//
// The backend's part, per web view:
//   1. make a channel key with new_channel_key();
//   2. register a script-message handler named `page_message_handler` and add
//      page_invoke_script(key) as a start-up script of the top-level frame,
//      before the window's own start-up scripts;
//   3. for every message: read_page_message(text, key); a message that does
//      not read is dropped (it may come from a frame that lacks the key);
//   4. build an Invocation from it (the window, the name, the payload and the
//      web view's current page URL) whose Responder evaluates
//      resolve_script(id, json) or reject_script(id, text) in that web view,
//      and hand it to handle_page_call().
namespace tovek::platform {

inline constexpr std::string_view page_message_handler = "tovekInvoke";

// 64 random hexadecimal digits.
std::string new_channel_key();

// Defines `window.__TOVEK_INVOKE__(name, args)`, which posts the call to the
// handler and returns a promise that the shell settles, and the
// `window.__TOVEK_SETTLE__` hook that resolve_script and reject_script call.
std::string page_invoke_script(std::string_view channel_key);

struct PageMessage {
    std::uint64_t id = 0;
    std::string name;
    nlohmann::json payload; // an object unless the page sent something else
};

// Reads one message as the page script posts it:
// {"key": KEY, "id": N, "cmd": NAME, "payload": ARGS}. Refused: text that is
// not strict JSON, a missing or mistyped field, an id past 2^53, and any key
// but `channel_key`.
Result<PageMessage> read_page_message(std::string_view text, std::string_view channel_key);

// The scripts that settle call `id` in the page: with the JSON text of the
// answer, or with the rejection text.
std::string resolve_script(std::uint64_t id, std::string_view json_text);
std::string reject_script(std::uint64_t id, std::string_view text);

} // namespace tovek::platform
