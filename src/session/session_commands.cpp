#include "session/session_commands.h"

// Seams until the sign-in and sign-out commands land.
namespace tovek::session {

Result<std::string> store_session(platform::App&, SessionState&, std::string) { return make_error("Táto funkcia ešte nie je dostupná."); }
Result<std::string> refresh_session(platform::App&, std::shared_ptr<platform::Window>) { return make_error("Táto funkcia ešte nie je dostupná."); }
Result<std::string> clear_session(platform::App&, SessionState&) { return make_error("Táto funkcia ešte nie je dostupná."); }

} // namespace tovek::session
