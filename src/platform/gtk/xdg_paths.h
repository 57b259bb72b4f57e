#pragma once

#include "platform/paths.h"

#include <string>

namespace tovek::gtk {

// The shell's folders on a freedesktop system: XDG data, configuration and
// state folders followed by the bundle identifier, the system temporary
// folder, the user's Downloads folder and the executable's own folder, which
// holds the bundled resources.
platform::Paths xdg_paths(const std::string& bundle_id);

// Where WebKit keeps its own data (storage, cookies) and its cache.
std::filesystem::path web_data_dir(const platform::Paths& paths);
std::filesystem::path web_cache_dir(const std::string& bundle_id);

} // namespace tovek::gtk
