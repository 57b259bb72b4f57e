/*
 * Checks LoadRetries, which turns each failed page load into an optional notice and an optional
 * retry time. Only an unreachable server is retried, after a wait that doubles from 5 s up to 60
 * s; a refused load shows a notice and ends the spell; a load stopped on purpose changes nothing.
 * Callers report failures with failed, poll take_due_retry with the current time and call loaded
 * when a page arrives. The count of unreachable failures in a row sets the next wait.
 */
#include "platform/load_retries.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovek::platform {
namespace {

using namespace std::chrono_literals;

// A zero time point; only offsets from it matter.
const LoadTime start{};

TEST(LoadRetryWait, StartsAtAFewSecondsAndBacksOffToOnceAMinute)
{
    std::vector<std::chrono::seconds> waits;
    for (std::size_t failures = 1; failures <= 8; ++failures)
        waits.push_back(load_retry_wait(failures));
    // The wait is 5 s times 2 to the power of (failures − 1), capped at 60 s: the fifth failure
    // would give 80 s and is cut to 60 s.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s}));
    // Even a huge failure count gives the cap.
    EXPECT_EQ(load_retry_wait(1'000'000), 60s);
}

struct FailureCase {
    const char* name;
    LoadFailure failure;
    std::optional<NoticeReason> notice;
    std::optional<std::chrono::seconds> retry_after;
};

class LoadRetriesAfterOneFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadRetriesAfterOneFailure, ShowTheNoticeAndRetryOnlyAnUnreachableServer)
{
    LoadRetries retries;
    // The retry time in the returned step is also what planned_retry reports afterwards.
    auto step = retries.failed(GetParam().failure, start);
    EXPECT_EQ(step.notice, GetParam().notice);
    std::optional<LoadTime> expected_retry;
    if (GetParam().retry_after)
        expected_retry = start + *GetParam().retry_after;
    EXPECT_EQ(step.retry_at, expected_retry);
    EXPECT_EQ(retries.planned_retry(), expected_retry);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadRetriesAfterOneFailure,
    ::testing::Values(FailureCase{"StoppedOnPurpose", LoadFailure::Stopped, std::nullopt, std::nullopt},
        FailureCase{"Unreachable", LoadFailure::Unreachable, NoticeReason::Unreachable, 5s},
        FailureCase{"Refused", LoadFailure::Refused, NoticeReason::LoadFailed, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadRetries, KeepTryingAnUnreachableServerEverMoreCalmly)
{
    LoadRetries retries;
    auto now = start;
    std::vector<std::chrono::seconds> waits;
    for (int attempt = 0; attempt < 7; ++attempt) {
        auto step = retries.failed(LoadFailure::Unreachable, now);
        ASSERT_TRUE(step.retry_at) << attempt;
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*step.retry_at - now));
        // Not due a moment early, due on time, and taken once.
        EXPECT_FALSE(retries.take_due_retry(*step.retry_at - 1ms)) << attempt;
        EXPECT_TRUE(retries.take_due_retry(*step.retry_at)) << attempt;
        EXPECT_FALSE(retries.take_due_retry(*step.retry_at + 1h)) << attempt;
        now = *step.retry_at + 200ms; // the retry's own load fails a little later
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
    // Seven failures, each coming after its own retry, are counted without a reset.
    EXPECT_EQ(retries.unreachable_in_a_row(), 7u);
}

TEST(LoadRetries, APageThatLoadsEndsTheRetriesAndTheNextSpellStartsCalmAgain)
{
    LoadRetries retries;
    (void)retries.failed(LoadFailure::Unreachable, start);
    (void)retries.failed(LoadFailure::Unreachable, start + 5s);
    // loaded gives true only while a retry spell is running and ends it, so a second call gives
    // false.
    EXPECT_TRUE(retries.loaded());
    EXPECT_FALSE(retries.planned_retry());
    EXPECT_FALSE(retries.take_due_retry(start + 1h));
    EXPECT_FALSE(retries.loaded());

    auto step = retries.failed(LoadFailure::Unreachable, start + 2h);
    // The count was reset, so the first wait of the new spell is 5 s again, not 20 s.
    EXPECT_EQ(step.retry_at, start + 2h + 5s);
}

TEST(LoadRetries, AServerThatAnswersWithARefusedLoadEndsTheRetries)
{
    LoadRetries retries;
    (void)retries.failed(LoadFailure::Unreachable, start);
    (void)retries.failed(LoadFailure::Unreachable, start + 5s);
    // A refused load shows the load-failed notice, plans no retry and resets the count.
    auto refused = retries.failed(LoadFailure::Refused, start + 15s);
    EXPECT_EQ(refused.notice, NoticeReason::LoadFailed);
    EXPECT_FALSE(refused.retry_at);
    EXPECT_FALSE(retries.take_due_retry(start + 1h));

    auto step = retries.failed(LoadFailure::Unreachable, start + 20s);
    // After the reset the wait is 5 s again, not 20 s.
    EXPECT_EQ(step.retry_at, start + 25s);
}

TEST(LoadRetries, ALoadStoppedOnPurposeKeepsThePlannedRetry)
{
    LoadRetries retries;
    (void)retries.failed(LoadFailure::Unreachable, start);
    EXPECT_FALSE(retries.failed(LoadFailure::Stopped, start + 1s).notice);
    // Stopped leaves the retry planned for start + 5 s and the count of one as they were.
    EXPECT_EQ(retries.planned_retry(), start + 5s);
    EXPECT_EQ(retries.unreachable_in_a_row(), 1u);
}

} // namespace
} // namespace tovek::platform
