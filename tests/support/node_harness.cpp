/*
 * Runs a node script from the source tree's tests folder on a scenario written to scenario.json,
 * and parses the JSON it printed.
 */
#include "support/node_harness.h"

#include "common/build_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tovek::testing {

json::Value run_node_harness(const std::string& harness, const json::Value& scenario, const std::filesystem::path& dir)
{
    auto file = dir / "scenario.json";
    write_file(file, scenario.dump());
    std::string command = "node " + std::string(TOVEK_SOURCE_DIR) + "/tests/" + harness + " " + file.string();
    std::string output = command_output(command);
    auto parsed = json::parse_strict(output);
    // Unparsable output records a non-fatal failure that shows it, and a default value is returned
    // instead.
    EXPECT_TRUE(parsed.ok()) << output;
    return parsed.ok() ? *parsed : json::Value();
}

} // namespace tovek::testing
