#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>

namespace tovek::platform {

// Hands URLs and files to the system's default application.
// Threads: any thread may call it; a call returns once the system took the
// request and never waits for the event loop.
class Opener {
public:
    virtual ~Opener() = default;

    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
};

} // namespace tovek::platform
