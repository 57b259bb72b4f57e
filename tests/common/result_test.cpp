/*
 * Checks Result, the value-or-error type, and its macros. Asking a failure for its value, or a
 * success for its error, throws a BrokenInvariant whose message gives a place but not the held
 * text. ASSIGN_OR_RETURN and RETURN_IF_ERROR hand an error unchanged to a caller with the same
 * error type. A plain error passed up into a KindedError result arrives with kind Failed and its
 * text kept.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovek {
namespace {

// The checks hold in every build type, so a wrong access is a caught failure
// rather than a read of the wrong member.
TEST(ResultChecks, AskingAFailureForItsValueThrows)
{
    Result<int> failed = make_error("no");
    EXPECT_THROW((void)failed.value(), BrokenInvariant);
    EXPECT_THROW((void)*failed, BrokenInvariant);
    EXPECT_THROW((void)std::move(failed).value(), BrokenInvariant);
}

TEST(ResultChecks, AskingASuccessForItsErrorThrows)
{
    Result<int> done = 1;
    EXPECT_THROW((void)done.error(), BrokenInvariant);
    Result<void> nothing;
    EXPECT_THROW((void)nothing.error(), BrokenInvariant);
    EXPECT_THROW((void)std::move(nothing).take_error(), BrokenInvariant);
}

TEST(ResultChecks, TheFailureNamesWhereButNotTheValue)
{
    Result<std::string> failed = make_error("tvd_secret-token");
    try {
        (void)failed.value();
        FAIL() << "no throw";
    } catch (const BrokenInvariant& broken) {
        std::string what = broken.what();
        EXPECT_EQ(what.rfind("broken invariant at ", 0), 0u) << what;
        EXPECT_EQ(what.find("tvd_secret"), std::string::npos) << what;
    }
}

// An error type that carries the cause, as callers that branch on it need.
struct LookupError {
    enum class Kind { Missing, Locked } kind;
    std::string detail;
    // The defaulted comparison lets EXPECT_EQ compare whole errors, kind and detail together.
    bool operator==(const LookupError&) const = default;
};

// Zero gives Missing, a negative key gives Locked, and any other key gives ten times itself.
Result<int, LookupError> look_up(int key)
{
    if (key == 0)
        return LookupError{LookupError::Kind::Missing, "none"};
    if (key < 0)
        return LookupError{LookupError::Kind::Locked, "keyring locked"};
    return key * 10;
}

Result<int, LookupError> doubled(int key)
{
    // On failure the LookupError is returned as it is; for key 3, found is 30 and the result is
    // 60.
    ASSIGN_OR_RETURN(int found, look_up(key));
    return found * 2;
}

Result<void, LookupError> checked(int key)
{
    // Only the error of look_up matters here; its value is dropped.
    RETURN_IF_ERROR(look_up(key));
    return {};
}

TEST(ResultKinds, TheKindTravelsThroughTheMacros)
{
    struct Case {
        int key;
        std::optional<int> value;
        std::optional<LookupError> error;
    };
    const Case cases[] = {
        {3, 60, std::nullopt},
        {0, std::nullopt, LookupError{LookupError::Kind::Missing, "none"}},
        {-1, std::nullopt, LookupError{LookupError::Kind::Locked, "keyring locked"}},
    };
    for (const auto& c : cases) {
        auto got = doubled(c.key);
        auto done = checked(c.key);
        ASSERT_EQ(got.ok(), c.value.has_value()) << c.key;
        ASSERT_EQ(done.ok(), c.value.has_value()) << c.key;
        if (c.value) {
            EXPECT_EQ(*got, *c.value);
            continue;
        }
        EXPECT_EQ(got.error(), *c.error);
        EXPECT_EQ(done.error(), *c.error);
        EXPECT_EQ(std::move(got).take_error().kind, c.error->kind);
    }
}

TEST(ResultKinds, ATextErrorStillReadsAsItsText)
{
    Result<void> failed = make_error("Kľúčenka nie je dostupná");
    // error() of a plain-text Result reads as a reference to its text, non-ASCII characters
    // included.
    const std::string& text = failed.error();
    EXPECT_EQ(text, "Kľúčenka nie je dostupná");
    Result<int> also = make_error("x");
    EXPECT_EQ(std::move(also).take_error().text, "x");
}

enum class StepKind { Failed, Refused };

Result<int> plain_step(bool fail)
{
    if (fail)
        return make_error("disk full");
    return 1;
}

Result<int, KindedError<StepKind>> kinded_step(int input)
{
    if (input < 0)
        return KindedError<StepKind>(StepKind::Refused, "Záporné číslo.");
    // plain_step fails only for input 0, and that plain error comes out as StepKind::Failed; for
    // input 2, base is 1 and the result is 3.
    ASSIGN_OR_RETURN(int base, plain_step(input == 0));
    return base + input;
}

TEST(ResultKinds, APlainErrorPassedUpIsTheModulesPlainFailure)
{
    auto refused = kinded_step(-1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, StepKind::Refused);
    EXPECT_EQ(refused.error().text, "Záporné číslo.");

    auto failed = kinded_step(0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, StepKind::Failed);
    // plain() gives back the plain error held inside the kinded one.
    EXPECT_EQ(std::move(failed).take_error().plain().text, "disk full");

    EXPECT_EQ(*kinded_step(2), 3);
}

} // namespace
} // namespace tovek
