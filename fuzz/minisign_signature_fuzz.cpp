// Any .minisig text (and any key text) through the minisign readers and the
// check of a fixed package: no crash, no hang, and nothing the fuzzer makes
// verifies against the real key.
#include "updater/minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::updater;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_minisign_public_key(text);
    auto signature = read_minisign_signature(text);
    if (!signature)
        return 0;
    (void)trusted_comment_names_version(signature->trusted_comment, "0.3.0");
    // The key of the seed corpus; a signature over other bytes or with an
    // edited comment must never pass.
    auto verified = verify_minisign("fuzzed package", text, "RWStY43vWq5L/7HBACm9Dt7fXMIo70VL1fw147KrulhNBV+wJ2WTdqer");
    if (verified)
        std::abort();
    return 0;
}
