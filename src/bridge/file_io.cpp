/*
 * Writes whole files in two ways. write_whole_file truncates the path in place. replace_whole_file
 * writes a hidden, randomly named sibling, syncs it and renames it over the target. Both send
 * bytes through write_all and hold the descriptor in FileDescriptor, so every early return closes
 * it; only the success path closes it explicitly, to see any error from close. replace_whole_file
 * falls back to write_whole_file for a dangling link or for a folder that refuses the new file.
 */
#include "bridge/file_io.h"

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovek::bridge {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    // Closes now so that a failing close (a full disk on some file systems)
    // is reported.
    int close()
    {
        int result = ::close(m_fd);
        // Marking it closed keeps the destructor from closing the number again, which by then may
        // belong to another open file.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return make_error(system_error_text(errno));
        }
        // A short write leaves the rest in the view for the next pass; for example, 10 bytes with
        // 4 written loops again on the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::filesystem::path sibling_name(const std::filesystem::path& target)
{
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    // Eight random bytes give 16 hex characters, and the buffer adds one for the terminator. So
    // /a/b.txt becomes /a/.b.txt.<16 hex>.part, in the same folder as the target so the rename
    // stays within one file system.
    return target.parent_path() / ("." + target.filename().string() + "." + hex + ".part");
}

} // namespace

std::string system_error_text(int error) { return std::system_category().message(error); }

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, FollowLinks follow)
{
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (follow == FollowLinks::No)
        flags |= O_NOFOLLOW;
    FileDescriptor fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0)
        return make_error(system_error_text(errno));
    RETURN_IF_ERROR(write_all(fd.get(), bytes));
    if (fd.close() != 0)
        return make_error(system_error_text(errno));
    return {};
}

Result<void> replace_whole_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::error_code ec;
    auto target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (ec)
            return write_whole_file(path, bytes, FollowLinks::Yes); // a dangling link: let the write create its target
        target = resolved;
    }

    auto part = sibling_name(target);
    // O_EXCL makes the open fail rather than reuse a file that already has that name.
    FileDescriptor fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return write_whole_file(target, bytes, FollowLinks::Yes);
        return make_error(system_error_text(errno));
    }

    auto fail = [&](int error) -> Result<void> {
        ::unlink(part.c_str());
        return make_error(system_error_text(error));
    };

    struct stat existing {};
    // Mode and owner are copied only from an existing regular file; otherwise the new file keeps
    // the defaults it was created with.
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(fd.get(), existing.st_mode & 07777);
        [[maybe_unused]] int ignored = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    if (auto written = write_all(fd.get(), bytes); !written.ok()) {
        ::unlink(part.c_str());
        return written;
    }
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (fd.close() != 0)
        return fail(errno);
    if (::rename(part.c_str(), target.c_str()) != 0)
        return fail(errno);
    return {};
}

} // namespace tovek::bridge
