#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

TEST(Utf8Test, AcceptsWellFormedText)
{
    for (std::string_view text : std::initializer_list<std::string_view>{"", "ascii /path", "\xC5\xBE\xC3\xBA\xC4\x8D", "\xE2\x80\x93", "\xF0\x9F\x93\x84", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", std::string_view("\0", 1)})
        EXPECT_TRUE(is_valid_utf8(text)) << ::testing::PrintToString(std::string(text));
}

TEST(Utf8Test, RefusesMalformedText)
{
    for (std::string_view text : std::initializer_list<std::string_view>{
             "\xFF", "\x80", "\xC3", "a\xC3(", "\xC0\xAF",   // stray, lone lead, truncated, bad continuation, overlong
             "\xE0\x80\xAF", "\xED\xA0\x80",                 // overlong, surrogate
             "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", // overlong, above U+10FFFF
             "\xE2\x80", "\xF0\x9F\x93"})                   // truncated at the end
        EXPECT_FALSE(is_valid_utf8(text)) << ::testing::PrintToString(std::string(text));
}

// Long ASCII runs are checked 32 and 8 bytes at a time: a fault is found
// wherever it sits against those blocks, and text after a long run is still
// read.
TEST(Utf8Test, FindsAFaultAtEveryPlaceInALongAsciiRun)
{
    for (std::size_t at = 0; at < 77; ++at) {
        std::string text(77, 'Q');
        text[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        text[at] = 'Q';
        text.insert(at, "\xC5\xBE");
        EXPECT_TRUE(is_valid_utf8(text)) << at;
        text.insert(at, "\xC5");
        EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
    EXPECT_TRUE(is_valid_utf8(std::string(1024 * 1024, 'Q') + "\xF0\x9F\x93\x84"));
    EXPECT_FALSE(is_valid_utf8(std::string(1024 * 1024, 'Q') + "\xF0\x9F\x93"));
}

TEST(Utf8Test, AsciiIsEveryByteBelow0x80WhereverTheOtherSits)
{
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii(std::string_view("a\0\x7F", 3)));
    for (std::size_t at = 0; at < 77; ++at) {
        std::string text(77, 'Q');
        EXPECT_TRUE(is_ascii(text));
        text[at] = '\x80';
        EXPECT_FALSE(is_ascii(text)) << at;
        text[at] = '\xC5';
        EXPECT_FALSE(is_ascii(text)) << at;
    }
}

} // namespace
} // namespace tovek
