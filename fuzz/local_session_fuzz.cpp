// Any answer of the sidecar to "open": the session reader never crashes, and
// the replica window's answer is either a success object or the one refusal.
#include "session/session_commands.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::session;
    std::string body(reinterpret_cast<const char*>(data), size);
    auto answer = local_refresh_answer(body);
    if (answer.ok()) {
        if (!answer->starts_with(R"({"ok":true,"token":)"))
            std::abort();
    } else if (answer.error() != "Neplatná lokálna relácia.") {
        std::abort();
    }
    return 0;
}
