#pragma once

#include "platform/opener.h"

namespace tovek::gtk {

// Hands URLs and files to the desktop's default application through GIO
// (the same associations xdg-open follows).
class GioOpener final : public platform::Opener {
public:
    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
};

} // namespace tovek::gtk
