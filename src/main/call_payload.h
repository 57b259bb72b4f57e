#pragma once

#include "common/result.h"
#include "platform/commands.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

// The arguments of a page call are hostile input: they are read with bounds
// on size and nesting, strings whole, and errors that name the kind of fault
// and its position but never quote what the page sent.
namespace tovek::shell {

// The most bytes of arguments one call may carry: a 50 MB file in base64 fits.
inline constexpr std::size_t max_payload_bytes = std::size_t{128} * 1024 * 1024;
// The deepest nesting of arrays and objects in one call's arguments.
inline constexpr std::size_t max_payload_depth = 64;

// A call's arguments once read: the JSON object and the large strings beside
// it, which stay in the buffers they were read into.
struct CallArguments {
    nlohmann::json json;
    platform::LargeTexts texts;
};

// The arguments, checked: the whole size, the nesting, the JSON text and the
// large strings' UTF-8. A payload that is not an object has no keys and reads
// as an empty object. Errors are the reason only; the caller names the command.
Result<CallArguments> read_call_payload(platform::RawPayload raw, std::size_t max_bytes = max_payload_bytes,
    std::size_t max_depth = max_payload_depth);

} // namespace tovek::shell
