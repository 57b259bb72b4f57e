/*
 * Tests the preferences store. prefs_from_text accepts a JSON object or a positional array, and
 * refuses the whole text on any wrong type, repeated key, out-of-range bucket, trailing text or
 * bad UTF-8. prefs_to_text writes a fixed indented layout. prefs_get and prefs_change share one
 * PrefsState: they read prefs.json once, keep the result for the run, and write each change
 * through prefs.json.tmp beside it. FakeApp supplies the configuration folder and LogCapture
 * records warnings, so each file test checks both the disk and the log.
 */
#include "prefs/prefs.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace tovek::prefs {
namespace {

using testing::FakeApp;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

// Builds the Prefs a case expects; a null save_dir or bucket leaves that field unset, as in the
// defaults.
Prefs make_prefs(std::optional<std::string> save_dir, bool install_on_quit, bool auto_download, std::optional<std::uint8_t> bucket)
{
    Prefs prefs;
    if (save_dir)
        prefs.save_dir = std::filesystem::path(*save_dir);
    prefs.updates = {install_on_quit, auto_download};
    prefs.rollout_bucket = bucket;
    return prefs;
}

// One reader case: the file text and either the Prefs it must decode to or none when the text must
// be refused.
struct ReadCase {
    const char* name;
    std::string text;
    std::optional<Prefs> expected; // none: the file is unusable
};

class PrefsReaderTest : public ::testing::TestWithParam<ReadCase> { };

TEST_P(PrefsReaderTest, ReadsOrRefusesTheWholeFile)
{
    const auto& c = GetParam();
    // The whole text decodes or nothing does: one bad member fails the read and there is no
    // partial result.
    auto prefs = prefs_from_text(c.text);
    if (c.expected) {
        ASSERT_TRUE(prefs.ok()) << prefs.error();
        EXPECT_EQ(*prefs, *c.expected);
    } else {
        EXPECT_FALSE(prefs.ok());
    }
}

// Defaults are no save folder, both update switches on and no rollout bucket, matching the
// EmptyObject case and the default writer output.
const Prefs defaults{};

// Null saveDir or bucket reads as unset, but null updates or settings are refused. Unknown keys
// are skipped at both levels. The bucket must be an integer from 0 to 255. The array form is
// positional (save folder, updates, bucket), its updates may be an array of up to two booleans,
// and missing elements keep their defaults; an empty or four-element array is refused.
INSTANTIATE_TEST_SUITE_P(Cases, PrefsReaderTest, ::testing::Values(
    ReadCase{"EmptyObject", "{}", defaults},
    ReadCase{"FullObject", R"({"saveDir":"/home/u/Doklady","updates":{"installOnQuit":false,"autoDownload":false},"rolloutBucket":42})",
        make_prefs("/home/u/Doklady", false, false, 42)},
    ReadCase{"OnlyInstallOnQuitFalse", R"({"updates":{"installOnQuit":false}})", make_prefs(std::nullopt, false, true, std::nullopt)},
    ReadCase{"KeysInAnyOrderWithWhiteSpace", " \t\r\n{ \"rolloutBucket\" : 0 , \"saveDir\" : null }\n ", make_prefs(std::nullopt, true, true, 0)},
    ReadCase{"BucketBounds", R"({"rolloutBucket":255})", make_prefs(std::nullopt, true, true, 255)},
    ReadCase{"NullBucket", R"({"rolloutBucket":null})", defaults},
    ReadCase{"ExtraKeysSkipped", R"({"theme":{"dark":[1,2]},"saveDir":"/d"})", make_prefs("/d", true, true, std::nullopt)},
    ReadCase{"UpdatesExtraKeySkipped", R"({"updates":{"channel":"beta","autoDownload":false}})", make_prefs(std::nullopt, true, false, std::nullopt)},
    ReadCase{"ArrayAllThree", R"(["/p",{"installOnQuit":false,"autoDownload":true},7])", make_prefs("/p", false, true, 7)},
    ReadCase{"ArrayOnlySaveDir", R"([null])", defaults},
    ReadCase{"ArrayUpdatesAsArray", R"(["/p",[false]])", make_prefs("/p", false, true, std::nullopt)},
    ReadCase{"ArrayUpdatesEmptyArray", R"(["/p",[]])", make_prefs("/p", true, true, std::nullopt)},
    ReadCase{"NonAsciiPath", "{\"saveDir\":\"/home/u/Dokumenty/\xC3\xBA\xC4\x8Dty\"}", make_prefs("/home/u/Dokumenty/\xC3\xBA\xC4\x8Dty", true, true, std::nullopt)},

    ReadCase{"EmptyArray", "[]", std::nullopt},
    ReadCase{"FourElements", R"(["/p",{},7,1])", std::nullopt},
    ReadCase{"SaveDirNumber", R"({"saveDir":5,"updates":{"installOnQuit":false}})", std::nullopt},
    ReadCase{"Bucket256", R"({"rolloutBucket":256})", std::nullopt},
    ReadCase{"Bucket300", R"({"rolloutBucket":300})", std::nullopt},
    ReadCase{"BucketNegative", R"({"rolloutBucket":-1})", std::nullopt},
    ReadCase{"BucketFraction", R"({"rolloutBucket":2.5})", std::nullopt},
    ReadCase{"BucketString", R"({"rolloutBucket":"7"})", std::nullopt},
    ReadCase{"UpdatesNull", R"({"updates":null})", std::nullopt},
    ReadCase{"UpdatesString", R"({"updates":"yes"})", std::nullopt},
    ReadCase{"SettingNull", R"({"updates":{"installOnQuit":null}})", std::nullopt},
    ReadCase{"SettingString", R"({"updates":{"autoDownload":"false"}})", std::nullopt},
    ReadCase{"UpdatesThreeElements", R"({"updates":[true,true,true]})", std::nullopt},
    ReadCase{"RepeatedKey", R"({"saveDir":"/a","saveDir":"/b"})", std::nullopt},
    ReadCase{"RepeatedNestedKey", R"({"updates":{"autoDownload":true,"autoDownload":false}})", std::nullopt},
    ReadCase{"TrailingText", R"({"saveDir":"/a"} x)", std::nullopt},
    ReadCase{"TwoValues", R"({}{})", std::nullopt},
    ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
    ReadCase{"InvalidUtf8", "{\"saveDir\":\"/a\xFF\"}", std::nullopt},
    ReadCase{"TopLevelString", R"("/a")", std::nullopt},
    ReadCase{"TopLevelNull", "null", std::nullopt},
    ReadCase{"Empty", "", std::nullopt},
    ReadCase{"Truncated", "{\n  \"saveDir\": \"/a\",\n  \"upd", std::nullopt}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(PrefsWriterTest, WritesTheDefaultsWithoutBucket)
{
    // With no bucket the key is left out entirely, while a missing save folder is written as null.
    auto text = prefs_to_text(Prefs{});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{\n  \"saveDir\": null,\n  \"updates\": {\n    \"installOnQuit\": true,\n    \"autoDownload\": true\n  }\n}");
}

TEST(PrefsWriterTest, WritesEveryFieldInDeclaredOrder)
{
    // Keys appear in the fixed order saveDir, updates, rolloutBucket, indented by two spaces, with
    // no trailing newline.
    auto text = prefs_to_text(make_prefs("/home/u/Doklady", true, false, 7));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
        "{\n"
        "  \"saveDir\": \"/home/u/Doklady\",\n"
        "  \"updates\": {\n"
        "    \"installOnQuit\": true,\n"
        "    \"autoDownload\": false\n"
        "  },\n"
        "  \"rolloutBucket\": 7\n"
        "}");
}

TEST(PrefsWriterTest, EscapesThePathAndKeepsNonAsciiAsIs)
{
    auto text = prefs_to_text(make_prefs("/a \"b\"\\c\n\x01/\xC5\xA1", true, true, std::nullopt));
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("saveDir": "/a \"b\"\\c\n\u0001/)" "\xC5\xA1\""), std::string::npos) << *text;
    auto back = prefs_from_text(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->save_dir->native(), "/a \"b\"\\c\n\x01/\xC5\xA1");
}

TEST(PrefsWriterTest, RefusesAPathThatIsNotUtf8)
{
    // A lone 0xFF byte is not UTF-8, so the writer returns an error instead of text.
    auto text = prefs_to_text(make_prefs("/home/u/\xFF", true, true, std::nullopt));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

class PrefsFileTest : public ::testing::Test {
protected:
    // Dereferences the optional path, so this is only valid while the fake app has a configuration
    // folder.
    std::filesystem::path file() { return *prefs_path(app); }
    void write_prefs_file(const std::string& text)
    {
        // Creates the configuration folder first, because a test may write the file before
        // anything else has touched it.
        std::filesystem::create_directories(file().parent_path());
        write_file(file(), text);
    }

    FakeApp app;
    PrefsState state;
    LogCapture log;
};

TEST_F(PrefsFileTest, PathIsPrefsJsonInTheConfigurationFolder)
{
    EXPECT_EQ(file(), *app.paths().config_dir / "prefs.json");
    app.mutable_paths().config_dir.reset();
    // Without a configuration folder there is no path at all.
    EXPECT_EQ(prefs_path(app), std::nullopt);
}

TEST_F(PrefsFileTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    // Reading a missing file must create neither the file nor its folder.
    EXPECT_EQ(prefs_get(state, app), Prefs{});
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(PrefsFileTest, FirstChangeWritesACompleteFileWithItsFolder)
{
    // The first change creates the folder and writes every field, not only the changed one; no
    // temporary file remains and nothing is logged.
    prefs_change(state, app, [](Prefs& p) { p.rollout_bucket = 7; });
    EXPECT_EQ(read_file(file()), *prefs_to_text(make_prefs(std::nullopt, true, true, 7)));
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "prefs.json.tmp"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PrefsFileTest, FileIsReadOnceAndCachedForTheRun)
{
    write_prefs_file(R"({"updates":{"installOnQuit":false}})");
    EXPECT_FALSE(prefs_get(state, app).updates.install_on_quit);
    write_prefs_file("{}");
    // Still false: the changed file is not read again, because the cached value from the first
    // read is served.
    EXPECT_FALSE(prefs_get(state, app).updates.install_on_quit);
}

TEST_F(PrefsFileTest, UnusableFileGivesDefaultsForEveryFieldAndIsLeftAlone)
{
    // saveDir has the wrong type, which spoils the whole file, so even its valid updates members
    // are not used.
    const std::string damaged = R"({"saveDir":5,"updates":{"installOnQuit":false,"autoDownload":false}})";
    write_prefs_file(damaged);
    EXPECT_EQ(prefs_get(state, app), Prefs{});
    // Reading leaves the damaged file exactly as it was.
    EXPECT_EQ(read_file(file()), damaged);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PrefsFileTest, UnknownKeysAreDroppedAtTheNextWrite)
{
    write_prefs_file(R"({"saveDir":"/old","theme":"dark"})");
    prefs_change(state, app, [](Prefs& p) { p.updates.auto_download = false; });
    // The rewrite holds only the fields Prefs has, so the unknown theme key is gone while saveDir
    // survives.
    EXPECT_EQ(read_file(file()), *prefs_to_text(make_prefs("/old", true, false, std::nullopt)));
}

TEST_F(PrefsFileTest, ChangeKeepsTheOtherFields)
{
    write_prefs_file(R"(["/docs",[false,true],3])");
    // The file is in array form; the change to the save folder must keep the bucket and both
    // update switches read from it.
    prefs_change(state, app, [](Prefs& p) { p.save_dir = "/new"; });
    EXPECT_EQ(load_prefs(app), make_prefs("/new", false, true, 3));
}

TEST_F(PrefsFileTest, ConcurrentChangesNeverLoseAField)
{
    // Two threads change different fields 40 times each. If a change ever started from stale
    // state, one field's last value would be lost; the file must end with both last values, /dir39
    // and 39.
    std::jthread a([&] {
        for (int i = 0; i < 40; ++i)
            prefs_change(state, app, [&](Prefs& p) { p.save_dir = "/dir" + std::to_string(i); });
    });
    std::jthread b([&] {
        for (int i = 0; i < 40; ++i)
            prefs_change(state, app, [&](Prefs& p) { p.rollout_bucket = static_cast<std::uint8_t>(i); });
    });
    a.join();
    b.join();
    EXPECT_EQ(load_prefs(app), make_prefs("/dir39", true, true, 39));
}

TEST_F(PrefsFileTest, WriteThatCannotCreateTheTemporaryFileKeepsTheOldFile)
{
    const std::string old = *prefs_to_text(make_prefs("/kept", false, true, 9));
    write_prefs_file(old);
    // A non-empty folder under the temporary file's name makes creating that file fail with "Is a
    // directory".
    std::filesystem::create_directories(file().parent_path() / "prefs.json.tmp" / "blocker");

    prefs_change(state, app, [](Prefs& p) { p.save_dir = "/changed"; });

    EXPECT_EQ(read_file(file()), old);
    EXPECT_TRUE(log.contains("WARN tovek_shell::prefs could not write " + file().string() + ": Is a directory")) << log.lines().size();
    // The change lives on in the cache for the rest of the run.
    EXPECT_EQ(prefs_get(state, app).save_dir, std::filesystem::path("/changed"));
}

// A folder where the file belongs is the user's or another program's: it is
// read as no preferences and survives the write, which is only logged.
TEST_F(PrefsFileTest, AFolderInPlaceOfTheFileGivesDefaultsAndTheWriteIsLogged)
{
    // A folder with content stands at prefs.json, so reading gives defaults and the later write
    // fails without removing it.
    std::filesystem::create_directories(file() / "inside");

    EXPECT_EQ(prefs_get(state, app), Prefs{});
    prefs_change(state, app, [](Prefs& p) { p.save_dir = "/changed"; });

    EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN tovek_shell::prefs could not write " + file().string() + ": Is a directory"});
    // No temporary file is left behind after the failed write.
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "prefs.json.tmp"));
    EXPECT_EQ(prefs_get(state, app).save_dir, std::filesystem::path("/changed"));
}

TEST_F(PrefsFileTest, AnOversizedFileGivesDefaults)
{
    // 2 << 20 is 2 MiB of padding. A file that large gives defaults even though its JSON is valid,
    // so installOnQuit stays true.
    write_prefs_file(R"({"updates":{"installOnQuit":false},"pad":")" + std::string(2 << 20, 'x') + "\"}");
    EXPECT_EQ(prefs_get(state, app), Prefs{});
}

TEST_F(PrefsFileTest, WriteOnAFullDiskKeepsTheOldFile)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const std::string old = *prefs_to_text(make_prefs("/kept", true, true, 1));
    write_prefs_file(old);
    auto temp = file().parent_path() / "prefs.json.tmp";
    // The temporary name points at /dev/full, so the write fails with "No space left on device".
    std::filesystem::create_symlink("/dev/full", temp);

    prefs_change(state, app, [](Prefs& p) { p.rollout_bucket = 2; });

    EXPECT_EQ(read_file(file()), old);
    EXPECT_TRUE(log.contains("could not write " + file().string() + ": No space left on device"));
    // symlink_status looks at the link itself, so this proves the link was removed, not merely its
    // target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    // The next write succeeds and replaces the file whole.
    prefs_change(state, app, [](Prefs& p) { p.rollout_bucket = 3; });
    // Bucket 3 together with the kept folder shows the next write replaced the old file whole.
    EXPECT_EQ(load_prefs(app), make_prefs("/kept", true, true, 3));
}

TEST_F(PrefsFileTest, PathThatIsNotUtf8IsNotWrittenAndIsLogged)
{
    const std::string old = *prefs_to_text(Prefs{});
    write_prefs_file(old);
    // 0xC3 starts a two-byte UTF-8 sequence with nothing after it, so serialising fails, the file
    // stays and only that one warning is logged.
    prefs_change(state, app, [](Prefs& p) { p.save_dir = std::filesystem::path("/home/\xC3"); });
    EXPECT_EQ(read_file(file()), old);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN tovek_shell::prefs could not serialise preferences: path contains invalid UTF-8 characters"});
}

TEST_F(PrefsFileTest, WithoutAConfigurationFolderNothingIsReadOrWritten)
{
    app.mutable_paths().config_dir.reset();
    // With no folder, the change lives only in the cache and nothing is logged.
    prefs_change(state, app, [](Prefs& p) { p.rollout_bucket = 5; });
    EXPECT_EQ(prefs_get(state, app).rollout_bucket, 5);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PrefsFileTest, WrittenFileHasModeFromTheCreationMask)
{
    // With mask 022 the file must come out as 0644, which is 0666 with the mask applied; the old
    // mask is restored so other tests are unaffected.
    mode_t previous = ::umask(022);
    prefs_change(state, app, [](Prefs& p) { p.rollout_bucket = 1; });
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

} // namespace
} // namespace tovek::prefs
