#pragma once

#include "common/session_record.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The texts the shell hands to web views so pages learn that they run inside
// the shell: the start-up script that defines `window.__tovek` and the script
// that brings a newer session into it.
namespace tovek::bridge {

// `text` as a JSON string literal, escaped as the JSON writer escapes; an
// empty literal when `text` is not valid UTF-8.
std::string json_quote(std::string_view text);

// The start-up script that defines window.__tovek on pages of `origin`, with
// the shell's `version`, `mode` ("online" or "replica"), the commands the
// window may call and the session (null when none).
std::string bridge_init_script(std::string_view origin, std::string_view version, std::string_view mode,
    const std::vector<std::string>& commands, const std::optional<Session>& session);

// The script that brings `session` into a page at `page_url`, or none when
// the page is not on `cloud_origin` or there is no session.
std::optional<std::string> session_push_script(
    std::string_view page_url, std::string_view cloud_origin, const std::optional<Session>& session);

// Extra arguments for a window's web view: none.
std::vector<std::string> extra_browser_args();

} // namespace tovek::bridge
