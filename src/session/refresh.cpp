#include "session/refresh.h"

// Seams until the device-session refresh lands: a computer without a device token.
namespace tovek::session {

RefreshOutcome refresh_device_session(platform::App&) { return RefreshError{RefreshError::NoToken{}}; }

Result<std::optional<std::string>> stored_device_token(platform::App&) { return std::optional<std::string>(); }

void push_session(platform::App&, const Session&) { }

void open_login_page(platform::App&) { }

void schedule_session_refresh(platform::App&, std::stop_token) { }

} // namespace tovek::session
