#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

// Plain file writes for the file commands; errors are the system's text.
namespace tovek::bridge {

enum class FollowLinks { Yes, No };

// Creates or truncates `path` (permissions 0666 before the file-creation
// mask) and writes all of `bytes`. With FollowLinks::No a symbolic link at
// `path` is refused instead of written through.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, FollowLinks follow);

// Writes all of `bytes` to a new file beside `path` and renames it over
// `path`, so a write that fails half-way (a full disk, a lost network share)
// leaves the file the user chose to overwrite as it was. A symbolic link at
// `path` is followed, and an existing file keeps its permissions. When the
// folder does not let us create the new file, the file itself is written in
// place as the last resort.
Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The system's text for an errno value.
std::string system_error_text(int error);

} // namespace tovek::bridge
