#pragma once

#include "common/result.h"
#include "common/posix_io.h"

#include <filesystem>

namespace tovek::shell {

// The open descriptor of shell.lock in the application-data folder, holding an
// exclusive advisory lock for as long as it lives (registered as managed state,
// so until the process ends). The file's content is never read or written.
class ShellLock {
public:
    // Creates `data_dir` with its parents, opens shell.lock in it and locks it
    // without waiting. Errors are the finished texts of the start failure.
    static Result<ShellLock> acquire(const std::filesystem::path& data_dir);

    int fd() const { return m_fd.get(); }

private:
    explicit ShellLock(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;
};

// The start-failure text of a data folder or lock file that cannot be used.
std::string data_folder_unavailable_text(const std::string& reason);

} // namespace tovek::shell
