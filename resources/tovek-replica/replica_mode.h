#pragma once

#include <filesystem>

namespace tovek::replica {

// Serves one company until standard input closes or SIGTERM/SIGINT/SIGHUP
// arrives; gives the process's exit code.
int run_replica_mode(const std::filesystem::path& content_root);

} // namespace tovek::replica
