/*
 * Builds the shell's folder set from GLib's XDG lookups. Per-user data, config and state bases get
 * the bundle id appended, while temp, Downloads and home are used as they are. A base that is null
 * or empty leaves its field unset. The executable's path comes from /proc/self/exe, and its folder
 * is used as the resource folder.
 */
#include "platform/gtk/xdg_paths.h"

#include "platform/gtk/gtk_compat.h"

#include <system_error>

namespace tovek::gtk {
namespace {

std::optional<std::filesystem::path> folder(const char* base, const std::string& bundle_id)
{
    if (!base || !*base)
        return std::nullopt;
    return std::filesystem::path(base) / bundle_id;
}

} // namespace

platform::Paths xdg_paths(const std::string& bundle_id)
{
    platform::Paths paths;
    paths.app_data_dir = folder(g_get_user_data_dir(), bundle_id);
    paths.config_dir = folder(g_get_user_config_dir(), bundle_id);
    paths.log_dir = folder(compat::user_state_dir(), bundle_id);
    if (const char* tmp = g_get_tmp_dir(); tmp && *tmp)
        paths.temp_dir = std::filesystem::path(tmp);
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads && *downloads)
        paths.downloads_dir = std::filesystem::path(downloads);
    if (const char* home = g_get_home_dir(); home && *home)
        paths.home_dir = std::filesystem::path(home);

    std::error_code error;
    // If the link cannot be read, both executable and resource_dir stay unset.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        paths.executable = executable;
        paths.resource_dir = executable.parent_path();
    }
    return paths;
}

std::filesystem::path web_data_dir(const platform::Paths& paths)
{
    if (paths.app_data_dir)
        return *paths.app_data_dir / "webkit";
    return {};
}

std::filesystem::path web_cache_dir(const std::string& bundle_id)
{
    return std::filesystem::path(g_get_user_cache_dir()) / bundle_id / "webkit";
}

} // namespace tovek::gtk
