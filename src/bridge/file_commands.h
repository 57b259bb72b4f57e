#pragma once

#include "common/result.h"
#include "platform/app.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovek::prefs {
class PrefsState;
}

namespace tovek::bridge {

// Raised for the whole of a save and while a page prints; above 0 holds an
// update install back.
extern std::atomic<std::uint64_t> busy_operations;

// The command bodies; each gives its compact JSON answer or the Slovak text.
Result<std::string> save_file(platform::App& app, prefs::PrefsState& prefs, std::string name, std::string mime, std::string data);
Result<std::string> open_pdf(platform::App& app, std::string name, std::string data);

// The system temporary folder joined with the bundle identifier.
std::filesystem::path preview_dir(platform::App& app);

// Deletes PDF previews at least `max_age_seconds` old; 0 deletes them all.
void sweep_pdf_previews(platform::App& app, std::uint64_t max_age_seconds);

} // namespace tovek::bridge
