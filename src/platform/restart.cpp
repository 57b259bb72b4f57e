#include "platform/restart.h"

#include "common/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tovek::platform {
namespace {

// Kernels before 5.11 lack close_range's CLOEXEC flag; the folder of open
// descriptors names them all.
void mark_descriptors_close_on_exec_one_by_one()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        int fd = -1;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (error != std::errc() || end != name.data() + name.size() || fd <= 2 || fd == own)
            continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

} // namespace

Error exec_again(const std::filesystem::path& executable, const std::vector<std::string>& args)
{
    if (args.empty())
        return make_error("no program name to start again with");
    // Marked rather than closed: a descriptor some library still uses stays
    // valid until the exec succeeds, and survives when it fails.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        mark_descriptors_close_on_exec_one_by_one();

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    return make_error("cannot start the shell again: " + system_error_text(errno));
}

} // namespace tovek::platform
