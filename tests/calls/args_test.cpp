/*
 * Tests ArgReader, which reads typed command arguments from a JSON payload, optionally overlaid by
 * large texts carried beside it. Failures come back as messages naming the key and the command.
 * The getters read without changing anything, while take_text moves a string out of the payload or
 * out of its large-text buffer, so megabyte bodies are not copied. A large text under a key wins
 * over the JSON value of that key, and every getter sees it as a string. The last tests cover
 * command_state and per-application state on a FakeApp.
 */
#include "calls/args.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::calls {
namespace {

using namespace std::string_literals;

// nlohmann::json::parse throws on malformed input, so every literal passed here is valid JSON.
nlohmann::json payload(const char* text) { return nlohmann::json::parse(text); }

TEST(ArgReader, ReadsStrings)
{
    auto args = payload(R"({"name":"faktúra.pdf","mime":"","n":5,"nul":null})");
    ArgReader reader("save_file", args);
    EXPECT_EQ(*reader.string("name"), "faktúra.pdf");
    // An empty string is a present value, not a missing one.
    EXPECT_EQ(*reader.string("mime"), "");
    // Missing and wrong-typed keys give different message shapes. A missing key names the command,
    // then the key. A wrong type quotes key and command, then states the found and expected types.
    EXPECT_EQ(reader.string("data").error(), "command save_file missing required key data");
    EXPECT_EQ(reader.string("n").error(), "invalid args `n` for command `save_file`: invalid type: integer, expected a string");
    // null counts as a wrong type, not as a missing key.
    EXPECT_EQ(reader.string("nul").error(), "invalid args `nul` for command `save_file`: invalid type: null, expected a string");
}

TEST(ArgReader, TakesALargeStringWithoutCopyingIt)
{
    // The payload is built directly rather than parsed, so the test can record the address of the
    // string's buffer before taking it.
    nlohmann::json args = nlohmann::json::object();
    args["data"] = std::string(1024 * 1024, 'Q');
    const char* buffer = args["data"].get_ref<const std::string&>().data();
    ArgReader reader("save_file", args);
    auto data = reader.take_text("data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->size(), 1024u * 1024u);
    // The same data pointer proves the string was moved out, not copied. The payload key is left
    // holding an empty string.
    EXPECT_EQ(data->view().data(), buffer) << "the payload's own buffer moved out";
    EXPECT_EQ(args["data"], "");
}

TEST(ArgReader, TakesALargeTextInItsOwnBuffer)
{
    auto args = payload(R"({"name":"a.pdf","data":"small"})");
    platform::LargeTexts texts;
    // The large text under "data" overrides the small JSON "data", while "name" still reads from
    // the JSON.
    texts.emplace_back("data", platform::PayloadText(std::string(1024 * 1024, 'Q')));
    const char* buffer = texts[0].second.view().data();
    ArgReader reader("open_pdf", args, texts);
    EXPECT_EQ(*reader.string("name"), "a.pdf");
    auto data = reader.take_text("data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->size(), 1024u * 1024u);
    EXPECT_EQ(data->view().data(), buffer) << "the large string wins over the JSON key and moves out whole";
    // The move empties the large text and leaves the JSON value "small" untouched.
    EXPECT_TRUE(texts[0].second.empty());
    EXPECT_EQ(args["data"], "small");
}

TEST(ArgReader, ALargeStringIsReadAsAnyStringUnderEveryGetter)
{
    auto args = payload(R"({"seq":5,"installOnQuit":true,"companyId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    platform::LargeTexts texts;
    // Every key here gets a 70000-character text, including keys also present in the JSON, so each
    // typed getter finds a string.
    for (const char* key : {"seq", "installOnQuit", "companyId", "name", "nul"})
        texts.emplace_back(key, platform::PayloadText(std::string(70000, '9')));
    // This is a second entry for "nul", and the reader must use this last one. The s literal keeps
    // the embedded NUL, giving a three-character std::string.
    texts.emplace_back("nul", platform::PayloadText("p\0q"s));
    texts.emplace_back("id", platform::PayloadText(std::string("67E55044-10B1-426F-9247-BB680E5FE0C8")));
    // Passing a const reference uses the read-only overload, under which the getters read without
    // taking.
    const platform::LargeTexts& read_only = texts;
    ArgReader reader("replica_discard", args, read_only);
    // The strings shadow the JSON number, boolean and UUID. The typed getters report a string type
    // error, while the UUID getter, which accepts strings, reports the nines as an invalid value.
    EXPECT_EQ(reader.u64("seq").error(), "invalid args `seq` for command `replica_discard`: invalid type: string, expected u64");
    EXPECT_EQ(reader.optional_bool("installOnQuit").error(),
        "invalid args `installOnQuit` for command `replica_discard`: invalid type: string, expected a boolean");
    EXPECT_EQ(reader.uuid("companyId").error(),
        "invalid args `companyId` for command `replica_discard`: invalid value: string, expected a UUID string");
    // The upper-case UUID from the large text comes back in canonical lower case.
    EXPECT_EQ(*reader.uuid("id"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(*reader.string("name"), std::string(70000, '9'));
    EXPECT_EQ(*reader.string("nul"), "p\0q"s) << "a key sent twice holds its last value";
    EXPECT_EQ(reader.string("missing").error(), "command replica_discard missing required key missing");
}

TEST(ArgReader, TakingRefusesWhatReadingRefuses)
{
    auto args = payload(R"({"n":5,"nul":null})");
    ArgReader reader("open_pdf", args);
    EXPECT_EQ(reader.take_text("data").error(), "command open_pdf missing required key data");
    EXPECT_EQ(reader.take_text("n").error(), "invalid args `n` for command `open_pdf`: invalid type: integer, expected a string");
    EXPECT_EQ(reader.take_text("nul").error(), "invalid args `nul` for command `open_pdf`: invalid type: null, expected a string");
    // The payload is unchanged after the failed takes, so a refused take moves nothing.
    EXPECT_EQ(args, payload(R"({"n":5,"nul":null})"));
}

TEST(ArgReader, APayloadThatIsNoObjectHasNoKeys)
{
    // For null, array, string and number payloads, every key counts as missing. An optional
    // boolean reads as absent rather than failing.
    for (auto text : {"null", "[\"a\"]", "\"name\"", "7"}) {
        auto args = payload(text);
        EXPECT_EQ(ArgReader("open_pdf", args).string("name").error(), "command open_pdf missing required key name") << text;
        // Dereferencing gives an empty optional, which tests false.
        EXPECT_FALSE(*ArgReader("update_set_prefs", args).optional_bool("autoDownload"));
    }
}

TEST(ArgReader, ReadsUnsignedIntegersOnly)
{
    // Each case holds either the value expected or the suffix of the expected error.
    struct Case {
        const char* json;
        std::optional<std::uint64_t> value;
        const char* reason;
    } cases[] = {
        {R"({"seq":0})", 0, nullptr},
        {R"({"seq":18446744073709551615})", UINT64_MAX, nullptr},
        {R"({"seq":-1})", std::nullopt, "invalid value: negative integer, expected u64"},
        {R"({"seq":1.5})", std::nullopt, "invalid type: floating point, expected u64"},
        {R"({"seq":1.0})", std::nullopt, "invalid type: floating point, expected u64"},
        {R"({"seq":"3"})", std::nullopt, "invalid type: string, expected u64"},
        {R"({"seq":true})", std::nullopt, "invalid type: boolean, expected u64"},
        {R"({"seq":null})", std::nullopt, "invalid type: null, expected u64"},
    };
    // UINT64_MAX is accepted. A negative number is an invalid value, while 1.0, "3", true and null
    // are type errors, so a whole float or a numeric string is never converted.
    for (const auto& c : cases) {
        auto args = payload(c.json);
        auto seq = ArgReader("replica_discard", args).u64("seq");
        if (c.value) {
            ASSERT_TRUE(seq.ok()) << c.json;
            EXPECT_EQ(*seq, *c.value);
        } else {
            ASSERT_FALSE(seq.ok()) << c.json;
            EXPECT_EQ(seq.error(), std::string("invalid args `seq` for command `replica_discard`: ") + c.reason);
        }
    }
    auto empty = payload("{}");
    // An empty object makes seq missing, which gives the missing-key message rather than a type
    // error.
    EXPECT_EQ(ArgReader("replica_discard", empty).u64("seq").error(), "command replica_discard missing required key seq");
}

TEST(ArgReader, ReadsUuidsInEveryCommonForm)
{
    const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Lower case, upper case, no hyphens, braces and the urn:uuid prefix all normalise to the
    // canonical lower-case hyphenated form.
    for (auto text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        nlohmann::json args{{"path", "/"}, {"companyId", text}};
        auto id = ArgReader("navigate_offline", args).uuid("companyId");
        ASSERT_TRUE(id.ok()) << text;
        EXPECT_EQ(*id, canonical);
    }
    // Refused: empty, 31 digits, a non-hex 'g', hyphens in only some places, an unclosed brace,
    // braces inside the urn form, and underscores.
    for (auto text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504410b1-426f-9247-bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
        nlohmann::json args{{"companyId", text}};
        auto id = ArgReader("navigate_offline", args).uuid("companyId");
        ASSERT_FALSE(id.ok()) << text;
        EXPECT_TRUE(id.error().starts_with("invalid args `companyId` for command `navigate_offline`: invalid value: string")) << id.error();
    }
    // A number is a type error, unlike a malformed string, which is an invalid value.
    nlohmann::json number{{"companyId", 7}};
    EXPECT_EQ(ArgReader("navigate_offline", number).uuid("companyId").error(),
        "invalid args `companyId` for command `navigate_offline`: invalid type: integer, expected a UUID string");
}

TEST(ArgReader, ReadsOptionalBooleans)
{
    // null and an absent key both give nullopt, and the string "true" is refused.
    auto args = payload(R"({"installOnQuit":false,"autoDownload":null,"x":"true"})");
    ArgReader reader("update_set_prefs", args);
    EXPECT_EQ(*reader.optional_bool("installOnQuit"), std::optional<bool>(false));
    EXPECT_EQ(*reader.optional_bool("autoDownload"), std::nullopt);
    EXPECT_EQ(*reader.optional_bool("missing"), std::nullopt);
    EXPECT_EQ(reader.optional_bool("x").error(),
        "invalid args `x` for command `update_set_prefs`: invalid type: string, expected a boolean");
}

// command_state fetches the state of the given type from the app. When none is managed, the error
// names the field and the command.
TEST(CommandState, NamesTheInputAndTheCommand)
{
    testing::FakeApp app;
    struct Prefs {};
    auto missing = command_state<Prefs>(app, "save_file", "prefs");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "state not managed for field `prefs` on command `save_file`");
    app.manage(std::make_shared<Prefs>());
    EXPECT_TRUE(command_state<Prefs>(app, "save_file", "prefs").ok());
}

// ensure_state makes a default-constructed state on first use and then returns that same object.
// State is kept per FakeApp, so other starts again at 0.
TEST(AppState, EnsureMakesTheStateOnceAndKeepsItPerApplication)
{
    struct Counter {
        int value = 0;
    };
    testing::FakeApp app;
    // try_state yields null while no state of that type exists.
    EXPECT_EQ(app.try_state<Counter>(), nullptr);
    app.ensure_state<Counter>().value = 7;
    EXPECT_EQ(app.ensure_state<Counter>().value, 7);
    EXPECT_EQ(app.state<Counter>().value, 7);

    testing::FakeApp other;
    EXPECT_EQ(other.ensure_state<Counter>().value, 0);
}

TEST(AppState, EnsureGivesTheStateRegisteredBefore)
{
    struct Counter {
        int value = 0;
    };
    testing::FakeApp app;
    auto registered = std::make_shared<Counter>();
    registered->value = 3;
    app.manage(registered);
    // Comparing addresses shows ensure_state returns the registered object itself rather than
    // making a second one.
    EXPECT_EQ(&app.ensure_state<Counter>(), registered.get());
}

} // namespace
} // namespace tovek::calls
