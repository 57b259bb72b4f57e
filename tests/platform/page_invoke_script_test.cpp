/*
 * Checks the channel for calls from the page. page_invoke_script gives a script that lets the page
 * post calls as JSON with a channel key, and read_page_message accepts such text only with that
 * exact key and a well-formed call. resolve_script and reject_script build the script that settles
 * a call's promise by its id. The node checks run the generated script in a harness that records
 * what was posted and how each promise ended, then read the posts back with read_page_message.
 */
#include "platform/page_invoke_script.h"

#include "common/build_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tovek::platform {
namespace {

// Sixty-four lowercase hex characters, the form that new_channel_key produces.
constexpr const char* key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PageMessage, ReadsTheCallWithTheChannelKey)
{
    auto message = read_page_message(
        std::string(R"({"key":")") + key + R"(","id":3,"cmd":"save_file","payload":{"name":"a.pdf"}})", key);
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(message->id, 3u);
    EXPECT_EQ(message->name, "save_file");
    EXPECT_EQ(message->payload, nlohmann::json({{"name", "a.pdf"}}));

    auto without_payload = read_page_message(std::string(R"({"key":")") + key + R"(","id":1,"cmd":"get_session"})", key);
    ASSERT_TRUE(without_payload.ok());
    // A missing payload reads as an empty object.
    EXPECT_EQ(without_payload->payload, nlohmann::json::object());
}

TEST(PageMessage, RefusesWhatThePageScriptDoesNotSend)
{
    std::string k = key;
    // Each text breaks one rule: a wrong or missing key, an id that is negative, fractional or
    // 2^53 (past the integers a JavaScript number holds exactly), a name that is not a string, a
    // key given twice, trailing text, or text that is not JSON.
    for (const std::string& text : std::vector<std::string>{
             R"({"key":"wrong","id":1,"cmd":"get_session"})",
             R"({"id":1,"cmd":"get_session"})",
             R"({"key":")" + k + R"(","id":-1,"cmd":"get_session"})",
             R"({"key":")" + k + R"(","id":1.5,"cmd":"get_session"})",
             R"({"key":")" + k + R"(","id":9007199254740992,"cmd":"get_session"})",
             R"({"key":")" + k + R"(","id":1,"cmd":7})",
             R"({"key":")" + k + R"(","key":")" + k + R"(","id":1,"cmd":"get_session"})",
             R"({"key":")" + k + R"(","id":1,"cmd":"get_session"} trailing)",
             "not json",
         }) {
        EXPECT_FALSE(read_page_message(text, key).ok()) << text;
    }
}

TEST(PageMessage, ChannelKeysAreFreshRandomHex)
{
    auto a = new_channel_key();
    auto b = new_channel_key();
    EXPECT_EQ(a.size(), 64u);
    // Two keys in a row differ, so each key is drawn fresh.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SettleScripts, QuoteTheirText)
{
    // Each settle script first checks that the settle function exists, then passes the answer as a
    // quoted string with its quotes and newlines escaped.
    EXPECT_EQ(resolve_script(4, R"({"path":null})"), R"(window.__TOVEK_SETTLE__ && window.__TOVEK_SETTLE__(4, true, "{\"path\":null}");)");
    EXPECT_EQ(reject_script(5, "Tlač sa nepodarila: \"x\"\n"),
        R"(window.__TOVEK_SETTLE__ && window.__TOVEK_SETTLE__(5, false, "Tlač sa nepodarila: \"x\"\n");)");
}

class InvokeScriptInPage : public ::testing::Test {
protected:
    static nlohmann::json call(const char* name, nlohmann::json args) { return nlohmann::json::array({name, std::move(args)}); }

    void SetUp() override
    {
        if (std::system("node --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "node is not installed";
    }

    nlohmann::json run(nlohmann::json scenario)
    {
        auto file = m_dir / "scenario.json";
        testing::write_file(file, scenario.dump());
        // The harness path is built from the source directory, so the test does not depend on the
        // working folder.
        std::string command = "node " + std::string(TOVEK_SOURCE_DIR) + "/tests/platform/invoke_harness.js " + file.string();
        std::string output;
        // If popen fails, output stays empty and the parse below reports it.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
                output.append(buffer, n);
            ::pclose(pipe);
        }
        // Harness output that is not JSON is reported whole as a failure and gives an empty value.
        try {
            return nlohmann::json::parse(output);
        } catch (const nlohmann::json::exception&) {
            ADD_FAILURE() << output;
            return {};
        }
    }

    testing::TempDir m_dir;
};

TEST_F(InvokeScriptInPage, PostsCallsAndSettlesTheirPromises)
{
    // The second script has another key, and every post is read with the first key, so the check
    // shows that a second run does not replace the first. The settle list also holds an answer
    // that is not JSON and an id that no call has.
    auto page = run({
        {"scripts", {page_invoke_script(key), page_invoke_script("second run changes nothing")}},
        {"calls", nlohmann::json::array({call("save_file", {{"name", "a.pdf"}}), call("print_page", nullptr),
                      call("get_session", nullptr), call("open_pdf", nullptr)})},
        {"settle", {resolve_script(1, R"({"path":"/home/jan/a.pdf"})"), reject_script(2, "Tlač sa nepodarila: x"),
                       resolve_script(3, "null"), resolve_script(4, "not json"), resolve_script(99, "{}")}},
    });
    ASSERT_EQ(page["posted"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        auto message = read_page_message(page["posted"][i].get<std::string>(), key);
        ASSERT_TRUE(message.ok()) << message.error();
        // Ids start at 1 and follow the order of the calls.
        EXPECT_EQ(message->id, i + 1);
    }
    EXPECT_EQ(read_page_message(page["posted"][0].get<std::string>(), key)->payload, nlohmann::json({{"name", "a.pdf"}}));
    // A null argument is posted as null, not as an empty object.
    EXPECT_EQ(read_page_message(page["posted"][1].get<std::string>(), key)->payload, nullptr);

    EXPECT_EQ(page["outcomes"][0], nlohmann::json({{"resolved", {{"path", "/home/jan/a.pdf"}}}}));
    EXPECT_EQ(page["outcomes"][1], nlohmann::json({{"rejected", "Tlač sa nepodarila: x"}}));
    EXPECT_EQ(page["outcomes"][2], nlohmann::json({{"resolved", nullptr}}));
    // An answer that is not JSON rejects the call instead of resolving it.
    EXPECT_TRUE(page["outcomes"][3]["rejected"].get<std::string>().starts_with("invalid answer from the shell"));
}

TEST_F(InvokeScriptInPage, RejectsWhenTheShellIsNotListening)
{
    // With handler false nothing takes the post, and the call rejects with the fixed text below.
    auto page = run({{"scripts", {page_invoke_script(key)}}, {"calls", nlohmann::json::array({call("get_session", nullptr)})}, {"settle", nlohmann::json::array()},
        {"handler", false}});
    EXPECT_EQ(page["outcomes"][0], nlohmann::json({{"rejected", "the shell is not listening"}}));
}

} // namespace
} // namespace tovek::platform
