#pragma once

#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

// Whether an executable that an update brings starts on this computer at all,
// asked before it takes the running one's place: a package can be signed
// correctly and still hold a file that is no program for this processor.
namespace tovek::updater {

// Runs `executable --version` in an empty environment, with nothing to read
// and only its standard streams open, and requires it to end with status 0
// within `deadline`, having printed exactly `expected` (one line, its line
// feed included). Once a stop is requested (the user quits), before or
// during the check, the program has at most a second more to answer, so a
// quit during an install still ends on a sound new version and is never held
// back by a hung one.
// Blocking; the reason when the answer is not that.
//
// The program runs below a checking process of its own, a subreaper, so
// that nothing the program starts can leave the check's reach (a process
// that makes a session of its own included): when the check ends, however it
// ends, every process below it is killed and reaped. The checker watches a
// pipe that only the shell holds, so a shell that ends while the check runs,
// even by SIGKILL, ends the check and its processes too; the program also
// ends with its checker. What stays out of reach is what the program asks
// another program to start for it (a service of the session, for example),
// and a process stuck in the kernel, which the shell stops waiting for after
// a few seconds.
Result<void> check_version_answer(const std::filesystem::path& executable, std::string_view expected, std::chrono::milliseconds deadline,
    std::stop_token stop = {});

} // namespace tovek::updater
