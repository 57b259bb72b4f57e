#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "replica/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The sidecar executable in its one-shot outbox-tool mode: it counts the
// unsent operations of one company database and, given a destination, exports
// them into a new file encrypted with the export password. Everything here
// blocks; nothing logs.
namespace tovek::replica {

// The single line written to the tool's standard input: compact JSON, keys in
// ascending byte order, one line break. "exportPassword" is sent only with a
// destination; otherwise it is null, as is a missing "destination". Paths
// that are not UTF-8, or that hold a NUL byte, cannot be written into it.
Result<std::string> outbox_request_line(const Profile& profile, const std::filesystem::path& database_path,
    std::string_view database_key, const std::optional<std::filesystem::path>& destination,
    const std::optional<std::string>& export_password);

// Runs "tovek-replica" beside the shell's own executable with
// "--export-outbox" when `destination` is given, else "--inspect-outbox",
// hands it the request and reads its count. Blocks until the tool has ended;
// the process is killed and collected on every early return.
Result<std::uint64_t> run_outbox_tool(platform::App& app, const Profile& profile, const std::filesystem::path& database_path,
    std::string_view database_key, const std::optional<std::filesystem::path>& destination,
    const std::optional<std::string>& export_password);

} // namespace tovek::replica
