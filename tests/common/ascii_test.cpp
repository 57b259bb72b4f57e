/*
 * Tests plus_decimal, which reads an unsigned 64-bit decimal after at most one plus sign, and
 * trim_header_text, which strips spaces and tabs and strips a trailing line end only when told one
 * is present.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tovek {
namespace {

TEST(PlusDecimal, ReadsDigitsAfterAtMostOnePlus)
{
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // Leading zeros are fine. One past UINT64_MAX yields nullopt rather than wrapping. Any space,
    // minus sign or hex prefix is refused.
    const Case cases[] = {
        {"0", 0},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plus_decimal(c.text), c.value) << c.text;
}

TEST(TrimHeaderText, TakesTheLineEndOnlyWhenAskedTo)
{
    EXPECT_EQ(trim_header_text(" \tvalue \t"), "value");
    EXPECT_EQ(trim_header_text(" value\r\n"), "value\r\n");
    // With LineEnd::Present, the mixed trailing spaces, CR and LF all go.
    EXPECT_EQ(trim_header_text(" value \r \n", LineEnd::Present), "value");
    // Only the end is trimmed, so a leading CR LF stays.
    EXPECT_EQ(trim_header_text("\r\nvalue", LineEnd::Present), "\r\nvalue");
    EXPECT_EQ(trim_header_text(" \t ", LineEnd::Present), "");
}

} // namespace
} // namespace tovek
