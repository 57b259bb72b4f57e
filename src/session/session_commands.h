#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <memory>
#include <string>

// Bodies of the session commands. Each gives the JSON text of its answer or
// the Slovak text that rejects the page's call.
namespace tovek::session {

Result<std::string> store_session(platform::App& app, SessionState& state, std::string device_token);
Result<std::string> refresh_session(platform::App& app, std::shared_ptr<platform::Window> calling_window);
Result<std::string> clear_session(platform::App& app, SessionState& state);

} // namespace tovek::session
