/*
 * Tests the device binding kept in the keychain. token_identity reads the user and device from the
 * access token's second dot-separated part and compares them with the session's user.
 * bind_offline_boot stores the user, the device and the token's SHA-256 digest under
 * verified-device, and check_offline_boot then accepts a boot only for that same token.
 * lock_checkout_on_sign_out and forget_device_binding decide which records to write or remove at
 * sign-out. FakeApp's fake keychain lets each test peek at records, plant values and make get, set
 * or remove fail.
 */
#include "replica/device_binding.h"

#include "replica/keys.h"
#include "replica/replica_keychain.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace tovek::replica {
namespace {

// Keychain service under which every record in these tests is stored.
constexpr const char* service = "sk.tovek.shell.replica";
// Fixed ids in UUID form, since token_identity refuses a sub that is not a UUID.
constexpr const char* user = "11111111-2222-4333-8444-555555555555";
constexpr const char* device = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr const char* company = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
// Two distinct device tokens, so a binding for one can be shown not to verify the other.
constexpr const char* token = "tvd_current000000000000000000000000000000";
constexpr const char* other_token = "tvd_other00000000000000000000000000000000";

std::string base64url(std::string_view bytes)
{
    // URL-safe base64 without padding; the encoded length includes room for a terminating null, so
    // the string is cut back to its real length.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The default user member is an object whose id is the test user, which token_identity compares
// with the token's sub.
session::Session session_with(std::string access_token, std::string user_json = std::string(R"({"id":")") + user + "\"}")
{
    return session::Session{std::move(access_token), json::Value::parse(user_json), std::nullopt, "2099-01-01T00:00:00Z"};
}

std::string jwt(std::string_view payload)
{
    // A fixed header, the encoded payload and a placeholder signature; only the middle part
    // matters to the cases below.
    return "eyJhbGciOiJub25lIn0." + base64url(payload) + ".c2ln";
}

const std::string good_payload = std::string(R"({"sub":")") + user + R"(","device":")" + device + "\"}";

struct IdentityCase {
    std::string name;
    session::Session session;
    std::string expected; // the profile's device id, or the error text
    bool ok;
};

class TokenIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(TokenIdentityTest, ReadsTheTokensUserAndDevice)
{
    // The company id is passed in and copied into the identity unchanged.
    auto identity = token_identity(GetParam().session, company);
    ASSERT_EQ(identity.ok(), GetParam().ok) << (identity.ok() ? identity->device_id : identity.error());
    if (!identity.ok()) {
        EXPECT_EQ(identity.error(), GetParam().expected);
        return;
    }
    EXPECT_EQ(identity->user_id, user);
    EXPECT_EQ(identity->device_id, GetParam().expected);
    EXPECT_EQ(identity->company_id, company);
}

// Exact error texts the tests expect for an unreadable token and for ids that fail the checks.
constexpr const char* no_session = "Chýba relácia zariadenia.";
constexpr const char* invalid = "Neplatná identita zariadenia.";

// At least two parts are needed, and the second is read even when there are four. Padding, no dot,
// bad base64 or non-JSON give the first error. A missing or non-UUID sub, a bad session user, or a
// numeric device give the second. A sub that differs from the session user has its own text. A
// device id without hyphens and in upper case reads back lower-case and hyphenated.
INSTANTIATE_TEST_SUITE_P(Cases, TokenIdentityTest,
    ::testing::Values(IdentityCase{"TwoParts", session_with("h." + base64url(good_payload)), device, true},
        IdentityCase{"ThreeParts", session_with(jwt(good_payload)), device, true},
        IdentityCase{"FourPartsUsesTheSecond", session_with(jwt(good_payload) + ".extra"), device, true},
        IdentityCase{"UpperCaseSub", session_with("h." + base64url(R"({"sub":"11111111-2222-4333-8444-555555555555","device":"66666666777748889999AAAAAAAAAAAA"})")), device, true},
        IdentityCase{"Padded", session_with("h." + base64url(good_payload) + "=="), no_session, false},
        IdentityCase{"NoDot", session_with("abc"), no_session, false},
        IdentityCase{"NotBase64", session_with("h.***.s"), no_session, false},
        IdentityCase{"NotJson", session_with("h." + base64url("not json") + ".s"), no_session, false},
        IdentityCase{"SubMissing", session_with(jwt(std::string(R"({"device":")") + device + "\"}")), invalid, false},
        IdentityCase{"SubNotUuid", session_with(jwt(R"({"sub":"u-1","device":"66666666-7777-4888-9999-aaaaaaaaaaaa"})")), invalid, false},
        IdentityCase{"UserNotObject", session_with(jwt(good_payload), "\"x\""), invalid, false},
        IdentityCase{"UserIdNumber", session_with(jwt(good_payload), R"({"id":5})"), invalid, false},
        IdentityCase{"OtherUser", session_with(jwt(good_payload), R"({"id":"99999999-2222-4333-8444-555555555555"})"),
            "Nezhodná identita používateľa.", false},
        IdentityCase{"DeviceNumber", session_with(jwt(std::string(R"({"sub":")") + user + R"(","device":7})")), invalid, false}),
    [](const auto& info) { return info.param.name; });

class DeviceBindingTest : public ::testing::Test {
protected:
    std::optional<std::string> peek(std::string_view account) { return app.fake_keychain().peek(service, account); }
    void put(std::string_view account, std::string value) { app.fake_keychain().put(service, account, std::move(value)); }
    Profile profile() const { return Profile{user, device, company}; }
    // Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test on failure.
    void bind(const char* device_token) { ASSERT_TRUE(bind_offline_boot(app, session_with(jwt(good_payload)), device_token).ok()); }

    testing::FakeApp app;
};

TEST_F(DeviceBindingTest, ABindingVerifiesOnlyForItsToken)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    // The record holds user, device and the lower-case hex SHA-256 of the token, not the token
    // itself.
    EXPECT_EQ(peek("verified-device"), std::string(R"({"user_id":")") + user + R"(","device_id":")" + device + R"(","digest":")"
            + sha256_hex(token) + "\"}");
    EXPECT_TRUE(check_offline_boot(app, user, device, token).value());
    EXPECT_FALSE(check_offline_boot(app, user, device, other_token).value());
    // Swapping user and device fails, so each id must match in its own place.
    EXPECT_FALSE(check_offline_boot(app, device, user, token).value());
    // Binding again with another token replaces the record, and the first token stops verifying.
    ASSERT_NO_FATAL_FAILURE(bind(other_token));
    EXPECT_TRUE(check_offline_boot(app, user, device, other_token).value());
    EXPECT_FALSE(check_offline_boot(app, user, device, token).value());
}

TEST_F(DeviceBindingTest, AnIdentityFailureWritesNothing)
{
    // An opaque token has no dot, so identity fails before anything is written to the keychain.
    auto bound = bind_offline_boot(app, session_with("opaque"), token);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), "Chýba relácia zariadenia.");
    EXPECT_FALSE(peek("verified-device").has_value());
}

TEST_F(DeviceBindingTest, AWriteFailureIsTheKeychainsOwnText)
{
    // The keychain's own error text is passed through unchanged.
    app.fake_keychain().fail_operation("set", "read-only keyring");
    EXPECT_EQ(bind_offline_boot(app, session_with(jwt(good_payload)), token).error(), "read-only keyring");
}

TEST_F(DeviceBindingTest, AbsentUnreadableOrUpperCaseBindingsDoNotVerify)
{
    EXPECT_FALSE(check_offline_boot(app, user, device, token).value());
    // Malformed JSON reads as no binding, not as an error.
    put("verified-device", "{");
    EXPECT_FALSE(check_offline_boot(app, user, device, token).value());
    auto digest = sha256_hex(token);
    for (auto& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest comparison is case-sensitive, so an upper-case digest does not verify.
    put("verified-device", to_json(DeviceBinding{user, device, digest}));
    EXPECT_FALSE(check_offline_boot(app, user, device, token).value());
    // The array form, in user, device, digest order, also verifies.
    put("verified-device", std::string(R"([")") + user + R"(",")" + device + R"(",")" + sha256_hex(token) + "\"]");
    EXPECT_TRUE(check_offline_boot(app, user, device, token).value());
    app.fake_keychain().fail_operation("get", "locked");
    // Only a failing keychain read is an error, with the keychain's text after a fixed prefix.
    EXPECT_EQ(check_offline_boot(app, user, device, token).error(), "Kľúčenka nie je dostupná: locked");
}

TEST_F(DeviceBindingTest, SignOutLocksTheRunningSidecarsCompanyWhileTheBindingMatches)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    // With the binding matching the token, the running sidecar's profile is stored with that token
    // under "locked-" plus the user id.
    ASSERT_TRUE(lock_checkout_on_sign_out(app, std::string(token), profile()).ok());
    EXPECT_EQ(peek(std::string("locked-") + user), to_json(LockedCheckout{profile(), token}));
}

TEST_F(DeviceBindingTest, SignOutLocksTheSelectedOfflineCheckout)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    // true marks the selected checkout as offline; with no running profile given, that checkout is
    // the one locked.
    ASSERT_TRUE(store_selected_checkout(app, profile(), true).ok());
    ASSERT_TRUE(lock_checkout_on_sign_out(app, std::string(token), std::nullopt).ok());
    EXPECT_EQ(peek(std::string("locked-") + user), to_json(LockedCheckout{profile(), token}));
}

TEST_F(DeviceBindingTest, SignOutLocksNothingOtherwise)
{
    // Each of the three calls below succeeds, yet none may write a locked record.
    ASSERT_NO_FATAL_FAILURE(bind(token));
    ASSERT_TRUE(store_selected_checkout(app, profile(), false).ok());
    EXPECT_TRUE(lock_checkout_on_sign_out(app, std::string(token), std::nullopt).ok()); // checkout online
    EXPECT_TRUE(lock_checkout_on_sign_out(app, std::nullopt, profile()).ok());           // no token
    EXPECT_TRUE(lock_checkout_on_sign_out(app, std::string(other_token), profile()).ok()); // binding of another token
    EXPECT_FALSE(peek(std::string("locked-") + user).has_value());
}

TEST_F(DeviceBindingTest, ForgettingWithoutATokenKeepsTheDeviceKeyAndLockedCheckout)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    ASSERT_TRUE(store_selected_checkout(app, profile(), true).ok());
    // A device key record under user-device, which forgetting without a token must keep.
    put(std::string(user) + "-" + device, std::string(64, 'a'));
    ASSERT_TRUE(write_locked_checkout(app, LockedCheckout{profile(), token}).ok());
    // Without a token only the selected checkout and the binding are removed.
    ASSERT_TRUE(forget_device_binding(app, std::nullopt, false).ok());
    EXPECT_FALSE(peek("selected-checkout").has_value());
    EXPECT_FALSE(peek("verified-device").has_value());
    EXPECT_TRUE(peek(std::string(user) + "-" + device).has_value());
    EXPECT_TRUE(peek(std::string("locked-") + user).has_value());
}

TEST_F(DeviceBindingTest, ForgettingWithTheBoundTokenRemovesTheMatchingRecords)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    ASSERT_TRUE(store_selected_checkout(app, profile(), false).ok());
    // The locked record names an older token, yet forgetting with the bound token and true still
    // removes it along with the rest.
    ASSERT_TRUE(write_locked_checkout(app, LockedCheckout{profile(), "tvd_older"}).ok());
    ASSERT_TRUE(forget_device_binding(app, std::string(token), true).ok());
    EXPECT_FALSE(peek("verified-device").has_value());
    EXPECT_FALSE(peek("selected-checkout").has_value());
    EXPECT_FALSE(peek(std::string("locked-") + user).has_value());
}

TEST_F(DeviceBindingTest, ForgettingKeepsRecordsOfOtherDevicesAndOtherTokens)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    // Same user and company, but another device id.
    Profile elsewhere{user, "77777777-7777-4888-9999-aaaaaaaaaaaa", company};
    ASSERT_TRUE(store_selected_checkout(app, elsewhere, true).ok());
    ASSERT_TRUE(write_locked_checkout(app, LockedCheckout{elsewhere, token}).ok());

    ASSERT_TRUE(forget_device_binding(app, std::string(other_token), false).ok());
    EXPECT_TRUE(peek("verified-device").has_value()); // another token's binding stays

    // The bound token removes the binding, while both checkout records of the other device stay.
    ASSERT_TRUE(forget_device_binding(app, std::string(token), false).ok());
    EXPECT_FALSE(peek("verified-device").has_value());
    EXPECT_TRUE(peek("selected-checkout").has_value());
    EXPECT_TRUE(peek(std::string("locked-") + user).has_value());
}

// A damaged selected checkout must not keep sign-out from removing it.
TEST_F(DeviceBindingTest, ForgettingRemovesADamagedSelectedCheckout)
{
    // Truncated JSON must still be removed, and forgetting succeeds.
    put("selected-checkout", "{\"profile\":");
    ASSERT_TRUE(forget_device_binding(app, std::nullopt, false).ok());
    EXPECT_FALSE(peek("selected-checkout").has_value());

    // A failing read, unlike a damaged value, makes forgetting fail.
    app.fake_keychain().fail_operation("get", "locked");
    EXPECT_EQ(forget_device_binding(app, std::nullopt, false).error(), "Kľúčenka nie je dostupná: locked");
}

TEST_F(DeviceBindingTest, ForgettingStopsAtTheFirstFailure)
{
    ASSERT_NO_FATAL_FAILURE(bind(token));
    // Once removal fails, both with and without a token the first failure's text comes back after
    // a fixed prefix.
    app.fake_keychain().fail_operation("remove", "busy");
    EXPECT_EQ(forget_device_binding(app, std::nullopt, false).error(), "Kľúč sa nepodarilo odstrániť: busy");
    EXPECT_EQ(forget_device_binding(app, std::string(token), false).error(), "Kľúč sa nepodarilo odstrániť: busy");
}

} // namespace
} // namespace tovek::replica
