#pragma once

#include "common/busy.h"
#include "common/result.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "platform/payload_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Saving page content where the user chooses and opening PDF previews with
// the system's viewer.
namespace tovek::bridge {

// The saves and prints under way (common/busy.h).
using BusyOperations = tovek::BusyOperations;

// The application's own counter (made on first use, living as long as
// `app`): file commands and print hold it up, the updater reads its count
// for its install blockers.
BusyOperations& busy_operations(platform::App& app);

// The folder the save panel starts in, and where the folder of a finished
// save is remembered for the next one; the shell keeps it with the user's
// preferences.
struct SaveFolder {
    std::function<std::optional<std::filesystem::path>()> saved;
    std::function<void(const std::filesystem::path&)> remember;
};

// The command bodies; each gives its compact JSON answer or the Slovak text.
// `save_file` waits for the user's choice in the save panel; a stop request
// on `stop` ends that wait as if the panel never answered.
// `data` is the file's base64, decoded in its own buffer.
Result<std::string> save_file(platform::App& app, const SaveFolder& folder, std::string name, std::string mime,
    platform::PayloadText data, std::stop_token stop = {});
Result<std::string> open_pdf(platform::App& app, std::string name, platform::PayloadText data);

// Strict standard base64 (padding required, no white space inside; white
// space around the text is trimmed), or "Neplatné dáta súboru (base64).".
Result<std::string> decode_file_data(std::string_view data);
// The same, decoded within `data`'s own buffer, so a large payload is held
// once while it is decoded; on success `data` holds the bytes, on failure its
// content is unspecified.
Result<void> decode_file_data_in_place(std::string& data);
Result<void> decode_file_data_in_place(platform::PayloadText& data);

// A file name safe to suggest or to write into the preview folder: the last
// path part without control and reserved characters, trimmed of white space
// and dots, "dokument" when nothing is left; with `extension`, the name ends
// in "." + extension (the name's own letter case is kept).
std::string sanitize_file_name(std::string_view name, std::optional<std::string_view> extension = std::nullopt);

// The folder the save panel starts in: the remembered folder, else the
// Downloads folder, else the home folder, each only when it names an
// existing folder (links followed); none when none does. Without a start
// folder the panel would open in the process's working folder, which means
// nothing to the user.
std::optional<std::filesystem::path> save_panel_start_folder(const std::optional<std::filesystem::path>& remembered,
    const std::optional<std::filesystem::path>& downloads, const std::optional<std::filesystem::path>& home);

// The save panel for a suggested (cleaned) name, the page's MIME type and
// the folder to start in.
platform::SavePanel save_panel_for(const std::string& suggested_name, std::string_view mime,
    std::optional<std::filesystem::path> start_dir);

// Shows `panel` through the event loop and waits for the user: the chosen
// path, none inside when the user cancelled, or none outside when the panel's
// answer never came (it could not be shown, or `stop` was requested).
std::optional<std::optional<std::filesystem::path>> save_dialog_blocking(platform::App& app, platform::SavePanel panel,
    std::stop_token stop);

// The system temporary folder joined with the bundle identifier.
std::filesystem::path preview_dir(platform::App& app);

// Deletes PDF previews at least `max_age_seconds` old; 0 deletes them all.
void sweep_pdf_previews(platform::App& app, std::uint64_t max_age_seconds);

} // namespace tovek::bridge
