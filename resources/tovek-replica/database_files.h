#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

// The company database on disk, looked at before SQLite opens it. SQLite
// takes a missing or broken write-ahead log for "nothing more was written"
// and a missing database for a new one, and then writes into the files: a
// damaged database would start as an empty company and the documents that
// waited to be sent would be gone without a word. So the files are checked
// here, read only, and damage is refused before anything writes.
namespace tovek::replica {

enum class DatabaseFiles {
    Missing, // neither the database nor its log or index: a new company
    Present, // the database, and its log as far as the index names it, are whole
};

// Looks at `path`, "<path>-wal" and "<path>-shm" without writing anything.
// An error names what is damaged: an existing database file that is empty or
// cut, a log or index left without its database, or a log that lacks or
// garbles frames its index says were committed.
Result<DatabaseFiles> inspect_database_files(const std::filesystem::path& path);

// The checks on the bytes (pure, for the fuzz target): `wal` is the whole
// write-ahead log, `shm` the start of its index (empty when there is none).
Result<void> check_write_ahead_log(std::string_view wal, std::string_view shm);

} // namespace tovek::replica
