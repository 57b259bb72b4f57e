/*
 * Checks the strict JSON reader and the record view built over its values. parse_strict takes a
 * whole text and gives either one value or an error that names a place or a depth but never quotes
 * the text. The parameterised cases pin which inputs count as a single clean value.
 * RecordView::open binds a parsed value to a fixed list of Field entries. It accepts an object
 * keyed by field name or an array in field order, and fields are then read by their index in that
 * list.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

#include <array>

namespace tovek::json {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
};

class ParseStrict : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseStrict, AcceptsOnlyOneCleanValue)
{
    auto& c = GetParam();
    auto parsed = parse_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? parsed->dump() : parsed.error());
}

// Depth counts every array and object. 127 brackets around an object make 128 levels and pass,
// while 128 make 129 and fail. The NUL case gives its string an explicit length of 3, since a
// plain literal would end at the NUL. Brackets inside a string, even after an escaped quote, add
// no depth.
INSTANTIATE_TEST_SUITE_P(Cases, ParseStrict,
    ::testing::Values(
        ParseCase{"object", R"({"a":1})", true},
        ParseCase{"surrounding_json_white_space", " \t\r\n{\"a\":1}\n\t ", true},
        ParseCase{"trailing_text", R"({"a":1} x)", false},
        ParseCase{"second_value", R"({"a":1}{})", false},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", false},
        ParseCase{"repeated_key", R"({"a":1,"a":1})", false},
        ParseCase{"repeated_key_nested", R"({"a":{"b":1,"b":2}})", false},
        ParseCase{"repeated_key_inside_array", R"([{"b":1},{"b":1,"b":2}])", false},
        ParseCase{"same_key_in_sibling_objects", R"([{"b":1},{"b":2}])", true},
        ParseCase{"invalid_utf8_in_string", "{\"a\":\"\xC3\x28\"}", false},
        ParseCase{"form_feed_is_not_json_white_space", "\f{}", false},
        ParseCase{"comment", "{} // x", false},
        ParseCase{"empty", "", false},
        ParseCase{"nul_after_value", std::string("{}\0", 3), false},
        ParseCase{"nested_128_deep", std::string(127, '[') + "{}" + std::string(127, ']'), true},
        ParseCase{"nested_129_deep", std::string(128, '[') + "{}" + std::string(128, ']'), false},
        ParseCase{"brackets_inside_strings", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStrict, ReportsARepeatedKeyByItsDepthWithoutQuotingIt)
{
    // The outer object is depth 1 and the inner one depth 2; the message gives that depth but not
    // the repeated key.
    auto parsed = parse_strict(R"({"a":{"tvd_secret":"a","tvd_secret":"b"}})");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "duplicate key in an object at depth 2");
}

TEST(ParseStrict, ReportsASyntaxErrorByLineAndColumnWithoutQuotingTheText)
{
    auto parsed = parse_strict("{\n  \"token\": \"tvd_secret\" x}");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "syntax error at line 2 column 25");
}

TEST(ParseStrict, RefusesADeeplyNestedValueByItsPlaceBeforeBuildingIt)
{
    // Copying or writing such a value would recurse once per level and end
    // the process on its stack.
    std::string deep = R"({"syncEnabled":true,"lastError":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The prefix before the brackets is 32 characters and its object is depth 1, so the k-th
    // bracket opens depth k+1 at column 32+k. Depth 129 is reached at the 128th bracket, column
    // 160.
    auto parsed = parse_strict(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "nesting deeper than 128 at line 1 column 160");
}

// Views address fields by position here: 0 is token, 1 is user and 2 is the optional companyId.
constexpr std::array<Field, 3> fields{{{"token"}, {"user"}, {"companyId", Presence::Optional}}};

TEST(RecordView, ReadsTheObjectFormInAnyOrderSkippingUnknownKeys)
{
    auto value = *parse_strict(R"({"extra":[1,2],"user":null,"token":"t"})");
    auto view = RecordView::open(value, "Thing", fields);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(*view->string(0), "t");
    EXPECT_TRUE(view->any(1).is_null());
    EXPECT_TRUE(view->has(1));
    EXPECT_FALSE(view->has(2));
    EXPECT_EQ(*view->optional_string(2), std::nullopt);
}

TEST(RecordView, NamesAMissingRequiredField)
{
    auto value = *parse_strict(R"({"token":"t"})");
    auto view = RecordView::open(value, "Thing", fields);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), "missing field `user`");
}

TEST(RecordView, ReadsTheArrayFormInDeclaredOrder)
{
    auto value = *parse_strict(R"(["t",{"id":"u"},"c"])");
    auto view = RecordView::open(value, "Thing", fields);
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(*view->string(0), "t");
    EXPECT_EQ(view->any(1)["id"], "u");
    EXPECT_EQ(**view->optional_string(2), "c");
}

TEST(RecordView, RefusesArraysOfTheWrongLengthNamingTheStruct)
{
    for (auto text : {R"(["t"])", R"(["t",null,null,"x"])"}) {
        auto value = *parse_strict(text);
        auto view = RecordView::open(value, "Thing", fields);
        ASSERT_FALSE(view.ok()) << text;
        EXPECT_NE(view.error().find("struct Thing"), std::string::npos) << view.error();
    }
}

TEST(RecordView, RefusesOtherKindsNamingTheStruct)
{
    auto view = RecordView::open(Value("text"), "Session", fields);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), "invalid type: string, expected struct Session");
}

TEST(RecordView, UnsignedReaderRefusesNegativeFractionalAndOversized)
{
    constexpr std::array<Field, 1> one{{{"n"}}};
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{R"({"n":0})", true}, {R"({"n":255})", true}, {R"({"n":256})", false}, {R"({"n":-1})", false},
        {R"({"n":2.5})", false}, {R"({"n":"7"})", false}, {R"({"n":7.0})", false}};
    for (auto& c : cases) {
        auto value = *parse_strict(c.text);
        auto view = RecordView::open(value, "N", one);
        ASSERT_TRUE(view.ok());
        // Only whole, non-negative numbers up to the given maximum pass. 256 is over 255, and 7.0
        // is refused like 2.5 although its value is whole, as is the string "7".
        EXPECT_EQ(view->unsigned_integer(0, 255).ok(), c.ok) << c.text;
    }
}

} // namespace
} // namespace tovek::json
