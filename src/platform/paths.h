#pragma once

#include <filesystem>
#include <optional>

namespace tovek::platform {

// The folders the shell works in; none where the platform cannot name one.
// The per-application folders already end in the bundle identifier.
// Threads: fixed at start-up, read from any thread.
struct Paths {
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> log_dir;
    // The system temporary folder itself (not per application).
    std::optional<std::filesystem::path> temp_dir;
    std::optional<std::filesystem::path> downloads_dir;
    std::optional<std::filesystem::path> home_dir;
    // Where the sidecar's content folder "replica" lies.
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable;
};

} // namespace tovek::platform
