/*
 * Tests the JSON records Profile, Checkout, LockedCheckout and DeviceBinding. Writers emit compact
 * JSON with keys in declared order. Readers accept either an object or a positional array and
 * normalise UUIDs to hyphenated lower case from bare, braced, urn: or upper-case spellings. They
 * skip unknown keys and trailing whitespace. They refuse empty input, duplicate keys, missing or
 * mistyped fields, wrong array lengths and trailing text, with errors naming the record.
 * uuid_bytes yields a UUID's 16 bytes in the order its hex digits appear.
 */
#include "replica/records.h"

#include <gtest/gtest.h>

namespace tovek::replica {
namespace {

// Fields are user, device, company, matching the key order of profile_json.
const Profile profile{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

constexpr const char* profile_json = R"({"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"})";

TEST(RecordsTest, WritersAreCompactWithKeysInDeclaredOrder)
{
    EXPECT_EQ(to_json(profile), profile_json);
    EXPECT_EQ(to_json(Checkout{profile, true}), std::string(R"({"profile":)") + profile_json + R"(,"offline":true})");
    // The quote inside the token is written escaped as \", and DeviceBinding uses snake_case keys
    // where Profile uses camelCase.
    EXPECT_EQ(to_json(LockedCheckout{profile, "tvd_x\"y"}), std::string(R"({"profile":)") + profile_json + R"(,"token":"tvd_x\"y"})");
    EXPECT_EQ(to_json(DeviceBinding{profile.user_id, profile.device_id, "ab"}),
        R"({"user_id":"11111111-2222-4333-8444-555555555555","device_id":"66666666-7777-4888-9999-aaaaaaaaaaaa","digest":"ab"})");
}

TEST(RecordsTest, EveryRecordReadsBackWhatItsWriterWrote)
{
    EXPECT_EQ(read_profile(to_json(profile)).value(), profile);
    // Round-trips cover offline false as well as true.
    EXPECT_EQ(read_checkout(to_json(Checkout{profile, false})).value(), (Checkout{profile, false}));
    EXPECT_EQ(read_locked_checkout(to_json(LockedCheckout{profile, "tvd_1"})).value(), (LockedCheckout{profile, "tvd_1"}));
    DeviceBinding binding{profile.user_id, profile.device_id, "00ff"};
    EXPECT_EQ(read_device_binding(to_json(binding)).value(), binding);
}

struct UuidForm {
    std::string name;
    std::string company_id;
};

class ProfileUuidFormTest : public ::testing::TestWithParam<UuidForm> {};

TEST_P(ProfileUuidFormTest, ReadsAndWritesBackHyphenatedLowercase)
{
    // Only companyId varies. Each spelling must read as the hyphenated lower-case form and write
    // back exactly profile_json.
    auto text = R"({"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":")"
        + GetParam().company_id + "\"}";
    auto read = read_profile(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->company_id, "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");
    EXPECT_EQ(to_json(*read), profile_json);
}

INSTANTIATE_TEST_SUITE_P(EveryAcceptedForm, ProfileUuidFormTest,
    ::testing::Values(UuidForm{"Hyphenated", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"},
        UuidForm{"UpperCase", "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"},
        UuidForm{"BareHex", "bbbbbbbbcccc4ddd8eeeffffffffffff"},
        UuidForm{"Braced", "{bbbbbbbb-cccc-4ddd-8eee-ffffffffffff}"},
        UuidForm{"Urn", "urn:uuid:bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordsTest, CheckoutReadsTheArrayFormAndSkipsUnknownKeys)
{
    // The array form is positional: [profile, offline].
    auto array = read_checkout(std::string("[") + profile_json + ",true]");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(*array, (Checkout{profile, true}));

    // Keys in another order, an unknown key and trailing spaces with a newline are all accepted.
    auto extra = read_checkout(std::string(R"({"note":1,"offline":false,"profile":)") + profile_json + "}  \n");
    ASSERT_TRUE(extra.ok()) << extra.error();
    EXPECT_FALSE(extra->offline);

    // A nested profile may itself be an array, and its bare-hex user id is normalised to the
    // fixture's hyphenated form.
    auto profile_as_array = read_checkout(R"({"profile":["11111111222243338444555555555555","66666666-7777-4888-9999-aaaaaaaaaaaa","bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"],"offline":true})");
    ASSERT_TRUE(profile_as_array.ok()) << profile_as_array.error();
    EXPECT_EQ(profile_as_array->profile, profile);
}

struct Refused {
    std::string name;
    std::string text;
    std::string error_part;
};

class CheckoutRefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(CheckoutRefusedTest, IsRefusedNamingTheRecord)
{
    auto read = read_checkout(GetParam().text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(GetParam().error_part), std::string::npos) << read.error();
}

// An empty error_part matches any message, since every string contains the empty string. A
// duplicated offline key is refused even though each value is valid.
INSTANTIATE_TEST_SUITE_P(Cases, CheckoutRefusedTest,
    ::testing::Values(Refused{"Empty", "", ""},
        Refused{"OfflineTwice", std::string(R"({"profile":)") + profile_json + R"(,"offline":true,"offline":false})", ""},
        Refused{"OfflineMissing", std::string(R"({"profile":)") + profile_json + "}", "offline"},
        Refused{"OfflineAsString", std::string(R"({"profile":)") + profile_json + R"(,"offline":"true"})", "Checkout"},
        Refused{"ShortArray", std::string("[") + profile_json + "]", "struct Checkout with 2 elements"},
        Refused{"LongArray", std::string("[") + profile_json + ",true,1]", "Checkout"},
        Refused{"TrailingText", std::string("[") + profile_json + ",true] x", ""},
        Refused{"CompanyNotUuid", R"({"profile":{"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"42"},"offline":true})", "Profile"},
        Refused{"CompanyAsNumber", R"({"profile":{"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":42},"offline":true})", "Profile"},
        Refused{"ShortProfileArray", R"({"profile":["11111111-2222-4333-8444-555555555555"],"offline":true})", "struct Profile with 3 elements"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordsTest, LockedCheckoutAndBindingNeedTheirStrings)
{
    // A numeric token is refused, and so is a device_id that is not a UUID.
    EXPECT_FALSE(read_locked_checkout(std::string(R"({"profile":)") + profile_json + R"(,"token":7})").ok());
    EXPECT_FALSE(read_device_binding(R"({"user_id":"11111111-2222-4333-8444-555555555555","device_id":"x","digest":"ab"})").ok());
    auto short_array = read_device_binding(R"(["11111111-2222-4333-8444-555555555555"])");
    ASSERT_FALSE(short_array.ok());
    EXPECT_NE(short_array.error().find("struct DeviceBinding with 3 elements"), std::string::npos) << short_array.error();
    // The upper-case device id in array form comes back lower case.
    auto array = read_device_binding(R"(["11111111-2222-4333-8444-555555555555","66666666-7777-4888-9999-AAAAAAAAAAAA","ab"])");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->device_id, "66666666-7777-4888-9999-aaaaaaaaaaaa");
}

TEST(RecordsTest, UuidBytesFollowTheText)
{
    // The hyphens are dropped and each pair of hex digits becomes one byte in order. For example,
    // "123e4567" gives 0x12, 0x3e, 0x45, 0x67.
    auto bytes = uuid_bytes("123e4567-e89b-12d3-a456-426614174000");
    std::array<std::uint8_t, 16> expected{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    EXPECT_EQ(bytes, expected);
}

} // namespace
} // namespace tovek::replica
