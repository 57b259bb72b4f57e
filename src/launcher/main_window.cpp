#include "launcher/main_window.h"

// Seams until the main window lands.
namespace tovek::launcher {

NavigationVerdict classify_navigation(std::string_view) { return NavigationVerdict::Blocked; }
Result<void> open_main_window(platform::App&, const std::string&, const std::optional<session::Session>&) { return {}; }
void open_in_system_browser(platform::App&, const std::string&) { }
void replace_main_window_session(platform::App&, const std::optional<session::Session>&) { }

} // namespace tovek::launcher
