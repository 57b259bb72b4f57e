// Any page payload through the argument reader and any posted message
// through the page-message reader: no crash, and every failure is one of the
// toolkit's texts.
#include "common/json_record.h"
#include "platform/args.h"
#include "platform/page_invoke_script.h"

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
    (void)platform::read_page_message(text, "k");

    auto payload = json::parse_strict(text);
    if (!payload.ok())
        return 0;
    platform::ArgReader args("fuzz_cmd", *payload);
    expect_toolkit_text(args.string("name"));
    expect_toolkit_text(args.u64("seq"));
    auto company = args.uuid("companyId");
    expect_toolkit_text(company);
    if (company.ok() && (company->size() != 36 || platform::parse_uuid(*company) != *company))
        std::abort();
    expect_toolkit_text(args.optional_bool("installOnQuit"));
    return 0;
}
