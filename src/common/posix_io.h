#pragma once

#include "common/result.h"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// The shell's few POSIX file helpers, one of each: a descriptor owner, a
// write loop, a bounded whole-file read and the write of a new file that is
// renamed into place. Errors are the system's own text for the errno value.
namespace tovek {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

    // Closes now and reports a failing close, which on some file systems (a
    // full disk, a lost network share) is the first sign that data is lost.
    Result<void> close();

private:
    int m_fd = -1;
};

// The system's text for an errno value ("No space left on device").
std::string system_error_text(int error);

// What a descriptor is, for the write loop: a socket or a pipe whose reader
// went away must give an error (EPIPE), not end the process with SIGPIPE.
enum class Channel { File, Socket, Pipe };

// Writes all of `bytes` to `fd`, going on after short writes and signals.
Result<void> write_all(int fd, std::string_view bytes, Channel channel = Channel::File);

enum class FollowLinks { Yes, No };

// Reads the whole of the file at `path` (a symbolic link in its last
// component followed unless FollowLinks::No, which refuses it). A file
// larger than `limit` bytes, a folder or anything else that is not a regular
// file is refused, so a damaged or hostile file cannot make us read without
// end.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit,
    FollowLinks follow = FollowLinks::Yes);

// Creates or truncates `path` (permissions 0666 before the file-creation
// mask) and writes all of `bytes`. With FollowLinks::No a symbolic link at
// `path` is refused instead of written through.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, FollowLinks follow);

// Where write_new_file_and_rename writes before the rename: a new hidden
// name beside the target that no one else uses, or a fixed name beside it
// for a writer that is the only one of its file (a stale copy left by a
// crash is then simply overwritten).
struct TempName {
    std::string fixed;
};

// Writes all of `bytes` to a new file beside `path`, flushes it to disk and
// renames it over `path`, so a write that fails half-way (a full disk, a lost
// network share) leaves the earlier file as it was; the rename is then made
// durable too. A symbolic link at `path` is followed and an existing file
// keeps its permissions. When the folder does not let us create the new
// file, the file itself is written in place as the last resort. On failure
// the new file is removed.
Result<void> write_new_file_and_rename(const std::filesystem::path& path, std::string_view bytes, const TempName& temp = {});

} // namespace tovek
