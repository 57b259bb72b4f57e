/*
 * Tests guard_boundary, guard_boundary_or and guard_page_call, which run a callback and catch
 * whatever it throws. guard_boundary returns whether the body finished, and guard_boundary_or
 * returns the body's value or a fallback. guard_page_call hands a fixed text to a rejection
 * callback. Each caught throw becomes one ERROR log line naming the boundary and the thrown type,
 * never the exception's message.
 */
#include "common/boundary.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <new>
#include <stdexcept>
#include <thread>

namespace tovek {
namespace {

using testing::LogCapture;

TEST(BoundaryGuard, ABodyThatReturnsRunsOnceAndLogsNothing)
{
    LogCapture logs;
    int runs = 0;
    EXPECT_TRUE(guard_boundary("a test callback", [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(logs.lines().empty());
}

// Each kind of throw is caught and logged by its kind; the message, which
// may quote input, never reaches the log.
struct ThrowCase {
    const char* label;
    void (*thrower)();
    const char* kind;
};

// The secret-like text sits in each message. The parse case throws on unterminated JSON containing
// it, and throwing 42 or a string literal shows that non-exception types are caught too.
const ThrowCase throw_cases[] = {
    {"runtime_error", [] { throw std::runtime_error("tvd_secret-token"); }, "std::runtime_error"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
    {"json_parse_error", [] { auto parsed = nlohmann::json::parse(R"({"deviceToken":"tvd_secret-token")"); (void)parsed; }, "nlohmann::"},
    {"not_an_exception", [] { throw 42; }, "int"},
    {"string_literal", [] { throw "tvd_secret-token"; }, "char const*"},
};

class BoundaryGuardThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(BoundaryGuardThrows, IsCaughtAndLoggedByKindOnly)
{
    LogCapture logs;
    EXPECT_FALSE(guard_boundary("a test callback", GetParam().thrower));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 checks that the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind("ERROR tovek_shell a test callback failed: unexpected ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().kind), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("tvd_secret"), std::string::npos) << lines[0];
}

// Each instantiated test is named by its case label.
INSTANTIATE_TEST_SUITE_P(Kinds, BoundaryGuardThrows, ::testing::ValuesIn(throw_cases),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BoundaryGuard, AnswersTheFallbackWhenTheBodyThrows)
{
    LogCapture logs;
    EXPECT_EQ(guard_boundary_or("a test callback", -1, [] { return 7; }), 7);
    // Only the throwing call logs, so there is exactly one line.
    EXPECT_EQ(guard_boundary_or("a test callback", -1, []() -> int { throw std::logic_error("x"); }), -1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(BoundaryGuard, APageCallWhoseBodyThrowsIsRejected)
{
    LogCapture logs;
    std::vector<std::string> rejections;
    guard_page_call(
        "a test command", [] { throw std::out_of_range("tvd_secret-token"); },
        [&](std::string text) { rejections.push_back(std::move(text)); });
    // The rejection text is fixed and carries nothing from the exception.
    EXPECT_EQ(rejections, std::vector<std::string>{"the command failed with an internal error"});
    EXPECT_FALSE(logs.contains("tvd_secret"));
}

TEST(BoundaryGuard, APageCallThatAnswersIsNotRejected)
{
    std::vector<std::string> rejections;
    bool answered = false;
    guard_page_call("a test command", [&] { answered = true; }, [&](std::string text) { rejections.push_back(std::move(text)); });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(rejections.empty());
}

TEST(BoundaryGuard, AThrowingRejectionIsCaughtToo)
{
    LogCapture logs;
    guard_page_call(
        "a test command", [] { throw std::runtime_error("first"); }, [](std::string) { throw std::runtime_error("second"); });
    // Both the body's throw and the rejection's throw are caught, each logged once.
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(BoundaryGuard, AThreadBodyThatThrowsEndsTheThreadNotTheProcess)
{
    LogCapture logs;
    // An exception escaping a std::thread body would call std::terminate. Guarding the body lets
    // the thread end and join return.
    std::thread thread([] { guard_boundary("a test thread", [] { throw std::runtime_error("x"); }); });
    thread.join();
    EXPECT_TRUE(logs.contains("a test thread failed: unexpected std::runtime_error"));
}

} // namespace
} // namespace tovek
