#include "replica/replica.h"

#include <filesystem>

namespace tovek::replica {

Result<bool> replicas_dir_exists(platform::App& app)
{
    auto data = app.paths().app_data_dir;
    if (!data)
        return make_error("application data folder unavailable");
    std::error_code ec;
    return std::filesystem::is_directory(*data / "replicas", ec);
}

} // namespace tovek::replica
