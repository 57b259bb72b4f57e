#include "replica/replica.h"

#include <filesystem>

namespace tovek::replica {
namespace {

constexpr const char* not_available = "Táto funkcia ešte nie je dostupná.";

} // namespace

Result<bool> start_replica(platform::App&) { return false; }

Result<bool> replicas_dir_exists(platform::App& app)
{
    auto data = app.paths().app_data_dir;
    if (!data)
        return make_error("application data folder unavailable");
    std::error_code ec;
    return std::filesystem::is_directory(*data / "replicas", ec);
}

Result<std::string> replica_status(platform::App&) { return make_error(not_available); }
Result<std::string> replica_discard(platform::App&, std::shared_ptr<platform::Window>, std::uint64_t) { return make_error(not_available); }
Result<std::string> navigate_offline(platform::App&, std::shared_ptr<platform::Window>, std::string, std::string) { return make_error(not_available); }

} // namespace tovek::replica
