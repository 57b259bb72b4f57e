// Any standard output of the outbox tool through the reader of its count: no
// crash, and a count only for the one answer shape, read as its own digits.
#include "protocol/lines.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "outbox result: %s\n", what);
        std::abort();
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::protocol;
    std::string_view output(reinterpret_cast<const char*>(data), size);
    auto count = parse_outbox_result(output);

    // The shape, checked here on its own: the prefix, one optional "+", digits.
    constexpr std::string_view prefix = "TOVEK_OUTBOX ";
    auto text = trimmed(output);
    bool shaped = text.starts_with(prefix);
    std::string_view digits;
    if (shaped) {
        digits = text.substr(prefix.size());
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        shaped = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!shaped) {
        require(!count, "a count from an output of another shape");
        return 0;
    }

    auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    bool fits = significant.size() < 20 || (significant.size() == 20 && significant <= "18446744073709551615");
    require(count.has_value() == fits, "a count that fits was refused, or one that does not was accepted");
    if (count)
        require(std::to_string(*count) == (significant.empty() ? std::string("0") : std::string(significant)),
            "the count is not the number written");

    // White space around the line changes nothing.
    std::string padded = "\n \t" + std::string(output) + "\r\n";
    require(parse_outbox_result(padded) == count, "white space around the answer changed its count");
    return 0;
}
