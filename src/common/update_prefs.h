#pragma once

// The user's choices about self-update: the preferences keep them and the
// updater reads and changes them through the application.
namespace tovek {

struct UpdatePrefs {
    bool install_on_quit = true;
    bool auto_download = true;
    bool operator==(const UpdatePrefs&) const = default;
};

} // namespace tovek
