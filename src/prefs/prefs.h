#pragma once

#include "platform/app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tovek::prefs {

struct UpdatePrefs {
    bool install_on_quit = true;
    bool auto_download = true;
    bool operator==(const UpdatePrefs&) const = default;
};

struct Prefs {
    std::optional<std::filesystem::path> save_dir;
    UpdatePrefs updates;
    std::optional<std::uint8_t> rollout_bucket;
    bool operator==(const Prefs&) const = default;
};

// The preferences of this run, loaded from prefs.json on first use.
class PrefsState {
public:
    std::mutex mutex;
    std::optional<Prefs> cached_prefs; // guarded by `mutex`
};

// A copy of the current preferences.
Prefs prefs_get(PrefsState& state, platform::App& app);

// The one rule for changing fields: under the lock, load when needed, let
// `change` edit the cached record, write the whole record to prefs.json.
void prefs_change(PrefsState& state, platform::App& app, const std::function<void(Prefs&)>& change);

} // namespace tovek::prefs
