/*
 * Looks in the application-data folder for the replicas folder and for any company database
 * beneath it, without creating anything.
 */
#include "replica/replica.h"

#include <filesystem>

namespace tovek::replica {

Result<bool> replicas_dir_exists(platform::App& app)
{
    auto data = app.paths().app_data_dir;
    if (!data)
        return make_error("application data folder unavailable");
    std::error_code ec;
    // With an error code, is_directory answers false on failure, so an unreadable path counts as
    // no folder.
    return std::filesystem::is_directory(*data / "replicas", ec);
}

Result<bool> company_database_exists(platform::App& app)
{
    auto data = app.paths().app_data_dir;
    if (!data)
        return make_error("application data folder unavailable");
    // replicas/<user and device>/<company>/replica.db; a folder that cannot
    // be listed may hold one, so it is an error, never "none".
    auto listed = [](const std::filesystem::path& folder, const auto& visit) -> Result<bool> {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        // A missing folder, or a file in its place, counts as none; any other open error skips the
        // loop and is reported below.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return false;
        // A failed increment sets ec and ends the loop, so a listing cut short is an error.
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ASSIGN_OR_RETURN(bool found, visit(it->path()));
            if (found)
                return true;
        }
        if (ec)
            return make_error("the replicas folder cannot be read: " + ec.message());
        return false;
    };
    // Two levels: each device folder, then each company folder inside it; the first database found
    // stops both.
    return listed(*data / "replicas", [&](const std::filesystem::path& device) {
        return listed(device, [](const std::filesystem::path& company) -> Result<bool> {
            std::error_code ec;
            // A replica.db that is absent, or cannot be checked, counts as none.
            return std::filesystem::is_regular_file(company / "replica.db", ec);
        });
    });
}

} // namespace tovek::replica
