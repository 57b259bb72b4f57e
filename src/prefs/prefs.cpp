/*
 * Reads and writes the user's preferences in prefs.json and caches them in a PrefsState for the
 * run. prefs_get and prefs_change hold the state's mutex and load the file once, on first use;
 * prefs_change then edits the cache and writes the whole record back through save_prefs. Reading
 * parses the text strictly and fetches each field by its index in prefs_fields. An error anywhere
 * gives the defaults. Writing builds the JSON text by hand and goes through a temporary file that
 * is renamed over the old one.
 */
#include "prefs/prefs.h"

#include "common/log.h"
#include "common/posix_io.h"
#include "common/utf8.h"

#include <array>
#include <system_error>

namespace tovek::prefs {
namespace {

constexpr std::string_view log_target = "tovek_shell::prefs";
constexpr std::string_view file_name = "prefs.json";
// Written first and renamed over prefs.json once complete. Writes are
// serialised by the preferences lock and one shell runs per user, so a fixed
// name is enough; a stale one left by a crash is simply overwritten.
constexpr std::string_view temp_file_name = "prefs.json.tmp";
// Far more than any preferences file; a bigger one is not ours.
constexpr std::size_t max_file_size = 1 << 20;

// The readers pass these positions to RecordView (0 saveDir, 1 updates, 2 rolloutBucket), so
// reordering the array changes what each index reads.
constexpr std::array<json::Field, 3> prefs_fields{{
    {"saveDir", json::Presence::Optional},
    {"updates", json::Presence::Optional},
    {"rolloutBucket", json::Presence::Optional},
}};

constexpr std::array<json::Field, 2> update_prefs_fields{{
    {"installOnQuit", json::Presence::Optional},
    {"autoDownload", json::Presence::Optional},
}};

// A present update setting must be a boolean (null included is refused); a
// missing one reads as true.
Result<bool> setting_or_true(const json::RecordView& view, std::size_t index)
{
    if (!view.has(index))
        return true;
    return view.boolean(index);
}

Result<Prefs> prefs_from_json(const json::Value& value)
{
    // The array form must name at least saveDir, although the object form may
    // leave it out.
    if (value.is_array() && value.empty())
        return make_error("invalid length 0, expected struct Prefs with 1 to 3 elements");
    // RecordView takes either the object or the array form; from here on, fields are fetched by
    // their position in prefs_fields, not by name.
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Prefs", prefs_fields));

    Prefs prefs;
    ASSIGN_OR_RETURN(auto save_dir, view.optional_string(0));
    if (save_dir)
        prefs.save_dir = std::filesystem::path(*save_dir);
    // An absent "updates" keeps whatever a default-built UpdatePrefs holds.
    if (view.has(1)) {
        ASSIGN_OR_RETURN(prefs.updates, update_prefs_from_json(*view.get(1)));
    }
    // The upper bound of 255 matches the uint8_t it is cast to below, so the cast cannot wrap; a
    // larger value is an error and makes the whole file unusable.
    ASSIGN_OR_RETURN(auto bucket, view.optional_unsigned_integer(2, 255));
    if (bucket)
        prefs.rollout_bucket = static_cast<std::uint8_t>(*bucket);
    return prefs;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

} // namespace

Prefs prefs_get(PrefsState& state, platform::App& app)
{
    std::lock_guard lock(state.mutex);
    // A failed load still caches the defaults, so the file is read at most once per run.
    if (!state.cached_prefs)
        state.cached_prefs = load_prefs(app);
    return *state.cached_prefs;
}

void prefs_change(PrefsState& state, platform::App& app, const std::function<void(Prefs&)>& change)
{
    std::lock_guard lock(state.mutex);
    if (!state.cached_prefs)
        state.cached_prefs = load_prefs(app);
    change(*state.cached_prefs);
    // The save runs under the same lock as the edit, which keeps writes serialised; the fixed
    // temporary file name relies on this.
    save_prefs(app, *state.cached_prefs);
}

std::optional<std::filesystem::path> prefs_path(platform::App& app)
{
    const auto& dir = app.paths().config_dir;
    if (!dir)
        return std::nullopt;
    return *dir / file_name;
}

Prefs load_prefs(platform::App& app)
{
    auto path = prefs_path(app);
    if (!path)
        return Prefs{};
    // The size cap is passed to the reader, and a read that fails for any reason gives the
    // defaults.
    auto text = read_whole_file(*path, max_file_size);
    if (!text)
        return Prefs{};
    auto prefs = prefs_from_text(*text);
    return prefs ? *prefs : Prefs{};
}

void save_prefs(platform::App& app, const Prefs& prefs)
{
    auto path = prefs_path(app);
    if (!path)
        return;

    std::error_code ignored;
    // Errors are ignored here: a folder that could not be made shows up as a failed write below,
    // and that failure is logged.
    std::filesystem::create_directories(path->parent_path(), ignored);

    auto text = prefs_to_text(prefs);
    if (!text) {
        log::warn(log_target, "could not serialise preferences: {}", text.error());
        return;
    }
    auto written = write_new_file_and_rename(*path, *text, TempName{std::string(temp_file_name)});
    if (!written)
        log::warn(log_target, "could not write {}: {}", path->string(), written.error());
}

Result<UpdatePrefs> update_prefs_from_json(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "UpdatePrefs", update_prefs_fields));
    UpdatePrefs updates;
    ASSIGN_OR_RETURN(updates.install_on_quit, setting_or_true(view, 0));
    ASSIGN_OR_RETURN(updates.auto_download, setting_or_true(view, 1));
    return updates;
}

Result<Prefs> prefs_from_text(std::string_view text)
{
    ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
    return prefs_from_json(value);
}

Result<std::string> prefs_to_text(const Prefs& prefs)
{
    // Built by hand, so key order and layout are fixed: saveDir is always written (null when
    // unset), and "updates" always carries both booleans.
    std::string out = "{\n  \"saveDir\": ";
    if (prefs.save_dir) {
        const std::string& native = prefs.save_dir->native();
        // JSON text must be UTF-8, so a native path that is not UTF-8 fails the whole save instead
        // of being dumped.
        if (!is_valid_utf8(native))
            return make_error("path contains invalid UTF-8 characters");
        out += json::Value(native).dump();
    } else {
        out += "null";
    }
    out += ",\n  \"updates\": {\n    \"installOnQuit\": ";
    out += bool_text(prefs.updates.install_on_quit);
    out += ",\n    \"autoDownload\": ";
    out += bool_text(prefs.updates.auto_download);
    out += "\n  }";
    if (prefs.rollout_bucket) {
        out += ",\n  \"rolloutBucket\": ";
        out += std::to_string(*prefs.rollout_bucket);
    }
    out += "\n}";
    return out;
}

} // namespace tovek::prefs
