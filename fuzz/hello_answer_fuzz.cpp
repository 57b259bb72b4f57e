// Any answer body through the hello-answer and action-answer readers: no
// crash, no hang; a proof that reads is half the length of its hex text.
#include "replica/loopback.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto proof = read_hello_proof(body);
    if (proof.ok() && proof->size() * 2 > size)
        std::abort();
    for (int status : {200, 204, 401, 409, 500})
        (void)read_action_answer(status, body);
    return 0;
}
