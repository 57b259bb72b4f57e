/*
 * Checks the text that carries a launch's arguments and working folder. Writing then reading gives
 * the same values, and bytes that are not UTF-8 come back as U+FFFD.
 */
#include "platform/launch_message.h"

#include <gtest/gtest.h>

namespace tovek::platform {
namespace {

TEST(LaunchMessage, RoundTripsArgumentsAndFolder)
{
    Launch launch{{"/usr/bin/tovek-shell", "--recover-outbox", "a b", "čšž"}, "/home/user/Dokumenty"};
    auto read = read_launch_message(write_launch_message(launch));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->args, launch.args);
    EXPECT_EQ(read->cwd, launch.cwd);
}

TEST(LaunchMessage, ArgumentsThatAreNotUtf8ArriveReplaced)
{
    Launch launch{{"tovek-shell", std::string("bad\xff")}, "/"};
    auto read = read_launch_message(write_launch_message(launch));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->args[1], "bad\xEF\xBF\xBD");
}

TEST(LaunchMessage, RefusesMalformedMessages)
{
    // Each text breaks one rule: cwd missing, args not an array, an argument that is not a string,
    // cwd given twice, text after the object, or nothing at all.
    for (std::string_view text : {
             R"({"args":["a"]})",
             R"({"args":"a","cwd":"/"})",
             R"({"args":[1],"cwd":"/"})",
             R"({"args":[],"cwd":"/","cwd":"/x"})",
             R"({"args":[],"cwd":"/"} trailing)",
             "",
         }) {
        EXPECT_FALSE(read_launch_message(text).ok()) << text;
    }
}

} // namespace
} // namespace tovek::platform
