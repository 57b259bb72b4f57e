#include "bridge/bridge_scripts.h"

// Seams until the bridge scripts land.
namespace tovek::bridge {

const std::vector<std::string>& main_window_commands()
{
    static const std::vector<std::string> names{"save_file", "open_pdf", "print_page", "store_session", "get_session",
        "refresh_session", "clear_session", "replica_status", "navigate_offline", "update_status", "update_check",
        "update_install", "update_set_prefs"};
    return names;
}

const std::vector<std::string>& replica_window_commands()
{
    static const std::vector<std::string> names{"save_file", "open_pdf", "print_page", "refresh_session", "clear_session",
        "replica_status", "navigate_offline", "navigate_online", "replica_retry", "replica_discard", "update_status",
        "update_check", "update_install", "update_set_prefs"};
    return names;
}

bool is_cloud_origin(std::string_view) { return false; }
std::string json_quote(std::string_view) { return "\"\""; }
std::string bridge_init_script(std::string_view, std::string_view, const std::vector<std::string>&, const std::optional<session::Session>&) { return ""; }
std::optional<std::string> session_push_script(std::string_view, const std::optional<session::Session>&) { return std::nullopt; }

} // namespace tovek::bridge
