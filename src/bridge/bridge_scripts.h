#pragma once

#include "platform/window.h"
#include "session/session.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::bridge {

// The command lists the window builders pass to the bridge script.
const std::vector<std::string>& main_window_commands();
const std::vector<std::string>& replica_window_commands();

// True when `url` is http(s) and its serialised origin equals the cloud origin.
bool is_cloud_origin(std::string_view url);

std::string json_quote(std::string_view text);

// The start-up script that defines window.__tovek on pages of `origin`.
std::string bridge_init_script(std::string_view origin, std::string_view mode, const std::vector<std::string>& commands,
    const std::optional<session::Session>& session);

// The script that brings `session` into a cloud page at `page_url`, or none.
std::optional<std::string> session_push_script(std::string_view page_url, const std::optional<session::Session>& session);

} // namespace tovek::bridge
