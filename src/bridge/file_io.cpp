#include "bridge/file_io.h"

#include <cerrno>
#include <fcntl.h>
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
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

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
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return make_error(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fd.close() != 0)
        return make_error(system_error_text(errno));
    return {};
}

} // namespace tovek::bridge
