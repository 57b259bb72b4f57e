/*
 * Checks ArgReader, which reads typed values out of a command's JSON arguments. Its errors take
 * two forms: "command C missing required key K" for an absent key, and "invalid args `K` for
 * command `C`: reason" for a present value of the wrong kind. Absent and null are kept apart
 * except for optional booleans. It also checks command_state and the app's ensure_state, which
 * look up or create managed state per application.
 */
#include "platform/args.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::platform {
namespace {

// nlohmann::json::parse throws on malformed text, so each literal here must be valid JSON.
nlohmann::json payload(const char* text) { return nlohmann::json::parse(text); }

TEST(ArgReader, ReadsStrings)
{
    auto args = payload(R"({"name":"faktúra.pdf","mime":"","n":5,"nul":null})");
    ArgReader reader("save_file", args);
    EXPECT_EQ(*reader.string("name"), "faktúra.pdf");
    EXPECT_EQ(*reader.string("mime"), "");
    EXPECT_EQ(reader.string("data").error(), "command save_file missing required key data");
    // A present but ill-typed value, null included, gets the "invalid args" form, not the
    // missing-key form. An empty string is a valid value.
    EXPECT_EQ(reader.string("n").error(), "invalid args `n` for command `save_file`: invalid type: integer, expected a string");
    EXPECT_EQ(reader.string("nul").error(), "invalid args `nul` for command `save_file`: invalid type: null, expected a string");
}

TEST(ArgReader, TakesALargeStringWithoutCopyingIt)
{
    nlohmann::json args = nlohmann::json::object();
    args["data"] = std::string(1024 * 1024, 'Q');
    // One MiB is well past any short-string buffer, so the string's data lives on the heap. The
    // pointer comparison then shows a move and not a copy.
    const char* buffer = args["data"].get_ref<const std::string&>().data();
    ArgReader reader("save_file", args);
    auto data = reader.take_string("data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->size(), 1024u * 1024u);
    EXPECT_EQ(data->data(), buffer) << "the payload's own buffer moved out";
    // The key stays in the payload, holding the empty string left behind by the move.
    EXPECT_EQ(args["data"], "");
}

TEST(ArgReader, TakingRefusesWhatReadingRefuses)
{
    auto args = payload(R"({"n":5,"nul":null})");
    ArgReader reader("open_pdf", args);
    EXPECT_EQ(reader.take_string("data").error(), "command open_pdf missing required key data");
    EXPECT_EQ(reader.take_string("n").error(), "invalid args `n` for command `open_pdf`: invalid type: integer, expected a string");
    EXPECT_EQ(reader.take_string("nul").error(), "invalid args `nul` for command `open_pdf`: invalid type: null, expected a string");
    // A refused take leaves the payload exactly as it was.
    EXPECT_EQ(args, payload(R"({"n":5,"nul":null})"));
}

TEST(ArgReader, APayloadThatIsNoObjectHasNoKeys)
{
    for (auto text : {"null", "[\"a\"]", "\"name\"", "7"}) {
        auto args = payload(text);
        EXPECT_EQ(ArgReader("open_pdf", args).string("name").error(), "command open_pdf missing required key name") << text;
        // A non-object payload has no keys: required reads report a missing key, and optional
        // booleans read as absent without error.
        EXPECT_FALSE(*ArgReader("update_set_prefs", args).optional_bool("autoDownload"));
    }
}

TEST(ArgReader, ReadsUnsignedIntegersOnly)
{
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
    // Only JSON unsigned integers are accepted. 1.0 parses as a floating-point number and is
    // refused even though its value is whole. A negative number is an invalid value, while every
    // other kind is an invalid type.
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
    EXPECT_EQ(ArgReader("replica_discard", empty).u64("seq").error(), "command replica_discard missing required key seq");
}

TEST(ArgReader, ReadsUuidsInEveryCommonForm)
{
    const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Hyphenated text in either case, the bare 32 hex digits, the braced form and the urn:uuid:
    // form all normalise to the lowercase hyphenated string.
    for (auto text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        nlohmann::json args{{"path", "/"}, {"companyId", text}};
        auto id = ArgReader("navigate_offline", args).uuid("companyId");
        ASSERT_TRUE(id.ok()) << text;
        EXPECT_EQ(*id, canonical);
    }
    // Refused texts include wrong lengths, a non-hex digit, misplaced hyphens or underscores, an
    // unclosed brace and urn:uuid: combined with braces. Only the error prefix is pinned.
    for (auto text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504410b1-426f-9247-bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
        nlohmann::json args{{"companyId", text}};
        auto id = ArgReader("navigate_offline", args).uuid("companyId");
        ASSERT_FALSE(id.ok()) << text;
        EXPECT_TRUE(id.error().starts_with("invalid args `companyId` for command `navigate_offline`: invalid value: string")) << id.error();
    }
    nlohmann::json number{{"companyId", 7}};
    EXPECT_EQ(ArgReader("navigate_offline", number).uuid("companyId").error(),
        "invalid args `companyId` for command `navigate_offline`: invalid type: integer, expected a UUID string");
}

TEST(ArgReader, ReadsOptionalBooleans)
{
    // Both null and an absent key read as an empty optional. The string "true" is refused, not
    // converted.
    auto args = payload(R"({"installOnQuit":false,"autoDownload":null,"x":"true"})");
    ArgReader reader("update_set_prefs", args);
    EXPECT_EQ(*reader.optional_bool("installOnQuit"), std::optional<bool>(false));
    EXPECT_EQ(*reader.optional_bool("autoDownload"), std::nullopt);
    EXPECT_EQ(*reader.optional_bool("missing"), std::nullopt);
    EXPECT_EQ(reader.optional_bool("x").error(),
        "invalid args `x` for command `update_set_prefs`: invalid type: string, expected a boolean");
}

TEST(CommandState, NamesTheInputAndTheCommand)
{
    testing::FakeApp app;
    struct Prefs {};
    auto missing = command_state<Prefs>(app, "save_file", "prefs");
    ASSERT_FALSE(missing.ok());
    // The message names the argument field and the command, not the state's type.
    EXPECT_EQ(missing.error(), "state not managed for field `prefs` on command `save_file`");
    app.manage(std::make_shared<Prefs>());
    EXPECT_TRUE(command_state<Prefs>(app, "save_file", "prefs").ok());
}

TEST(AppState, EnsureMakesTheStateOnceAndKeepsItPerApplication)
{
    struct Counter {
        int value = 0;
    };
    testing::FakeApp app;
    EXPECT_EQ(app.try_state<Counter>(), nullptr);
    // The first ensure_state creates a default-constructed Counter. Later calls and state return
    // that same object, so the 7 persists.
    app.ensure_state<Counter>().value = 7;
    EXPECT_EQ(app.ensure_state<Counter>().value, 7);
    EXPECT_EQ(app.state<Counter>().value, 7);

    testing::FakeApp other;
    // State is kept per application, so a second app starts again at 0.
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
    // ensure_state returns an object managed earlier instead of creating its own.
    EXPECT_EQ(&app.ensure_state<Counter>(), registered.get());
}

} // namespace
} // namespace tovek::platform
