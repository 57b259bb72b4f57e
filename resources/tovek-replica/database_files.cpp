#include "database_files.h"

#include "common/posix_io.h"
#include "protocol/wire.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

// The formats read here are SQLite's documented on-disk formats of the
// write-ahead log and of its index ("wal-index"); the log's pages themselves
// are encrypted by SQLCipher, but their checksums are over the stored bytes,
// so no key is needed to see that a frame is whole.
namespace tovek::replica {
namespace {

constexpr std::uint32_t wal_magic = 0x377f0682; // | 1: big-endian checksums
constexpr std::uint32_t wal_version = 3007000;
constexpr std::size_t wal_header_bytes = 32;
constexpr std::size_t frame_header_bytes = 24;
constexpr std::size_t index_header_bytes = 48; // kept twice, at 0 and at 48
constexpr std::size_t min_page_size = 512;     // pages are powers of two from here

std::string fmt_error(std::string_view what, int error)
{
    return std::string(what) + ": " + system_error_text(error);
}

enum class Order { Big, Little };

std::uint32_t load(const unsigned char* p, Order order)
{
    if (order == Order::Big)
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// The index is shared memory in the machine's own byte order.
std::uint32_t load_native(const unsigned char* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr Order native_order()
{
    return std::endian::native == std::endian::big ? Order::Big : Order::Little;
}

struct Checksum {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    bool operator==(const Checksum&) const = default;
};

// SQLite's log checksum over 8-byte steps.
void add(Checksum& sum, const unsigned char* data, std::size_t size, Order order)
{
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        sum.s1 += load(data + i, order) + sum.s2;
        sum.s2 += load(data + i + 4, order) + sum.s1;
    }
}

struct IndexHeader {
    std::uint32_t frames = 0; // frames of the log holding committed changes
    std::size_t page_size = 0;
    Checksum last_frame;
    std::array<unsigned char, 8> salt{};
};

// The index header as the last committing writer left it, when it is whole:
// both copies alike, marked initialised, its own checksum right. A header
// caught half-written tells nothing and is not evidence of damage.
std::optional<IndexHeader> read_index_header(std::string_view shm)
{
    if (shm.size() < 2 * index_header_bytes)
        return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(shm.data());
    if (std::memcmp(p, p + index_header_bytes, index_header_bytes) != 0)
        return std::nullopt;
    if (load_native(p) != wal_version || p[12] != 1)
        return std::nullopt;
    Checksum own;
    add(own, p, 40, native_order());
    if (own != Checksum{load_native(p + 40), load_native(p + 44)})
        return std::nullopt;
    IndexHeader header;
    std::uint16_t size_field;
    std::memcpy(&size_field, p + 14, sizeof size_field);
    header.page_size = size_field == 1 ? 65536 : size_field;
    header.frames = load_native(p + 16);
    header.last_frame = {load_native(p + 24), load_native(p + 28)};
    std::memcpy(header.salt.data(), p + 32, header.salt.size());
    return header;
}

bool valid_page_size(std::uint32_t size)
{
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// A descriptor opened read-only on a regular file, never through a link.
Result<std::optional<UniqueFd>> open_if_present(const std::filesystem::path& path, struct stat& status)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<UniqueFd>();
        return make_error(fmt_error("cannot be read", errno));
    }
    if (::fstat(fd.get(), &status) != 0)
        return make_error(fmt_error("cannot be read", errno));
    if (!S_ISREG(status.st_mode))
        return make_error(std::string("is not a regular file"));
    return std::optional<UniqueFd>(std::move(fd));
}

// The whole file, mapped read-only for as long as the object lives.
class Mapping {
public:
    Mapping(int fd, std::size_t size)
        : m_size(size)
    {
        if (size > 0)
            m_data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ~Mapping()
    {
        if (m_data != MAP_FAILED && m_data != nullptr)
            ::munmap(m_data, m_size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool ok() const { return m_size == 0 || m_data != MAP_FAILED; }
    std::string_view bytes() const
    {
        return m_size == 0 ? std::string_view() : std::string_view(static_cast<const char*>(m_data), m_size);
    }

private:
    void* m_data = nullptr;
    std::size_t m_size;
};

Result<std::string> read_prefix(int fd, std::size_t limit)
{
    std::string bytes(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        ssize_t n = ::pread(fd, bytes.data() + have, limit - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error(fmt_error("cannot be read", errno));
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

// How often a start that found the lock held tries again.
constexpr std::chrono::milliseconds lock_retry{10};

} // namespace

Result<DatabaseLock, LockError> DatabaseLock::take(const std::filesystem::path& database, std::chrono::milliseconds wait)
{
    auto lock_path = database.string() + std::string(protocol::database_lock_suffix);
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return make_error(fmt_error("the database's lock file cannot be opened", errno));
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return DatabaseLock(database, std::move(fd));
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return make_error(fmt_error("the database cannot be locked", errno));
        if (std::chrono::steady_clock::now() >= deadline)
            return LockError(LockErrorKind::InUse, "the database is in use by another program");
        std::this_thread::sleep_for(lock_retry);
    }
}

std::string unfinished_database_prefix(const std::filesystem::path& database)
{
    return "." + database.filename().string() + ".new-";
}

void remove_unfinished_databases(const DatabaseLock& lock)
{
    auto prefix = unfinished_database_prefix(lock.database());
    // unlink never removes a folder and removes a link itself, never what it
    // points to; a file that stays only takes room.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(lock.database().parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix))
            ::unlink(entry->path().c_str());
    }
}

Result<void> check_write_ahead_log(std::string_view wal, std::string_view shm)
{
    auto index = read_index_header(shm);
    if (wal.empty()) {
        if (index && index->frames > 0)
            return make_error("the write-ahead log is missing while its index names committed changes");
        return {};
    }
    if (wal.size() < wal_header_bytes)
        return make_error("the write-ahead log is cut inside its header");
    auto* p = reinterpret_cast<const unsigned char*>(wal.data());
    auto magic = load(p, Order::Big);
    if ((magic & ~1u) != wal_magic || load(p + 4, Order::Big) != wal_version)
        return make_error("the write-ahead log has a damaged header");
    auto order = (magic & 1u) ? Order::Big : Order::Little;
    auto page_field = load(p + 8, Order::Big);
    std::uint32_t page_size = page_field == 1 ? 65536 : page_field;
    Checksum sum;
    add(sum, p, 24, order);
    if (!valid_page_size(page_size) || sum != Checksum{load(p + 24, Order::Big), load(p + 28, Order::Big)})
        return make_error("the write-ahead log has a damaged header");

    // Without a whole index, or with one of an earlier generation of the log
    // (its salt differs), SQLite's own reading of the log is all there is.
    if (!index || index->frames == 0 || std::memcmp(index->salt.data(), p + 16, index->salt.size()) != 0)
        return {};
    if (index->page_size != page_size)
        return make_error("the write-ahead log and its index disagree on the page size");
    std::size_t frame_bytes = frame_header_bytes + page_size;
    if ((wal.size() - wal_header_bytes) / frame_bytes < index->frames)
        return make_error("the write-ahead log is shorter than its index says");
    for (std::uint32_t i = 0; i < index->frames; ++i) {
        auto* frame = p + wal_header_bytes + static_cast<std::size_t>(i) * frame_bytes;
        if (std::memcmp(frame + 8, p + 16, 8) != 0)
            return make_error("a committed frame of the write-ahead log is damaged");
        add(sum, frame, 8, order);
        add(sum, frame + frame_header_bytes, page_size, order);
        if (sum != Checksum{load(frame + 16, Order::Big), load(frame + 20, Order::Big)})
            return make_error("a committed frame of the write-ahead log is damaged");
    }
    if (sum != index->last_frame)
        return make_error("the write-ahead log does not end where its index says");
    return {};
}

Result<DatabaseFiles> inspect_database_files(const std::filesystem::path& path)
{
    struct stat database_status {};
    auto database = open_if_present(path, database_status);
    if (!database.ok())
        return make_error("the database file " + database.error());
    struct stat wal_status {};
    auto wal = open_if_present(path.string() + "-wal", wal_status);
    if (!wal.ok())
        return make_error("the write-ahead log " + wal.error());
    struct stat shm_status {};
    auto shm = open_if_present(path.string() + "-shm", shm_status);
    if (!shm.ok())
        return make_error("the write-ahead log index " + shm.error());

    if (!*database) {
        // Only a database that never existed is new: a log or index without
        // it means the database was lost.
        if (*wal || *shm)
            return make_error("the database file is missing beside its write-ahead log");
        return DatabaseFiles::Missing;
    }
    // A new database is made whole before it gets its name, so the file
    // under the name holds at least its first page, in whole pages.
    auto size = static_cast<std::size_t>(database_status.st_size);
    if (size == 0 || size % min_page_size != 0)
        return make_error("the database file is empty or cut");

    std::string shm_header;
    if (*shm) {
        ASSIGN_OR_RETURN(shm_header, read_prefix((*shm)->get(), 2 * index_header_bytes));
    }
    if (!*wal) {
        RETURN_IF_ERROR(check_write_ahead_log({}, shm_header));
        return DatabaseFiles::Present;
    }
    Mapping mapping((*wal)->get(), static_cast<std::size_t>(wal_status.st_size));
    if (!mapping.ok())
        return make_error(fmt_error("the write-ahead log cannot be read", errno));
    RETURN_IF_ERROR(check_write_ahead_log(mapping.bytes(), shm_header));
    return DatabaseFiles::Present;
}

} // namespace tovek::replica
