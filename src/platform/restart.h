#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tovek::platform {

// Replaces the process with `executable` run with `args` (the program name
// first, as the process was started), in the same environment. Every
// descriptor but standard input, output and error is closed on the way, so
// the new process holds none of the old one's locks, sockets or files.
// Returns only when the replacement failed, with the reason. Call it with no
// other thread that still matters: they all end with the exec.
Error exec_again(const std::filesystem::path& executable, const std::vector<std::string>& args);

} // namespace tovek::platform
