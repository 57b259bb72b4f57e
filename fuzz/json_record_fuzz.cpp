// Any text through the strict JSON reader and a record view: no crash, no hang.
#include "common/json_record.h"

#include <array>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::json;
    auto parsed = parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    static constexpr std::array<Field, 3> fields{{{"a"}, {"b", Presence::Optional}, {"c", Presence::Optional}}};
    auto view = RecordView::open(*parsed, "Fuzz", fields);
    if (view) {
        (void)view->string(0);
        (void)view->optional_unsigned_integer(1, 255);
        (void)view->optional_boolean(2);
    }
    (void)parsed->dump();
    return 0;
}
