#pragma once

#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <string_view>

// Whether an executable that an update brings starts on this computer at all,
// asked before it takes the running one's place: a package can be signed
// correctly and still hold a file that is no program for this processor.
namespace tovek::updater {

// Runs `executable --version` in an empty environment, with nothing to read
// and its own process group, and requires it to end with status 0 within
// `deadline`, having printed exactly `expected` (one line, its line feed
// included). When the deadline passes the whole group is killed. Blocking;
// the reason when the answer is not that.
Result<void> check_version_answer(const std::filesystem::path& executable, std::string_view expected, std::chrono::milliseconds deadline);

} // namespace tovek::updater
