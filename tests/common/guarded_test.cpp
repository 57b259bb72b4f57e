/*
 * Tests Guarded, which holds a value behind a lock. copy returns a copy, set replaces the value,
 * and with runs a callback on it under the lock and returns the callback's result. wait_for blocks
 * until a predicate holds, a stop is requested or the timeout passes. Changes through set and with
 * both wake a waiter.
 */
#include "common/guarded.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace tovek {
namespace {

TEST(Guarded, HandsOutTheValueUnderItsLock)
{
    Guarded<std::optional<std::string>> text;
    EXPECT_EQ(text.copy(), std::nullopt);
    text.set("první");
    // The callback changes the value in place, and its return value passes out of with.
    auto length = text.with([](std::optional<std::string>& value) {
        value->append("!");
        return value->size();
    });
    // Comparing with the size of the same literal keeps the test independent of how many bytes the
    // í takes.
    EXPECT_EQ(length, std::string("první!").size());
    EXPECT_EQ(text.copy(), "první!");
    const auto& read_only = text;
    // A const Guarded still offers with, passing a const reference.
    EXPECT_TRUE(read_only.with([](const std::optional<std::string>& value) { return value.has_value(); }));
}

TEST(Guarded, AWaiterWakesOnAChange)
{
    Guarded<int> count(0);
    std::atomic<int> looks{0};
    std::atomic<bool> woke{false};
    std::jthread waiter([&](std::stop_token stop) {
        // A one-hour timeout means only a wake-up or a stop can end this wait within the test.
        woke = count.wait_for(stop, std::chrono::hours(1), [&](int value) {
            ++looks;
            return value == 2;
        });
    });
    // The waiter looked once and found nothing; the changes below can only
    // take the lock once it waits, so only a wake-up brings it back.
    ASSERT_TRUE(testing::wait_until([&] { return looks.load() > 0; })) << "the waiter to look";
    count.set(1);
    // set makes the value 1, so the predicate stays false. with then makes it 2, so with must also
    // wake the waiter.
    count.with([](int& value) { ++value; });
    EXPECT_TRUE(testing::wait_until([&] { return woke.load(); })) << "the waiter to wake";
    waiter.request_stop();
}

TEST(Guarded, AWaiterGivesUpWhenStopped)
{
    Guarded<int> count(0);
    std::optional<bool> woke;
    std::jthread waiter([&](std::stop_token stop) {
        woke = count.wait_for(stop, std::chrono::hours(1), [](int value) { return value == 2; });
    });
    // Whether the stop comes before or during the wait, wait_for returns false and leaves the
    // count untouched.
    waiter.request_stop();
    waiter.join();
    EXPECT_EQ(woke, false);
    EXPECT_EQ(count.copy(), 0);
}

} // namespace
} // namespace tovek
