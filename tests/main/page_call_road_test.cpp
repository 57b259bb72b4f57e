// One page call as a backend hands it to the shell (the name, the caller and a
// reader of its raw arguments) through the permission check, the argument
// reader, the dispatcher and a command body to the settled answer.
#include "main/call_payload.h"
#include "main/dispatcher.h"
#include "main/permissions.h"

#include "bridge/file_commands.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <future>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The origin given to both the permission set and the fake app's config. The default page URL is
// this plus a slash, so calls pass the permission check unless a test passes another URL.
constexpr const char* cloud = "https://app.tovek.sk";

// Compared whole against resolved() and rejected(). The operator<< below lets a failed EXPECT_EQ
// show which callback fired and the quoted text.
struct Answer {
    bool resolved = false;
    std::string text;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    return out << (answer.resolved ? "resolved " : "rejected ") << ::testing::PrintToString(answer.text);
}

// A call's arguments as a page sends them, kept as plain strings so a test
// can send them again; `raw` gives what a backend reads.
struct SentPayload {
    std::string json;
    std::vector<std::pair<std::string, std::string>> strings;

    // Rebuilds the payload from the kept strings on each call, so every read of the same
    // SentPayload sees the same data.
    platform::RawPayload raw() const
    {
        platform::RawPayload payload{json, {}};
        for (const auto& [key, value] : strings)
            payload.strings.emplace_back(key, platform::PayloadText(value));
        return payload;
    }
};

Answer resolved(std::string text) { return {true, std::move(text)}; }
Answer rejected(std::string text) { return {false, std::move(text)}; }

class PageCallRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Permissions are built for the cloud origin only. Even from that origin, replica_retry
        // and replica_discard are refused, as the rejection tests show.
        register_permission_set(m_app, *build_permission_set(cloud));
        m_app.manage(std::make_shared<session::SessionState>(nullptr));
        m_app.manage(std::make_shared<prefs::PrefsState>());
        platform::WindowSpec spec;
        spec.label = "main";
        ASSERT_TRUE(m_app.windows().open(spec).ok());
    }

    // Hands the call to the shell as the backend does; gives its answer.
    Answer call(std::string name, SentPayload payload, std::string page_url = std::string(cloud) + "/")
    {
        auto settled = std::make_shared<std::promise<Answer>>();
        platform::PageCall page;
        page.window = m_app.windows().find("main");
        page.name = std::move(name);
        page.page_url = std::move(page_url);
        // The reader counts its calls and records the byte limit it was given, so tests can prove
        // a refused call is never read and see the limit a real call uses.
        page.read_payload = [this, payload = std::move(payload)](std::size_t max_bytes) -> Result<platform::RawPayload> {
            ++m_reads;
            m_read_limit = max_bytes;
            return payload.raw();
        };
        page.responder = platform::Responder([settled](std::string json) { settled->set_value(resolved(std::move(json))); },
            [settled](std::string text) { settled->set_value(rejected(std::move(text))); });
        auto future = settled->get_future();
        // handle_page_call runs the permission check, the read and the dispatch; the answer comes
        // only through the responder.
        handle_page_call(m_app, std::move(page));
        if (future.wait_for(10s) != std::future_status::ready)
            return rejected("never settled");
        return future.get();
    }

    Answer call(std::string name, std::string json, std::string page_url = std::string(cloud) + "/")
    {
        return call(std::move(name), SentPayload{std::move(json), {}}, std::move(page_url));
    }

    testing::FakeApp m_app{testing::config_with_cloud(cloud)};
    int m_reads = 0;
    std::size_t m_read_limit = 0;
};

TEST_F(PageCallRoad, ACloudPageSavesAFile)
{
    auto target = m_app.root() / "export.csv";
    m_app.fake_dialogs().queue_save_answer(target);
    EXPECT_EQ(call("save_file", R"({"name":"export.csv","mime":"text/csv","data":"YSxi"})"),
        resolved("{\"path\":\"" + target.string() + "\"}"));
    EXPECT_EQ(testing::read_file(target), "a,b");
    // 128 × 1024 × 1024 = 134217728 bytes, the same figure AReaderFaultRejectsTheCall sees in its
    // error text.
    EXPECT_EQ(m_read_limit, 128u * 1024 * 1024);
}

TEST_F(PageCallRoad, LargeStringsBesideTheJsonTextBecomeArguments)
{
    auto target = m_app.root() / "big.txt";
    m_app.fake_dialogs().queue_save_answer(target);
    std::string data(200000, 'Q');
    // data travels beside the JSON as a large string and is read as the data argument. The saved
    // size fits base64 decoding: 200000 / 4 × 3 = 150000 bytes.
    EXPECT_EQ(call("save_file", SentPayload{R"({"name":"big.txt","mime":"text/plain"})", {{"data", data}}}),
        resolved("{\"path\":\"" + target.string() + "\"}"));
    EXPECT_EQ(testing::read_file(target).size(), 150000u);
}

TEST_F(PageCallRoad, RejectionsReachThePageAsTexts)
{
    // Same command from a foreign page: the page URL is checked, not only the name.
    EXPECT_EQ(call("get_session", "{}", "https://evil.example/"), rejected("Command get_session not allowed by ACL"));
    EXPECT_EQ(call("replica_retry", "{}"), rejected("Command replica_retry not allowed by ACL"));
    EXPECT_EQ(call("open_pdf", R"({"name":"a"})"), rejected("command open_pdf missing required key data"));
    // A payload of null is read as no arguments, and get_session takes none, so it resolves.
    EXPECT_EQ(call("get_session", "null"), resolved("null"));
    // The permission check comes first, so a page never learns whether a
    // name it may not call exists.
    EXPECT_EQ(call("nope_nope", "{}"), rejected("Command nope_nope not allowed by ACL"));
}

TEST_F(PageCallRoad, ARefusedCallIsNeverRead)
{
    // A megabyte-long seq in the large strings is never read because the name is refused first;
    // m_reads stays 0 across both refusals.
    EXPECT_EQ(call("replica_discard", SentPayload{"{}", {{"seq", std::string(1 << 20, '9')}}}),
        rejected("Command replica_discard not allowed by ACL"));
    EXPECT_EQ(call("get_session", "{}", "https://evil.example/"), rejected("Command get_session not allowed by ACL"));
    EXPECT_EQ(m_reads, 0);
    EXPECT_EQ(call("get_session", "{}"), resolved("null"));
    EXPECT_EQ(m_reads, 1);
}

TEST_F(PageCallRoad, NamesAreComparedWhole)
{
    // A C string would end at the NUL and run get_session.
    EXPECT_EQ(call("get_session\0junk"s, "{}"), rejected("Command get_session\0junk not allowed by ACL"s));
    // A trailing NUL alone also makes a different name, and neither call reaches the reader.
    EXPECT_EQ(call("get_session\0"s, "{}"), rejected("Command get_session\0 not allowed by ACL"s));
    EXPECT_EQ(m_reads, 0);
}

TEST_F(PageCallRoad, ADeviceTokenWithANulIsRefusedByItsFormCheck)
{
    const std::string token = "tvd_" + std::string(40, 'a');
    // The JSON escape puts a NUL inside the token. The reader keeps it, store_session's form check
    // refuses the token, and nothing reaches the keychain.
    EXPECT_EQ(call("store_session", R"({"deviceToken":")" + token + R"(\u0000junk"})"), rejected("Neplatný tvar tokenu zariadenia."));
    EXPECT_EQ(m_app.fake_keychain().size(), 0u);
}

struct PayloadFault {
    const char* name;
    SentPayload payload;
    const char* text;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const PayloadFault& fault, std::ostream* out) { *out << fault.name; }

// Builds depth opening brackets followed by as many closing ones, so nested(2) is [[]]. Inside an
// object each bracket adds one level.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reuses the PageCallRoad fixture, with one PayloadFault per instance.
class PageCallPayloadFaults : public PageCallRoad, public ::testing::WithParamInterface<PayloadFault> {};

TEST_P(PageCallPayloadFaults, RejectCleanlyAndTheNextCallIsAnswered)
{
    // Every fault is rejected without opening a save panel, and the following call is answered, so
    // a bad payload leaves no state behind.
    EXPECT_EQ(call("save_file", GetParam().payload), rejected(GetParam().text));
    EXPECT_TRUE(m_app.fake_dialogs().save_panels().empty());
    EXPECT_EQ(call("get_session", "{}"), resolved("null"));
}

// In NestedTooDeep the outer object plus 64 arrays makes 65 levels, one past the limit. In
// NotAnObject a JSON string has no keys, so the first required key is reported missing instead of
// a type error.
INSTANTIATE_TEST_SUITE_P(Table, PageCallPayloadFaults,
    ::testing::Values(
        PayloadFault{"LoneHighSurrogate", {R"({"name":"\ud800","mime":"a","data":""})", {}},
            "invalid args for command `save_file`: invalid JSON at byte 16"},
        PayloadFault{"LoneLowSurrogate", {R"({"name":"a\udc00b","mime":"a","data":""})", {}},
            "invalid args for command `save_file`: invalid JSON at byte 16"},
        PayloadFault{"NestedTooDeep", {R"({"name":)" + nested(64) + "}", {}},
            "invalid args for command `save_file`: the arguments nest deeper than 64 levels at byte 72"},
        PayloadFault{"RawNul", {"{\"name\":\"a\0\"}"s, {}}, "invalid args for command `save_file`: invalid JSON: control character at byte 11"},
        PayloadFault{"NotJson", {"{name: 'a'}", {}}, "invalid args for command `save_file`: invalid JSON at byte 3"},
        PayloadFault{"LargeStringNotUtf8", {R"({"name":"a","mime":"b"})", {{"data", "\xed\xa0\x80"}}},
            "invalid args for command `save_file`: invalid string argument: not valid UTF-8"},
        PayloadFault{"WrongType", {R"({"name":1,"mime":"b","data":""})", {}},
            "invalid args `name` for command `save_file`: invalid type: integer, expected a string"},
        PayloadFault{"NotAnObject", {R"("text")", {}}, "command save_file missing required key name"}),
    [](const ::testing::TestParamInfo<PayloadFault>& info) { return std::string(info.param.name); });

TEST_F(PageCallRoad, AReaderFaultRejectsTheCall)
{
    platform::PageCall page;
    page.window = m_app.windows().find("main");
    page.name = "save_file";
    page.page_url = std::string(cloud) + "/";
    page.read_payload = [](std::size_t max_bytes) -> Result<platform::RawPayload> {
        // The reader's own error is passed on after the command prefix. The 134217728 in the
        // expected text shows the reader was handed the 128 MiB limit.
        return make_error("the arguments are larger than " + std::to_string(max_bytes) + " bytes");
    };
    std::string rejection;
    page.responder = platform::Responder([](std::string) {}, [&](std::string text) { rejection = std::move(text); });
    handle_page_call(m_app, std::move(page));
    EXPECT_EQ(rejection, "invalid args for command `save_file`: the arguments are larger than 134217728 bytes");
}

// The reader on its own: the bounds and what its errors leave out.
TEST(CallPayload, ReadsUpToItsBounds)
{
    // The outer object plus 63 arrays is 64 levels and is accepted; one more array is rejected.
    EXPECT_TRUE(read_call_payload(SentPayload{"{\"a\":" + nested(63) + "}", {}}.raw()).ok());
    EXPECT_FALSE(read_call_payload(SentPayload{"{\"a\":" + nested(64) + "}", {}}.raw()).ok());
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(read_call_payload(SentPayload{R"({"a":")" + std::string(100, '[') + R"(\"[["})", {}}.raw()).ok());

    // The limit counts more than the string's own bytes: 99 characters fail under a limit of 100,
    // while 90 pass.
    EXPECT_TRUE(read_call_payload(SentPayload{"{}", {{"data", std::string(90, 'x')}}}.raw(), 100).ok());
    auto over = read_call_payload(SentPayload{"{}", {{"data", std::string(99, 'x')}}}.raw(), 100);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "the arguments are larger than 100 bytes");
}

TEST(CallPayload, KeepsNulAndNonAsciiTextWhole)
{
    // A NUL from a JSON escape, a NUL in a large string and multi-byte UTF-8 all come through
    // reading unchanged.
    auto payload = read_call_payload(SentPayload{R"({"a":"x\u0000y","b":"čšž"})", {{"c", "p\0q"s}}}.raw());
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ(payload->json["a"], "x\0y"s);
    EXPECT_EQ(payload->json["b"], "čšž");
    ASSERT_EQ(payload->texts.size(), 1u);
    EXPECT_EQ(payload->texts[0].first, "c");
    EXPECT_EQ(payload->texts[0].second.view(), "p\0q"s);
}

TEST(CallPayload, ErrorsNeverQuoteTheArguments)
{
    const std::string secret = "tvd_SECRETSECRETSECRETSECRETSECRET";
    // The three broken texts place bad syntax, a lone surrogate and too-deep nesting after the
    // token. No error may include the token's characters.
    for (std::string text : {R"({"deviceToken":")" + secret + R"(" oops})", R"({"deviceToken":")" + secret + R"(\ud800"})",
             "{\"deviceToken\":\"" + secret + "\"," + nested(70) + "}"}) {
        auto payload = read_call_payload(SentPayload{text, {}}.raw());
        ASSERT_FALSE(payload.ok());
        EXPECT_EQ(payload.error().find("SECRET"), std::string::npos) << payload.error();
    }
}

} // namespace
} // namespace tovek::shell
