#include "main/shell_lock.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace tovek::shell {

std::string data_folder_unavailable_text(const std::string& reason)
{
    return fmt::format("Priečinok aplikácie Tovek nie je dostupný ({}).", reason);
}

Result<ShellLock> ShellLock::acquire(const std::filesystem::path& data_dir)
{
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return make_error(data_folder_unavailable_text(ec.message()));

    auto path = data_dir / "shell.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd)
        return make_error(data_folder_unavailable_text(std::system_category().message(errno)));

    // Whatever the reason the lock cannot be taken, another shell is the
    // likely one; the descriptor closes with `fd`.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return make_error("Aplikácia Tovek už je otvorená.");
    return ShellLock(std::move(fd));
}

} // namespace tovek::shell
