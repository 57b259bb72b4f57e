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
    // A small call is one text: name, address and arguments, a line apart.
    EXPECT_EQ(page["received"], json::Value::parse(R"([
        "save_file\nhttps://app.tovek.sk/doklady?x=1\n{\"name\":\"a.txt\",\"n\":7,\"nested\":{\"list\":[1,null,\"ž\"]}}"])"));
    // The keys come in the order the shell wrote them.
    EXPECT_EQ(page["outcomes"][0]["resolved"], json::Value::parse(R"([["path","b","a"],"/tmp/a.txt"])"));
    EXPECT_EQ(page["invokeType"], "function");
}

TEST_F(InvokeScriptsInPage, LargeWellFormedStringsTravelBesideTheText)
{
    auto page = run({"return await window.__TOVEK_INVOKE__('save_file', { name: 'a', data: 'A'.repeat(70000) });",
        "return await window.__TOVEK_INVOKE__('save_file', { name: 'b', data: 'A'.repeat(70000) + '\\uD800' });"});
    EXPECT_EQ(page["received"], json::Value::parse(R"([
        {"cmd":"save_file","url":"https://app.tovek.sk/doklady?x=1","args":"{\"name\":\"a\"}","strings":["data","<70000 characters>"],"lengths":[70000],"units":70016},
        {"cmd":"save_file","url":"https://app.tovek.sk/doklady?x=1","args":"<70028 characters>","strings":[],"lengths":[],"units":70028}])"));
}

// Only small calls travel as one text; a name with a line break would make
// that text ambiguous, so such a call goes as an object, its name whole.
TEST_F(InvokeScriptsInPage, ANameWithALineBreakTravelsAsAnObject)
{
    auto page = run({"return await window.__TOVEK_INVOKE__('a:b\\nc', 5);", "return await window.__TOVEK_INVOKE__(':\\u017e:', [1]);"});
    EXPECT_EQ(page["received"], json::Value::parse(R"([
        {"cmd":"a:b\nc","url":"https://app.tovek.sk/doklady?x=1","args":"5","strings":[],"lengths":[],"units":1},
        ":ž:\nhttps://app.tovek.sk/doklady?x=1\n[1]"])"));
}

TEST_F(InvokeScriptsInPage, WhatJsonCannotHoldIsRejectedInThePage)
{
    auto page = run({"const a = {}; a.self = a; return await window.__TOVEK_INVOKE__('save_file', a);",
        "return await window.__TOVEK_INVOKE__('save_file', { f: () => 1 });",
        "return await window.__TOVEK_INVOKE__('get_session');"});
    EXPECT_EQ(page["received"].size(), 1u) << "only the last call reached the shell";
    EXPECT_EQ(page["received"][0], "get_session\nhttps://app.tovek.sk/doklady?x=1\n{}");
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
    const char sent[] = "get_session\0junk\nhttps://app.tovek.sk/doklady?x=1\n{}";
    EXPECT_EQ(page["received"][0], std::string(sent, sizeof sent - 1));
    EXPECT_EQ(page["received"][1], "42\nhttps://app.tovek.sk/doklady?x=1\n{}");
    EXPECT_EQ(page["outcomes"], json::Value::parse(R"([{"rejected":"Command get_session\u0000junk not allowed by ACL"},
        {"rejected":"Command 42 not allowed by ACL"},{"rejected":"the shell dropped the call without an answer"}])"));
}

// A hostile page may dispatch the relay's events itself: what it sends that
// the shell could not read whole never reaches the shell, and nothing of it
// rides along with a later call.
TEST_F(InvokeScriptsInPage, EventsOutsideThePageFunctionCarryNothingUnreadable)
{
    auto page = run({R"(
        const send = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
        send('__tovekLargeArgument', 901); send('__tovekLargeArgument', 'data'); send('__tovekLargeArgument', 'A'.repeat(70000) + '\uD800');
        send('__tovekCall', '901:9:save_file{}');
        send('__tovekCall', '902:12:get_session\uDC00{}');
        send('__tovekCall', 903);
        send('__tovekCall', '904:9:save_file{"name":"\uD800"}');
        send('__tovekCall', '905:99:save_file{}');
        send('__tovekCall', '906:1:\uD83D\uDE00{}');
        send('__tovekCall', '0:11:get_session{}');
        send('__tovekCall', 'x:11:get_session{}');
        send('__tovekCall', '907:-1:get_session{}');
        send('__tovekLargeArgument', null); send('__tovekLargeArgument', 'data'); send('__tovekLargeArgument', 'C'.repeat(70000));
        send('__tovekLargeArgument', 908); send('__tovekLargeArgument', 'data'); send('__tovekLargeArgument', 'B'.repeat(70000));
        window.postMessage({ __tovekCall: 909, cmd: 'get_session', payload: {} }, '*');
        await new Promise((resolve) => setTimeout(resolve, 20));
        return await window.__TOVEK_INVOKE__('get_session');)"});
    EXPECT_EQ(page["received"], json::Value::parse(R"(["get_session\nhttps://app.tovek.sk/doklady?x=1\n{}"])"));
    EXPECT_EQ(page["outcomes"], json::Value::parse(R"([{"resolved":{}}])"));
}

TEST_F(InvokeScriptsInPage, CallsInFlightSettleByTheirOwnAnswers)
{
    auto settled = run({"return await Promise.allSettled([1, 2, 3].map((n) => window.__TOVEK_INVOKE__('get_session', { n })));"},
        json::Value::parse(R"([{"reply":"1{\"n\":1}"},{"fail":"gone"},{"reply":"0nope"}])"));
    EXPECT_EQ(settled["received"].size(), 3u);
    EXPECT_EQ(settled["outcomes"], json::Value::parse(R"([{"resolved":[{"status":"fulfilled","value":{"n":1}},
        {"status":"rejected","reason":"gone"},{"status":"rejected","reason":"nope"}]}])"));
}

TEST_F(InvokeScriptsInPage, ASecondRunKeepsTheFirstFunction)
{
    auto page = run({"const first = window.__TOVEK_INVOKE__; window.__TOVEK_INVOKE__ = null; return first === window.__TOVEK_INVOKE__;"},
        json::Value::array(), {gtk_dir + "invoke_relay.js", gtk_dir + "invoke_page.js", gtk_dir + "invoke_page.js"});
    EXPECT_EQ(page["outcomes"], json::Value::parse(R"([{"resolved":true}])"));
}

} // namespace
} // namespace tovek::platform
