// The sidecar's readers of page and cloud input, as pure functions.
#include "cloud.h"
#include "common/utf8.h"
#include "protocol.h"

#include <gtest/gtest.h>

namespace tovek::replica {
namespace {

// Concatenates piece the given number of times, giving an empty string for zero; bytes and
// characters differ, so repeat("Š", 200) is 200 characters but 400 bytes of UTF-8.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Every field here must already pass both readers, since each case replaces just one field and
// expects acceptance to hinge on it alone.
Json document_body()
{
    return {{"kind", "invoice"}, {"number", "F-1"}, {"issueDate", "2026-12-01"}, {"partner", "Alfa"}, {"totalCents", 100},
        {"currency", "EUR"}, {"note", ""}};
}

// One case: field is the key replaced in the body, value its new text, accepted whether both
// readers must take it; name only labels the case.
struct FieldLimit {
    const char* name;
    const char* field;
    std::string value;
    bool accepted;
};

// Prints only the label, so a failing case is not shown as hundreds of repeated characters.
void PrintTo(const FieldLimit& value, std::ostream* os) { *os << value.name; }

class FieldLimitTest : public ::testing::TestWithParam<FieldLimit> {};

// Limits count characters as the form does: a name full of diacritics is as
// long as it looks, however many bytes it takes.
TEST_P(FieldLimitTest, CountsCharacters)
{
    auto body = document_body();
    body[GetParam().field] = GetParam().value;
    EXPECT_EQ(read_document(body).ok(), GetParam().accepted);

    // The cloud's documents for "prepare" are read by the same rules.
    auto cloud = body;
    // The cloud's document also carries an id; a fixed one is added so that the field under test
    // still decides alone.
    cloud["id"] = "7f3c9e2a-1b4d-4c6e-8a0f-2d4b6c8e0a1c";
    EXPECT_EQ(document_from_cloud(cloud).ok(), GetParam().accepted);
}

// Cases straddle each limit in characters: 200 four-byte "😀" are 800 bytes and still pass, while
// 65 one-byte letters are refused though far fewer bytes.
INSTANTIATE_TEST_SUITE_P(Fields, FieldLimitTest,
    ::testing::Values(FieldLimit{"Partner200Diacritics", "partner", repeat("Š", 200), true},
        FieldLimit{"Partner201Diacritics", "partner", repeat("Š", 201), false},
        FieldLimit{"Partner200FourByteCharacters", "partner", repeat("😀", 200), true},
        FieldLimit{"Number64Diacritics", "number", repeat("č", 64), true},
        FieldLimit{"Number65Letters", "number", repeat("c", 65), false},
        FieldLimit{"Note2000Diacritics", "note", repeat("ľ", 2000), true},
        FieldLimit{"Note2001Diacritics", "note", repeat("ľ", 2001), false},
        FieldLimit{"EmptyPartner", "partner", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompanyAnswer, KeepsANameOf200CharactersWithDiacritics)
{
    const std::string company_id = "c0ffee00-1234-4abc-8def-0123456789ab";
    auto name = repeat("Ž", 200);
    Json answer{{"company", {{"id", company_id}, {"name", name}}}, {"documents", Json::array()}};
    // The answer is passed as serialised text, along with the company id it must match.
    auto read = read_company_answer(answer.dump(), company_id);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->name, name);
}

struct Reason {
    const char* name;
    Json reason;
    std::string expected;
};

void PrintTo(const Reason& value, std::ostream* os) { *os << value.name; }

class RefusalReasonTest : public ::testing::TestWithParam<Reason> {};

TEST_P(RefusalReasonTest, IsKeptAndCutAtACharacter)
{
    Operation sent;
    sent.id = "op-1";
    Json item{{"id", "op-1"}, {"status", "refused"}};
    // A null reason leaves the key out, so the Missing case tests the fallback text.
    if (!GetParam().reason.is_null())
        item["reason"] = GetParam().reason;
    auto results = read_push_answer(Json{{"results", Json::array({item})}}.dump(), {sent});
    ASSERT_TRUE(results.ok()) << results.error();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_FALSE((*results)[0].accepted);
    EXPECT_EQ((*results)[0].reason, GetParam().expected);
    EXPECT_TRUE(is_valid_utf8((*results)[0].reason));
}

// The expectations fit a 500-byte cut that backs off to a character boundary: 300 "ž" (600 bytes)
// keep 250 (500 bytes), and 499 "a" plus "ž" (501 bytes) lose the whole "ž" instead of half of it.
INSTANTIATE_TEST_SUITE_P(Reasons, RefusalReasonTest,
    ::testing::Values(Reason{"Short", "Číslo už existuje.", "Číslo už existuje."},
        Reason{"LongDiacritics", repeat("ž", 300), repeat("ž", 250)},
        Reason{"CharacterAcrossTheLimit", repeat("a", 499) + "ž", repeat("a", 499)},
        Reason{"ControlCharactersBecomeSpaces", "a\nb", "a b"},
        Reason{"Missing", nullptr, "Server operáciu odmietol."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovek::replica
