/*
 * Checks the pieces that decide whether an update is mandatory and who gets it during a rollout.
 * health_from_text reads the cloud's health answer into a minimum and a latest shell version.
 * below_minimum and the semantic-version helpers compare those versions with the running one.
 * check_cloud_health fetches the answer over the session's HTTP client and sets the mandatory flag
 * in the status record. The rollout tests check how a percentage is read from an offer, when a
 * drawn place holds an install back, how that place is drawn from random bytes, and that it is
 * kept in prefs across calls.
 */
#include "updater/health.h"

#include "common/semver.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "support/fake_platform.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace tovek::updater {
namespace {

using testing::FakeApp;
using testing::FakeHttpClient;
using testing::LogCapture;

// One health answer. readable says whether it should parse; min and latest are the expected client
// versions.
struct HealthCase {
    const char* name;
    const char* text;
    bool readable;
    std::optional<std::string> min;
    std::optional<std::string> latest;
};

class HealthReader : public ::testing::TestWithParam<HealthCase> { };

TEST_P(HealthReader, ReadsOrRefuses)
{
    const auto& c = GetParam();
    auto health = health_from_text(c.text);
    ASSERT_EQ(health.ok(), c.readable) << (health.ok() ? "read" : health.error());
    if (c.readable) {
        // Both versions are compared together as a single ClientHealth value.
        EXPECT_EQ(health->client, (ClientHealth{c.min, c.latest}));
    }
}

// The client part may be an object or a two-element array of [min, latest]. Arrays of any other
// length, null, non-string versions, repeated keys, trailing text and non-object roots are
// refused. A missing client, or an empty root array, reads as both versions absent.
INSTANTIATE_TEST_SUITE_P(Answers, HealthReader,
    ::testing::Values(HealthCase{"Object", R"({"client":{"minShellVersion":"0.3.0","latestShellVersion":"0.4.0"}})", true, "0.3.0", "0.4.0"},
        HealthCase{"ArrayForms", R"([["0.3.0",null]])", true, "0.3.0", std::nullopt},
        HealthCase{"OtherKeysSkipped", R"({"db":"ok","client":{"x":[1,{}],"latestShellVersion":"1.0.0"}})", true, std::nullopt, "1.0.0"},
        HealthCase{"MissingClient", R"({})", true, std::nullopt, std::nullopt},
        HealthCase{"EmptyArray", R"([])", true, std::nullopt, std::nullopt},
        HealthCase{"WhiteSpaceAround", " \n{\"client\":{}}\t", true, std::nullopt, std::nullopt},
        HealthCase{"NullClient", R"({"client":null})", false, std::nullopt, std::nullopt},
        HealthCase{"ClientArrayOfOne", R"({"client":["0.3.0"]})", false, std::nullopt, std::nullopt},
        HealthCase{"ClientArrayOfThree", R"({"client":["0.3.0",null,null]})", false, std::nullopt, std::nullopt},
        HealthCase{"NumberVersion", R"({"client":{"minShellVersion":3}})", false, std::nullopt, std::nullopt},
        HealthCase{"RepeatedKey", R"({"client":{},"client":{}})", false, std::nullopt, std::nullopt},
        HealthCase{"RepeatedInnerKey", R"({"client":{"minShellVersion":"1.0.0","minShellVersion":"1.0.0"}})", false, std::nullopt, std::nullopt},
        HealthCase{"TrailingText", R"({"client":{}} x)", false, std::nullopt, std::nullopt},
        HealthCase{"NotJson", "<html>", false, std::nullopt, std::nullopt},
        HealthCase{"StringRoot", R"("0.3.0")", false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BelowMinimum, VersionRules)
{
    // Pairs a minimum as the cloud might send it with whether version 0.2.1 is below it.
    struct Case {
        std::optional<std::string> minimum;
        bool below;
    } cases[] = {
        {std::nullopt, false},
        {"0.3.0", true},
        {" 0.3.0 \n", true},
        {"0.3", false},
        {"v0.3.0", false},
        {"0.2.1", false},
        {"0.2.1-rc.1", false},
        {"0.2.1+build.1", true},
        {"0.2.2-alpha", true},
        {"0.10.0", true},
        {"0.02.1", false},
        {"", false},
    };
    // The minimum is trimmed of surrounding whitespace but otherwise must be a full semantic
    // version: "0.3", a "v" prefix or a leading zero never makes the update mandatory. Comparison
    // is numeric (0.10.0 is above 0.2.1). A pre-release of 0.2.1 ranks below it, while build
    // metadata on 0.2.1 ranks above.
    for (const auto& c : cases)
        EXPECT_EQ(below_minimum(c.minimum, "0.2.1"), c.below) << c.minimum.value_or("(absent)");
}

TEST(CompareSemanticVersions, PrecedenceWithBuildAsTieBreaker)
{
    // The list is strictly ascending. Numeric pre-release parts compare as numbers (beta.2 <
    // beta.11), a pre-release ranks below its release, and build metadata breaks ties after
    // precedence (1.0.0 < 1.0.0+1 < 1.0.0+a).
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+a", "1.0.1", "1.1.0", "2.0.0"};
    // Each neighbouring pair is checked both ways, and each element against itself.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto lower = *parse_semantic_version(ascending[i]);
        auto higher = *parse_semantic_version(ascending[i + 1]);
        EXPECT_LT(compare_semantic_versions(lower, higher), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semantic_versions(higher, lower), 0) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_EQ(compare_semantic_versions(lower, lower), 0) << ascending[i];
    }
}

class CloudHealthTest : public ::testing::Test {
protected:
    // The session state carries the fake HTTP client, which the health check uses for its request.
    void SetUp() override
    {
        app.manage(std::make_shared<session::SessionState>(http));
        app.manage(state);
        shell::link_updater(app);
    }

    FakeApp app;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>(true);
};

TEST_F(CloudHealthTest, MinimumAboveTheRunningVersionMakesTheUpdateMandatory)
{
    LogCapture log;
    // The minimum " 0.3.0 " trims to 0.3.0, and 0.2.1 is below it, so the update becomes
    // mandatory.
    http->queue(200, R"({"client":{"minShellVersion":" 0.3.0 ","latestShellVersion":"0.4.0"}})");
    check_cloud_health(app);
    EXPECT_TRUE(state->health_checked);
    EXPECT_TRUE(state->status_record.copy().mandatory);
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].method, "GET");
    EXPECT_EQ(http->requests()[0].url, app.config().cloud_origin + "/api/health");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG tovek_shell::updater latest shell version announced by the cloud: 0.4.0",
                               "WARN tovek_shell::updater shell 0.2.1 is below the required minimum 0.3.0"}));

    // A later readable answer with an unusable minimum recomputes the flag and clears it.
    http->queue(200, R"({"client":{"minShellVersion":"0.3"}})");
    check_cloud_health(app);
    EXPECT_FALSE(state->status_record.copy().mandatory);
}

TEST_F(CloudHealthTest, TheLogShowsAnnouncedVersionsOnlyWhenTheyAreVersions)
{
    LogCapture log;
    // The latest version carries a newline and a second log-shaped line. The log prints "(not a
    // version)" instead, so text from the answer never reaches the log. The padded minimum still
    // trims to 1.0.0.
    http->queue(200, R"({"client":{"minShellVersion":"\n1.0.0\t","latestShellVersion":"9.9.9\n[2026-12-12][09:00:00][WARN][tovek_shell] forged"}})");
    check_cloud_health(app);
    EXPECT_TRUE(state->status_record.copy().mandatory);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG tovek_shell::updater latest shell version announced by the cloud: (not a version)",
                               "WARN tovek_shell::updater shell 0.2.1 is below the required minimum 1.0.0"}));
}

TEST_F(CloudHealthTest, UnreadableOrFailedAnswersLeaveMandatoryAsItWas)
{
    // A bad status code, a failed request and an unreadable body each log one debug line. None of
    // them changes mandatory or marks the check as done.
    state->status_record.with([&](UpdateStatus& status) { status.mandatory = true; });
    LogCapture log;
    http->queue(503, "{}");
    check_cloud_health(app);
    http->queue_failure("connection refused");
    check_cloud_health(app);
    http->queue(200, "{\"client\":null}");
    check_cloud_health(app);
    EXPECT_TRUE(state->status_record.copy().mandatory);
    EXPECT_FALSE(state->health_checked);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG tovek_shell::updater health check answered 503 Service Unavailable");
    EXPECT_EQ(lines[1], "DEBUG tovek_shell::updater health check skipped: connection refused");
    EXPECT_TRUE(lines[2].starts_with("DEBUG tovek_shell::updater unreadable health answer: ")) << lines[2];
}

TEST(CloudHealth, WithoutSessionStateNothingIsAsked)
{
    FakeApp app;
    auto state = std::make_shared<UpdaterState>(true);
    app.manage(state);
    shell::link_updater(app);
    // With no session state there is no HTTP client, so nothing is requested.
    check_cloud_health(app);
    EXPECT_FALSE(state->health_checked);
}

updater::UpdateOffer offer_with(const char* answer)
{
    // Builds an offer whose only content is the raw answer, which is all rollout_percent reads.
    updater::UpdateOffer offer;
    offer.raw_json = json::Value::parse(answer);
    return offer;
}

TEST(RolloutPercent, EveryShapeOfTheKey)
{
    struct Case {
        const char* answer;
        std::optional<unsigned> percent;
    } cases[] = {
        {R"({"version":"0.3.0"})", std::nullopt},
        {R"({"rollout":null})", std::nullopt},
        {R"({"rollout":0})", 0u},
        {R"({"rollout":42})", 42u},
        {R"({"rollout":100})", 100u},
        {R"({"rollout":101})", 0u},
        {R"({"rollout":-1})", 0u},
        {R"({"rollout":12.5})", 0u},
        {R"({"rollout":50.0})", 0u},
        {R"({"rollout":"50"})", 0u},
        {R"({"rollout":true})", 0u},
        {R"({"rollout":[50]})", 0u},
        {R"({"rollout":{"percent":50}})", 0u},
    };
    // A missing or null key means no rollout. Only whole numbers from 0 to 100 are taken as given;
    // anything else (out of range, fractional even when it is 50.0, a string, a bool, an array or
    // an object) reads as 0.
    for (const auto& c : cases)
        EXPECT_EQ(rollout_percent(offer_with(c.answer)), c.percent) << c.answer;
}

TEST(RolloutHoldsBack, PlaceFortyTwo)
{
    struct Case {
        std::optional<unsigned> percent;
        bool mandatory;
        bool manual;
        bool waits;
    } cases[] = {
        {std::nullopt, false, false, false},
        {42, false, false, true},
        {43, false, false, false},
        {42, false, true, false},
        {43, false, true, false},
        {0, false, true, true},
        {0, false, false, true},
        {0, true, false, false},
        {42, true, false, false},
        {100, false, false, false},
    };
    // Place 42 waits at 42 percent but not at 43, so a place is admitted when it is below the
    // percentage. A mandatory update never waits. A manual check skips a positive rollout but not
    // 0, and no rollout or 100 never holds anyone back.
    for (const auto& c : cases)
        EXPECT_EQ(rollout_holds_back(c.percent, c.mandatory, c.manual, 42), c.waits)
            << c.percent.value_or(999) << " mandatory " << c.mandatory << " manual " << c.manual;
}

TEST(DrawRolloutPlace, RedrawsHighBytesAndFallsBackTo99)
{
    // Builds a byte source that hands out the queued bytes in order, where nullopt stands for a
    // failed read.
    auto from = [](std::deque<std::optional<std::uint8_t>> bytes) {
        return [bytes]() mutable {
            auto byte = bytes.front();
            bytes.pop_front();
            return byte;
        };
    };
    // Bytes 0 to 199 map to byte mod 100 (142→42, 199→99), so each place gets exactly two bytes.
    // Bytes of 200 or more are redrawn (200, 255, then 3 gives 3). A failed read falls back to 99.
    EXPECT_EQ(draw_rollout_place(from({7})), 7);
    EXPECT_EQ(draw_rollout_place(from({199})), 99);
    EXPECT_EQ(draw_rollout_place(from({142})), 42);
    EXPECT_EQ(draw_rollout_place(from({200, 255, 3})), 3);
    EXPECT_EQ(draw_rollout_place(from({std::nullopt})), 99);
    EXPECT_EQ(draw_rollout_place(from({250, std::nullopt})), 99);
}

TEST(RolloutPlace, DrawnOnceAndKeptInPrefs)
{
    FakeApp app;
    app.manage(std::make_shared<prefs::PrefsState>());
    shell::link_updater(app);
    auto first = rollout_place(app);
    // The first draw is stored as rollout_bucket, and later calls return the stored place instead
    // of drawing again.
    EXPECT_LT(first, 100);
    EXPECT_EQ(prefs::load_prefs(app).rollout_bucket, first);
    EXPECT_EQ(rollout_place(app), first);
}

TEST(RolloutPlace, AStoredPlaceOf150IsDrawnAnewAndWrittenBack)
{
    FakeApp app;
    app.manage(std::make_shared<prefs::PrefsState>());
    shell::link_updater(app);
    // A stored place of 150 is out of range, so it is replaced by a fresh draw that is written
    // back. An in-range 17 is kept as it is.
    prefs::save_prefs(app, prefs::Prefs{std::nullopt, {}, 150});
    auto place = rollout_place(app);
    EXPECT_LT(place, 100);
    EXPECT_EQ(prefs::load_prefs(app).rollout_bucket, place);

    FakeApp kept;
    kept.manage(std::make_shared<prefs::PrefsState>());
    shell::link_updater(kept);
    prefs::save_prefs(kept, prefs::Prefs{std::nullopt, {}, 17});
    EXPECT_EQ(rollout_place(kept), 17);
}

} // namespace
} // namespace tovek::updater
