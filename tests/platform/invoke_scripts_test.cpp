// The desktop backend's page-call scripts (src/platform/gtk/invoke_page.js and
// invoke_relay.js, compiled into the backend as they are) run in a real
// JavaScript engine (node) against a page stand-in; skipped where node is not
// installed.
#include "common/build_config.h"
#include "common/json_record.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tovek::platform {
namespace {

const std::string gtk_dir = std::string(TOVEK_SOURCE_DIR) + "/src/platform/gtk/";

class InvokeScriptsInPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("node --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "node is not installed";
    }

    // Makes the calls (async function bodies) in a page at `href` whose shell
    // gives `answers` in turn; gives what the shell received and how each
    // call settled.
    json::Value run(std::vector<std::string> calls, json::Value answers = json::Value::array(),
        std::vector<std::string> scripts = {gtk_dir + "invoke_relay.js", gtk_dir + "invoke_page.js"})
    {
        json::Value scenario{{"scripts", scripts}, {"href", "https://app.tovek.sk/doklady?x=1"}, {"calls", calls}, {"answers", answers}};
        return testing::run_node_harness("platform/invoke_scripts_harness.js", scenario, m_dir.path());
    }

    testing::TempDir m_dir;
};

TEST_F(InvokeScriptsInPage, ACallTravelsAsJsonTextAndItsAnswerIsParsedInThePage)
{
    auto page = run({"const answer = await window.__TOVEK_INVOKE__('save_file', { name: 'a.txt', n: 7, nested: { list: [1, null, 'ž'] } });"
                     "return [Object.keys(answer), answer.path];"},
        json::Value::parse(R"([{"reply":"1{\"path\":\"/tmp/a.txt\",\"b\":1,\"a\":2}"}])"));
    EXPECT_EQ(page["received"], json::Value::parse(R"([{"cmd":"save_file","url":"https://app.tovek.sk/doklady?x=1",
        "args":"{\"name\":\"a.txt\",\"n\":7,\"nested\":{\"list\":[1,null,\"ž\"]}}","strings":[],"units":53}])"));
    // The keys come in the order the shell wrote them.
    EXPECT_EQ(page["outcomes"][0]["resolved"], json::Value::parse(R"([["path","b","a"],"/tmp/a.txt"])"));
    EXPECT_EQ(page["invokeType"], "function");
}

TEST_F(InvokeScriptsInPage, LargeWellFormedStringsTravelBesideTheText)
{
    auto page = run({"return await window.__TOVEK_INVOKE__('save_file', { name: 'a', data: 'A'.repeat(70000) });",
        "return await window.__TOVEK_INVOKE__('save_file', { name: 'b', data: 'A'.repeat(70000) + '\\uD800' });"});
    EXPECT_EQ(page["received"], json::Value::parse(R"([
        {"cmd":"save_file","url":"https://app.tovek.sk/doklady?x=1","args":"{\"name\":\"a\"}","strings":["data","<70000 characters>"],"units":70016},
        {"cmd":"save_file","url":"https://app.tovek.sk/doklady?x=1","args":"<70028 characters>","strings":[],"units":70028}])"));
}

TEST_F(InvokeScriptsInPage, WhatJsonCannotHoldIsRejectedInThePage)
{
    auto page = run({"const a = {}; a.self = a; return await window.__TOVEK_INVOKE__('save_file', a);",
        "return await window.__TOVEK_INVOKE__('save_file', { f: () => 1 });",
        "return await window.__TOVEK_INVOKE__('get_session');"});
    EXPECT_EQ(page["received"].size(), 1u) << "only the last call reached the shell";
    EXPECT_EQ(page["received"][0]["cmd"], "get_session");
    EXPECT_EQ(page["received"][0]["args"], "{}");
    EXPECT_TRUE(page["outcomes"][0]["rejected"].get<std::string>().starts_with("Converting circular structure to JSON"))
        << page["outcomes"][0];
    EXPECT_TRUE(page["outcomes"][1].contains("rejected")) << page["outcomes"][1];
    EXPECT_EQ(page["outcomes"][2], json::Value::parse(R"({"resolved":{}})"));
}

TEST_F(InvokeScriptsInPage, RejectionsKeepTheirWholeText)
{
    auto page = run({"return await window.__TOVEK_INVOKE__('get_session\\u0000junk');", "return await window.__TOVEK_INVOKE__(42);",
                        "return await window.__TOVEK_INVOKE__('drop_me_now');"},
        json::Value::parse(R"([{"reply":"0Command get_session\u0000junk not allowed by ACL"},{"reply":"0Command 42 not allowed by ACL"},
            {"fail":"the shell dropped the call without an answer"}])"));
    EXPECT_EQ(page["received"][0]["cmd"], std::string("get_session\0junk", 16));
    EXPECT_EQ(page["received"][1]["cmd"], "42");
    EXPECT_EQ(page["outcomes"], json::Value::parse(R"([{"rejected":"Command get_session\u0000junk not allowed by ACL"},
        {"rejected":"Command 42 not allowed by ACL"},{"rejected":"the shell dropped the call without an answer"}])"));
}

TEST_F(InvokeScriptsInPage, ASecondRunKeepsTheFirstFunction)
{
    auto page = run({"const first = window.__TOVEK_INVOKE__; window.__TOVEK_INVOKE__ = null; return first === window.__TOVEK_INVOKE__;"},
        json::Value::array(), {gtk_dir + "invoke_relay.js", gtk_dir + "invoke_page.js", gtk_dir + "invoke_page.js"});
    EXPECT_EQ(page["outcomes"], json::Value::parse(R"([{"resolved":true}])"));
}

} // namespace
} // namespace tovek::platform
