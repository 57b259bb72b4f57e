#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Update packages (gzip tar archives) made in memory, including the damaged
// and hostile ones no well-behaved tool would make.
namespace tovek::testing {

struct PackageEntry {
    enum class Kind { File, Folder, Link, HardLink, Fifo, CharDevice };
    std::string path;
    Kind kind = Kind::File;
    unsigned mode = 0644;
    std::string content; // a file's bytes, or a link's target
    // A file's size as its header declares it, when that is not the size of
    // `content`: the archive then ends after `content`, cut short, as a
    // package does whose header lies about a size that never follows.
    std::optional<std::uint64_t> declared_size = std::nullopt;
};

// The entries as a gzip tar archive, in the given order.
std::string make_package(const std::vector<PackageEntry>& entries);

// The entries of an installed tree as `cmake --install` lays it out: the
// link in bin/, and in lib/tovek-shell/ the shell (a small shell script that
// prints "Tovek <version>", as the real one answers `--version`), the sidecar
// (one that prints `marker`), the sidecar's pages and the version file.
std::vector<PackageEntry> installed_tree_entries(const std::string& version, const std::string& marker);

// Writes the lib/tovek-shell part of `entries` below `prefix`, as an
// installation would hold it.
void write_installed_tree(const std::filesystem::path& prefix, const std::vector<PackageEntry>& entries);

// Every file below `folder` with its content (links as "-> target"), sorted
// by relative path, one per line: for comparing trees.
std::string describe_tree(const std::filesystem::path& folder);

} // namespace tovek::testing
