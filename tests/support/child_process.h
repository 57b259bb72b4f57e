#pragma once

#include "common/result.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovek::testing {

// A child process whose standard output the test reads line by line. The
// destructor kills it (SIGKILL) and reaps it, so no test leaves one behind.
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its line feed; none at the end
    // of output or when `timeout` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Kills and reaps the process; later calls do nothing.
    void kill();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    ChildProcess(pid_t pid, int stdout_fd);

    pid_t m_pid;
    int m_stdout;
    std::string m_buffer;
};

} // namespace tovek::testing
