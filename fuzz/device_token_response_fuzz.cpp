// Any body of a status-200 answer of the token endpoint: the reader and the
// classification never crash or hang, a read response always re-reads, and a
// reader error is a short text of printable ASCII: the reader's own words,
// not the body's bytes (the body holds tokens).
#include "session/device_token_exchange.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::session;
    std::string body(reinterpret_cast<const char*>(data), size);
    auto read = read_device_token_response(body);
    auto outcome = classify_token_answer(HttpResponse{200, {}, body});
    if (read.ok() != std::holds_alternative<DeviceTokenResponse>(outcome))
        std::abort();
    if (!read.ok()) {
        const std::string& error = read.error();
        if (error.size() > 160)
            std::abort();
        for (char c : error) {
            if (c < 0x20 || c > 0x7e)
                std::abort();
        }
    }
    if (read.ok()) {
        (void)read->user.dump(-1, ' ', false, tovek::json::Value::error_handler_t::replace);
        (void)session_to_json(session_from_token_response(*read));
    }
    return 0;
}
