// Any page payload through the shell's reader of call arguments and then the
// argument reader: no crash, and every failure is one of the toolkit's texts
// or a reader error that quotes nothing of the input.
#include "main/call_payload.h"
#include "calls/args.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template<typename T>
void expect_toolkit_text(const tovek::Result<T>& result)
{
    if (result.ok())
        return;
    const auto& text = result.error();
    if (!text.starts_with("command fuzz_cmd missing required key ") && !text.starts_with("invalid args `"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The second half, when there is one, also travels as a large string.
    platform::RawPayload raw{std::string(text), {}};
    if (auto split = text.find('\n'); split != std::string_view::npos) {
        raw.json = std::string(text.substr(0, split));
        raw.strings.emplace_back("data", platform::PayloadText(std::string(text.substr(split + 1))));
    }
    auto payload = shell::read_call_payload(std::move(raw), 1 << 16, 16);
    if (!payload.ok()) {
        // Errors name the fault and its position, never the input's text.
        for (char c : payload.error()) {
            if (c == '"' || c == '\'')
                std::abort();
        }
        return 0;
    }
    if (!payload->json.is_object())
        std::abort();
    calls::ArgReader args("fuzz_cmd", payload->json, payload->texts);
    expect_toolkit_text(args.string("name"));
    expect_toolkit_text(args.u64("seq"));
    auto company = args.uuid("companyId");
    expect_toolkit_text(company);
    if (company.ok() && (company->size() != 36 || calls::parse_uuid(*company) != *company))
        std::abort();
    expect_toolkit_text(args.optional_bool("installOnQuit"));
    // Copied and then taken, the same text.
    auto copied = args.string("data");
    expect_toolkit_text(copied);
    auto taken = args.take_text("data");
    expect_toolkit_text(taken);
    if (copied.ok() != taken.ok() || (copied.ok() && *copied != taken->view()))
        std::abort();
    return 0;
}
