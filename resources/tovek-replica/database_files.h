#pragma once

#include "common/posix_io.h"
#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <string>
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

// Why the database could not be taken: a plain failure, or another process
// (a second sidecar, an outbox tool, a sidecar still closing) holds it.
enum class LockErrorKind { Failed, InUse };
using LockError = KindedError<LockErrorKind>;

// The company database held by this process alone: an exclusive lock on
// "<path>.lock" beside it, released when the object goes away or the process
// ends, however it ends. SQLite lets a second process open the database
// beside the first, whose counts then go stale while its writes meet "database
// is locked"; and a process opening the files while the previous one closes
// them (and copies its log into the database) sees them half-way and takes
// them for damaged. So every mode takes this lock before it looks at the
// files, and keeps it until it has closed them.
// How long a start waits for another holder of the lock.
inline constexpr std::chrono::milliseconds database_lock_wait{5000};

class DatabaseLock {
public:
    // Takes the lock, waiting at most `wait` for its holder to let go (a
    // closing sidecar does within a second or two). The lock file is made
    // owner-only when missing; the database's folder must exist.
    static Result<DatabaseLock, LockError> take(const std::filesystem::path& database, std::chrono::milliseconds wait);

    const std::filesystem::path& database() const { return m_database; }

private:
    DatabaseLock(std::filesystem::path database, UniqueFd fd) : m_database(std::move(database)), m_fd(std::move(fd)) {}

    std::filesystem::path m_database;
    UniqueFd m_fd;
};

// The start of the name under which a new database is made before it is
// renamed into place: "." + the database's name + ".new-".
std::string unfinished_database_prefix(const std::filesystem::path& database);

// Removes what a process killed while it made a new database left beside it
// (".<name>.new-*" and the log, index and journal of such a file). Only the
// lock's holder may, since an unfinished database is one that nobody is
// making any more only while nobody else holds the lock.
void remove_unfinished_databases(const DatabaseLock& lock);

// The checks on the bytes (pure, for the fuzz target): `wal` is the whole
// write-ahead log, `shm` the start of its index (empty when there is none).
Result<void> check_write_ahead_log(std::string_view wal, std::string_view shm);

} // namespace tovek::replica
