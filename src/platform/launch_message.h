#pragma once

#include "common/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovek::platform {

// What a later launch hands to the running shell: its arguments (program path
// first) and its working directory.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// The wire form between the two processes: one JSON record, struct Launch.
std::string write_launch_message(const Launch& launch);
Result<Launch> read_launch_message(std::string_view text);

} // namespace tovek::platform
