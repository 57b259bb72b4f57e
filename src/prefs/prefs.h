#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/update_prefs.h"
#include "platform/app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The user's preferences, kept in prefs.json in the configuration folder.
namespace tovek::prefs {

using UpdatePrefs = tovek::UpdatePrefs;

struct Prefs {
    std::optional<std::filesystem::path> save_dir;
    UpdatePrefs updates;
    // This installation's place in the staged roll-out; the updater writes 0-99.
    std::optional<std::uint8_t> rollout_bucket;
    bool operator==(const Prefs&) const = default;
};

// The preferences of this run, loaded from prefs.json on first use.
class PrefsState {
public:
    std::mutex mutex;
    std::optional<Prefs> cached_prefs; // guarded by `mutex`
};

// A copy of the current preferences; loads prefs.json on first use.
Prefs prefs_get(PrefsState& state, platform::App& app);

// The one rule for changing fields: under the lock, load when needed, let
// `change` edit the cached record, write the whole record to prefs.json. The
// change stays in the cache for the rest of the run even when the write fails.
void prefs_change(PrefsState& state, platform::App& app, const std::function<void(Prefs&)>& change);

// prefs.json in the configuration folder, or none when the platform cannot
// name that folder.
std::optional<std::filesystem::path> prefs_path(platform::App& app);

// The preferences in prefs.json, or the defaults when the file is missing,
// unreadable or unusable in any part. Never logs.
Prefs load_prefs(platform::App& app);

// Writes `prefs` to prefs.json through a temporary file in the same folder
// that replaces the old file only once it is complete, so a failed write
// leaves the previous preferences in place. Failures are logged as warnings.
void save_prefs(platform::App& app, const Prefs& prefs);

// The reader of the "updates" value: an object (both keys optional, true
// when missing) or an array of up to two booleans.
Result<UpdatePrefs> update_prefs_from_json(const json::Value& value);

// The reader of a whole prefs.json text; an error makes the whole file unusable.
Result<Prefs> prefs_from_text(std::string_view text);

// The file's text: pretty-printed with two spaces, no trailing newline,
// rolloutBucket only when set. Fails when saveDir is not valid UTF-8.
Result<std::string> prefs_to_text(const Prefs& prefs);

} // namespace tovek::prefs
