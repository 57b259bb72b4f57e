#include "bridge/file_commands.h"

// Seams until the file commands land.
namespace tovek::bridge {

std::atomic<std::uint64_t> busy_operations{0};

Result<std::string> save_file(platform::App&, prefs::PrefsState&, std::string, std::string, std::string) { return make_error("Táto funkcia ešte nie je dostupná."); }
Result<std::string> open_pdf(platform::App&, std::string, std::string) { return make_error("Táto funkcia ešte nie je dostupná."); }

std::filesystem::path preview_dir(platform::App& app) { return app.paths().temp_dir.value_or("/tmp") / "sk.tovek.shell"; }

void sweep_pdf_previews(platform::App&, std::uint64_t) { }

} // namespace tovek::bridge
