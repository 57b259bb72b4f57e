/*
 * Mounts a tmpfs of the given size over a folder for the object's life and reports the space still
 * free there.
 */
#include "support/small_file_system.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tovek::testing {

SmallFileSystem::SmallFileSystem(std::filesystem::path where, const std::string& size)
    : m_where(std::move(where))
{
    std::filesystem::create_directories(m_where);
    auto options = "size=" + size + ",mode=0755";
    if (::mount("tovek-test", m_where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        m_error = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem()
{
    // Only a mount that succeeded is undone; MNT_DETACH detaches it even while files in it are
    // open.
    if (m_error.empty())
        ::umount2(m_where.c_str(), MNT_DETACH);
}

std::uint64_t SmallFileSystem::free_bytes() const
{
    struct statvfs fs{};
    if (::statvfs(m_where.c_str(), &fs) != 0)
        return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

} // namespace tovek::testing
