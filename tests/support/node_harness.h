#pragma once

#include "common/json_record.h"

#include <filesystem>
#include <string>

namespace tovek::testing {

// Writes `scenario` into `dir` and runs the node harness `harness` (a path
// below the source tree's tests/ folder) on it; gives the JSON the harness
// printed, or null after recording a test failure.
json::Value run_node_harness(const std::string& harness, const json::Value& scenario, const std::filesystem::path& dir);

} // namespace tovek::testing
