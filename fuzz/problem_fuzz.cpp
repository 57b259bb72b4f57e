// Any body of a refused exchange: the reader never crashes, and the
// classification always gives one of the five accepted codes.
#include "session/device_token_exchange.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::session;
    std::string body(reinterpret_cast<const char*>(data), size);
    (void)read_problem(body);
    auto outcome = classify_token_answer(HttpResponse{401, {}, body});
    const auto* error = std::get_if<RefreshError>(&outcome);
    const auto* rejected = error ? std::get_if<RefreshError::Rejected>(&error->kind) : nullptr;
    if (!rejected)
        std::abort();
    static constexpr std::array<std::string_view, 5> codes{
        "device_revoked", "device_expired", "user_deactivated", "user_not_found", "device_token_invalid"};
    bool known = false;
    for (auto code : codes)
        known = known || rejected->code == code;
    if (!known)
        std::abort();
    return 0;
}
