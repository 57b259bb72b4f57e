/*
 * Tests the session's JSON form, the refresh-error texts, the shared current-session state and the
 * cloud client's settings. Sessions are written with session_to_json and read back through the
 * read helper, which parses strictly and fails the test on any error. The tests check key order,
 * the four-element array form, refused shapes, dropped extra members and the failure on text that
 * is not UTF-8. SessionState starts with no session and is driven through set_current_session,
 * then read with current_session and current_session_json.
 */
#include "session/session.h"

#include "session/http_client.h"

#include <gtest/gtest.h>

namespace tovek::session {
namespace {

// Parses `text` strictly and builds a Session from it, marking the test failed on either error; a
// default Session comes back then, so the caller's own checks still run.
Session read(std::string_view text)
{
    auto value = json::parse_strict(text);
    EXPECT_TRUE(value.ok());
    auto session = session_from_json(*value);
    EXPECT_TRUE(session.ok()) << session.error();
    return session.ok() ? *session : Session{};
}

TEST(SessionJson, WritesKeysInDeclaredOrderAndSortsObjectsInsideUser)
{
    // The user object is given with name before id. The expected text has id first, so objects
    // inside user are written with sorted keys, and no company is written as null.
    Session s{"t", json::Value::parse(R"({"name":"Ján","id":"u"})"), std::nullopt, "2026-12-12T10:00:00Z"};
    EXPECT_EQ(session_to_json(s), R"({"token":"t","user":{"id":"u","name":"Ján"},"companyId":null,"expiresAt":"2026-12-12T10:00:00Z"})");
}

TEST(SessionJson, RoundTripsASessionWithoutCompany)
{
    Session s{"t", json::Value::parse(R"({"id":"u"})"), std::nullopt, "e"};
    EXPECT_EQ(read(session_to_json(s)), s);
}

TEST(SessionJson, ReadsNullUserAndMissingCompany)
{
    auto s = read(R"({"token":"t","user":null,"expiresAt":"e"})");
    EXPECT_TRUE(s.user.is_null());
    EXPECT_EQ(s.company_id, std::nullopt);
}

TEST(SessionJson, ReadsTheArrayFormOfExactlyFourElements)
{
    // The array form carries token, user, company id and expiry by position; the checks below
    // refuse five elements and three.
    auto s = read(R"(["t",{"id":"u"},null,"e"])");
    EXPECT_EQ(s.token, "t");
    EXPECT_EQ(s.user["id"], "u");
    EXPECT_FALSE(session_from_json(json::Value::parse(R"(["t",{"id":"u"},null,"e","x"])")).ok());
    EXPECT_FALSE(session_from_json(json::Value::parse(R"(["t",{"id":"u"},null])")).ok());
}

TEST(SessionJson, RefusesWhatIsNotASession)
{
    // Each must be refused: one lacks user, one has numeric user and companyId, one has a numeric
    // token, and one is a bare string.
    for (auto text : {R"({"token":"t","expiresAt":"e"})", R"({"token":"t","user":1,"companyId":5,"expiresAt":"e"})",
             R"({"token":1,"user":1,"expiresAt":"e"})", R"("session")"}) {
        EXPECT_FALSE(session_from_json(json::Value::parse(text)).ok()) << text;
    }
    // A number is neither an object nor an array, and the error text names the type that was
    // expected.
    auto kind = session_from_json(json::Value(7));
    ASSERT_FALSE(kind.ok());
    EXPECT_NE(kind.error().find("expected struct Session"), std::string::npos);
}

TEST(SessionJson, IgnoresAndDropsExtraMembers)
{
    // The unknown member "extra" is read without error and is not written back.
    auto s = read(R"({"token":"t","user":null,"companyId":"c","expiresAt":"e","extra":1})");
    EXPECT_EQ(session_to_json(s), R"({"token":"t","user":null,"companyId":"c","expiresAt":"e"})");
}

TEST(SessionJson, WritingTextThatIsNotUtf8Fails)
{
    // The token's bytes are not valid UTF-8, so writing into `out` gives an error instead of text.
    Session s{"\xC3\x28", nullptr, std::nullopt, "e"};
    std::string out;
    EXPECT_FALSE(session_to_json(s, out).ok());
}

TEST(RefreshErrorText, MatchesTheDisplayTexts)
{
    EXPECT_EQ(refresh_error_text({RefreshError::NoToken{}}), "no device token in the keychain");
    EXPECT_EQ(refresh_error_text({RefreshError::Unreachable{}}), "cloud unreachable");
    EXPECT_EQ(refresh_error_text({RefreshError::Rejected{"device_revoked", false}}), "rejected: device_revoked (wipeRequested: false)");
    EXPECT_EQ(refresh_error_text({RefreshError::Rejected{"user_not_found", true}}), "rejected: user_not_found (wipeRequested: true)");
    EXPECT_EQ(refresh_error_text({RefreshError::Keychain{"locked"}}), "keychain: locked");
}

TEST(SessionState, HoldsOneCurrentSessionAndItsTextForPages)
{
    // With no session set, the page text is the JSON literal null.
    SessionState state(nullptr);
    EXPECT_EQ(current_session(state), std::nullopt);
    EXPECT_EQ(*current_session_json(state), "null");
    set_current_session(state, Session{"t", json::Value::parse(R"({"name":"Ján","id":"u"})"), "c", "e"});
    EXPECT_EQ(current_session(state)->token, "t");
    EXPECT_EQ(*current_session_json(state), R"({"token":"t","user":{"id":"u","name":"Ján"},"companyId":"c","expiresAt":"e"})");
    // A session whose text cannot be written makes current_session_json give an error; it is not
    // given as text.
    set_current_session(state, Session{"\xC3\x28", nullptr, std::nullopt, "e"});
    EXPECT_EQ(current_session_json(state).error(), "the session holds text that is not valid UTF-8");
    set_current_session(state, std::nullopt);
    EXPECT_EQ(current_session(state), std::nullopt);
    EXPECT_EQ(*current_session_json(state), "null");
}

// The cloud client's settings are what the cloud and its operators see.
TEST(CloudClientOptions, NameTheShellWaitTwentySecondsAndNeverFollowRedirects)
{
    auto options = cloud_client_options("0.2.1");
    EXPECT_EQ(options.user_agent, "tovek-shell/0.2.1 (macos)");
    EXPECT_EQ(options.timeout, std::chrono::seconds(20));
    EXPECT_FALSE(options.follow_redirects);
}

} // namespace
} // namespace tovek::session
