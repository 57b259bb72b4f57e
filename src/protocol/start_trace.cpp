/*
 * Appends one timestamped line per mark to the file named in the environment, opening and closing
 * the file for each mark.
 */
#include "protocol/start_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovek::protocol {

void start_mark(std::string_view what) noexcept
{
    const char* path = std::getenv(start_trace_variable);
    if (!path || !*path)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    // Milliseconds with three decimals on the monotonic clock; the label is cut to 100 bytes so
    // the line fits the 160-byte buffer.
    int length = std::snprintf(line, sizeof line, "%.3f %d %.*s\n", double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6,
        static_cast<int>(::getpid()), static_cast<int>(std::min<std::size_t>(what.size(), 100)), what.data());
    if (length <= 0)
        return;
    // O_NOFOLLOW refuses a symbolic link at the path, and a newly created file is readable and
    // writable by its owner only.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // One appending write per line: the lines of both processes never mix.
    (void)!::write(fd, line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
    ::close(fd);
}

} // namespace tovek::protocol
