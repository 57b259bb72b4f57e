/*
 * Tests the page's file commands: strict base64 decoding (both copying and in place), file-name
 * cleaning, save panel setup and choice of start folder, save_file with its busy counter, and
 * open_pdf with its private preview folder and the sweep of old previews. Save tests script the
 * FakeApp's dialogs by queueing answers before the call. When the panel has to stay open while the
 * test reads the busy counter, save_file runs on another thread instead. Preview tests set the
 * fake clock, because both the fallback preview name and the sweep's age check read it. Error
 * texts are compared word for word, since they are what the page receives.
 */
#include "bridge/file_commands.h"

#include "common/config.h"
#include "main/dispatcher.h"
#include "prefs/prefs.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <thread>

namespace tovek::bridge {
namespace {

using namespace std::chrono_literals;

// A command's base64 as the page call hands it over.
platform::PayloadText text(std::string base64) { return platform::PayloadText(std::move(base64)); }

// "Hello, PDF" in base64 and its bytes.
constexpr const char* sample_base64 = "SGVsbG8sIFBERg==";
// Ten bytes long, which is where the "saved 10 bytes" log line checked below comes from.
constexpr const char* sample_bytes = "Hello, PDF";

struct DecodeCase {
    std::string input;
    // An empty optional means the decoder must refuse the input.
    std::optional<std::string> bytes; // none: refused
};

// Empty or all-white-space input decodes to no bytes. White space around the text, including the
// non-ASCII kinds in these cases, is trimmed, while white space inside it is refused. Padding must
// be exact, the URL-safe alphabet is refused, non-zero bits under the padding are refused, and an
// embedded NUL is refused.
TEST(DecodeFileData, AcceptsOnlyStrictStandardBase64)
{
    const std::vector<DecodeCase> cases = {
        {"", std::string()},
        {"  \n\t", std::string()},
        {sample_base64, std::string(sample_bytes)},
        {" \r\n" + std::string(sample_base64) + "\n ", std::string(sample_bytes)},
        {"\xE2\x80\x83" + std::string(sample_base64) + "\xC2\xA0\xE3\x80\x80", std::string(sample_bytes)},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"SGVs bG8=", std::nullopt},
        {"SGVs\nbG8=", std::nullopt},
        {"YQ", std::nullopt},
        {"YWI", std::nullopt},
        {"YQ=", std::nullopt},
        {"YQ===", std::nullopt},
        {"====", std::nullopt},
        {"Y===", std::nullopt},
        {"YQ==YQ==", std::nullopt},
        {"-_-_", std::nullopt},
        {"YR==", std::nullopt},   // non-zero bits under the padding
        {"YWJ=", std::nullopt},
        {std::string("YW\0j", 4), std::nullopt},
        {"\xE2\x80\x8BYWJj", std::nullopt}, // U+200B is not white space
    };
    // Both decoders run on each case and must agree on acceptance and bytes; the in-place one
    // leaves its result in the string it was given.
    for (const auto& c : cases) {
        auto decoded = decode_file_data(c.input);
        std::string in_place = c.input;
        auto decoded_in_place = decode_file_data_in_place(in_place);
        if (c.bytes) {
            ASSERT_TRUE(decoded.ok()) << c.input;
            EXPECT_EQ(*decoded, *c.bytes) << c.input;
            ASSERT_TRUE(decoded_in_place.ok()) << c.input;
            EXPECT_EQ(in_place, *c.bytes) << c.input;
        } else {
            ASSERT_FALSE(decoded.ok()) << c.input;
            // Every refusal gives this same text, whatever the defect.
            EXPECT_EQ(decoded.error(), "Neplatné dáta súboru (base64).");
            ASSERT_FALSE(decoded_in_place.ok()) << c.input;
            EXPECT_EQ(decoded_in_place.error(), "Neplatné dáta súboru (base64).");
        }
    }
}

// Uses every byte value at lengths 0, 7, …, 252. A step of 7 cycles through all three remainders
// modulo 3, so every padding shape is covered. The text comes from libsodium's encoder for the
// original variant.
TEST(DecodeFileData, RoundTripsEveryByteValueAtEveryLength)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    for (std::size_t length = 0; length <= all.size(); length += 7) {
        std::string bytes = all.substr(0, length);
        // sodium_base64_ENCODED_LEN includes room for the terminating NUL, which is why one
        // character is popped below.
        std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), length,
            sodium_base64_VARIANT_ORIGINAL);
        text.pop_back(); // the terminating NUL
        auto decoded = decode_file_data(text);
        ASSERT_TRUE(decoded.ok()) << length;
        EXPECT_EQ(*decoded, bytes);
        // In place, also behind white space that the decoded bytes overwrite.
        std::string in_place = " \n\t" + text + "\n";
        ASSERT_TRUE(decode_file_data_in_place(in_place).ok()) << length;
        EXPECT_EQ(in_place, bytes);
    }
}

struct NameCase {
    std::string name;
    std::optional<std::string> extension;
    // Expected result of sanitize_file_name for this name and extension.
    std::string expected;
};

// Only the part after the last "/" or "\" is kept, and the characters "*:<>? and | are dropped
// along with C0, DEL and C1 controls. Outer white space is trimmed first, then outer dots, so ". a
// ." keeps its inner spaces. A name left empty or blank becomes "dokument". The extension is added
// only when the name does not already end in "." plus the extension, ignoring case, so "x. pdf"
// still gets ".pdf".
TEST(SanitizeFileName, KeepsOnlyASafeLastPart)
{
    const std::vector<NameCase> cases = {
        {"C:\\Users\\jan\\fak:tura?.pdf", std::nullopt, "faktura.pdf"},
        {"../../etc/passwd", std::nullopt, "passwd"},
        {"folder/", std::nullopt, "dokument"},
        {"folder\\", std::nullopt, "dokument"},
        {" .. \t", std::nullopt, "dokument"},
        {". .", std::nullopt, "dokument"},
        {". .", std::string("pdf"), "dokument.pdf"},
        {".\u3000\t.", std::nullopt, "dokument"},
        {"\"*:<>?|", std::nullopt, "dokument"},
        {"", std::nullopt, "dokument"},
        {"", std::string("pdf"), "dokument.pdf"},
        {"  .report.  ", std::nullopt, "report"},
        {"  .report.  ", std::string("pdf"), "report.pdf"},
        {"Report.PDF", std::string("pdf"), "Report.PDF"},
        {"x. pdf", std::string("pdf"), "x. pdf.pdf"},
        {". a .", std::nullopt, " a "},
        {"Faktúra č. 12\x01\x1f\x7f.pdf", std::nullopt, "Faktúra č. 12.pdf"},
        {"a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0" "d", std::nullopt, "abc\xC2\xA0" "d"},
        {"\xC2\xA0\xE3\x80\x80name\xE2\x80\x83", std::nullopt, "name"},
        {"\xE2\x80\x83.name.\xE2\x80\x83", std::nullopt, "name"},
        {"Zmluva.P\xE2\x84\xAA", std::string("pk"), "Zmluva.P\xE2\x84\xAA"}, // KELVIN SIGN lower-cases to k
        {"V\xC3\x9DPIS.pdf", std::string("pdf"), "V\xC3\x9DPIS.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_file_name(c.name, c.extension), c.expected) << c.name;
}

// Every name with an extension gets a filter for it, with the extension in lower case. The name
// without one gets none, even with a PDF MIME type. MIME parameters and letter case vary in these
// cases without changing the result.
TEST(SavePanelFor, FilterFollowsTheExtensionAndMimeType)
{
    struct Case {
        const char* name;
        const char* mime;
        std::optional<platform::FileFilter> filter;
    } cases[] = {
        {"dokument", "application/pdf", std::nullopt},
        {"faktura.pdf", "application/pdf", platform::FileFilter{"PDF", {"pdf"}}},
        {"export.csv", "text/csv", platform::FileFilter{"CSV", {"csv"}}},
        {"a.xml", "text/xml", platform::FileFilter{"XML", {"xml"}}},
        {"a.xml", "application/xml", platform::FileFilter{"XML", {"xml"}}},
        {"a.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", platform::FileFilter{"Excel (XLSX)", {"xlsx"}}},
        {"scan.TIFF", "image/tiff", platform::FileFilter{"TIFF", {"tiff"}}},
        {"f.pdf", "application/pdf; charset=binary", platform::FileFilter{"PDF", {"pdf"}}},
        {"f.pdf", "Application/PDF", platform::FileFilter{"PDF", {"pdf"}}},
        {"a.txt", "text/plain", platform::FileFilter{"TXT", {"txt"}}},
    };
    for (const auto& c : cases) {
        // The title is fixed, and the suggested name and start folder are passed through
        // unchanged.
        auto panel = save_panel_for(c.name, c.mime, std::filesystem::path("/start"));
        EXPECT_EQ(panel.title, "Uložiť súbor");
        EXPECT_EQ(panel.suggested_name, c.name);
        EXPECT_EQ(panel.start_dir, std::filesystem::path("/start"));
        ASSERT_EQ(panel.filter.has_value(), c.filter.has_value()) << c.name;
        if (c.filter) {
            EXPECT_EQ(panel.filter->label, c.filter->label) << c.name << " " << c.mime;
            EXPECT_EQ(panel.filter->extensions, c.filter->extensions) << c.name;
        }
    }
}

// The teardown expects the busy counter back at zero after every test, so any save path that fails
// to release it fails whichever test takes that path.
class SaveFileTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(busy_operations(m_app).count(), 0u); }

    // Runs save_file on a thread of its own, as the command task does.
    std::future<Result<std::string>> start_save(std::string name, std::string mime, std::string data)
    {
        // The lambda captures copies of the strings, because start_save's parameters are gone by
        // the time the async thread uses them.
        return std::async(std::launch::async, [this, name, mime, data] { return save_file(m_app, m_folder, name, mime, text(data)); });
    }

    testing::LogCapture m_logs;
    testing::FakeApp m_app;
    prefs::PrefsState m_prefs;
    // Built from m_app and m_prefs, so it has to be declared after them: members are initialised
    // in declaration order.
    SaveFolder m_folder = shell::save_folder_in(m_app, m_prefs);
};

TEST_F(SaveFileTest, WritesTheChosenFileAndRemembersItsFolder)
{
    auto target = m_app.root() / "chosen" / "Faktúra.pdf";
    // The chosen file's folder is created first; AWriteFailureNamesTheReason shows that save_file
    // fails when that folder is missing.
    std::filesystem::create_directories(target.parent_path());
    m_app.fake_dialogs().queue_save_answer(target);

    // The suggested name loses its "sub/dir/" prefix, as the panel check below confirms.
    auto answer = save_file(m_app, m_folder, "sub/dir/Faktúra.pdf", "application/pdf", text(sample_base64));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{\"path\":\"" + target.string() + "\"}");
    EXPECT_EQ(testing::read_file(target), sample_bytes);
    // The remembered folder is the chosen file's parent, not the file itself.
    EXPECT_EQ(prefs::prefs_get(m_prefs, m_app).save_dir, target.parent_path());
    EXPECT_TRUE(m_logs.contains("INFO tovek_shell::bridge saved 10 bytes to " + target.string()));

    auto panels = m_app.fake_dialogs().save_panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].suggested_name, "Faktúra.pdf");
    // With nothing remembered yet, the first panel starts in the downloads folder.
    EXPECT_EQ(panels[0].start_dir, m_app.paths().downloads_dir);

    // The next panel starts in the remembered folder.
    m_app.fake_dialogs().queue_save_answer(std::nullopt);
    // Cancelling with empty data still succeeds; it is used here only to open a second panel.
    ASSERT_TRUE(save_file(m_app, m_folder, "b.pdf", "application/pdf", text("")).ok());
    EXPECT_EQ(m_app.fake_dialogs().save_panels()[1].start_dir, target.parent_path());
}

TEST_F(SaveFileTest, StartsInDownloadsWhenTheRememberedFolderIsGoneAndThenAtHome)
{
    // The remembered folder is set to a path that does not exist on disk.
    prefs::prefs_change(m_prefs, m_app, [&](prefs::Prefs& p) { p.save_dir = m_app.root() / "gone"; });
    m_app.fake_dialogs().queue_save_answer(std::nullopt);
    ASSERT_TRUE(save_file(m_app, m_folder, "a", "text/plain", text("")).ok());
    EXPECT_EQ(m_app.fake_dialogs().save_panels()[0].start_dir, m_app.paths().downloads_dir);

    // With downloads unknown as well, the next fallback is the home folder.
    m_app.mutable_paths().downloads_dir.reset();
    m_app.fake_dialogs().queue_save_answer(std::nullopt);
    ASSERT_TRUE(save_file(m_app, m_folder, "a", "text/plain", text("")).ok());
    EXPECT_EQ(m_app.fake_dialogs().save_panels()[1].start_dir, m_app.paths().home_dir);
}

struct StartFolderCase {
    const char* name;
    // Each folder exists, is named but missing, is a file, or is not named.
    enum Kind { Exists, Missing, File, Unnamed } remembered, downloads, home;
    // Names the case's folder that the start folder must equal.
    const char* starts_in; // "remembered", "downloads", "home" or "" for none
};

class SavePanelStartFolder : public ::testing::TestWithParam<StartFolderCase> {};

TEST_P(SavePanelStartFolder, IsTheFirstExistingOfRememberedDownloadsAndHome)
{
    testing::TempDir root;
    // Creates, for one folder, the state its Kind asks for under the temporary root, and returns
    // the path when the folder is named.
    auto folder = [&](const char* name, StartFolderCase::Kind kind) -> std::optional<std::filesystem::path> {
        auto path = root.path() / name;
        switch (kind) {
        case StartFolderCase::Exists: std::filesystem::create_directories(path); return path;
        case StartFolderCase::Missing: return path;
        case StartFolderCase::File: testing::write_file(path, "x"); return path;
        case StartFolderCase::Unnamed: return std::nullopt;
        }
        return std::nullopt;
    };
    const auto& c = GetParam();
    auto start = save_panel_start_folder(folder("remembered", c.remembered), folder("downloads", c.downloads), folder("home", c.home));
    // An empty starts_in means no folder qualifies and the result must be none.
    if (*c.starts_in)
        EXPECT_EQ(start, root.path() / c.starts_in);
    else
        EXPECT_EQ(start, std::nullopt);
}

using Start = StartFolderCase;
// A remembered folder is used only if it exists as a folder; a missing entry or a file falls
// through to downloads and then home. The parameter's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, SavePanelStartFolder,
    ::testing::Values(Start{"Remembered", Start::Exists, Start::Exists, Start::Exists, "remembered"},
        Start{"DownloadsWhenRememberedIsGone", Start::Missing, Start::Exists, Start::Exists, "downloads"},
        Start{"DownloadsWhenNoneRemembered", Start::Unnamed, Start::Exists, Start::Exists, "downloads"},
        Start{"HomeWithoutDownloads", Start::Unnamed, Start::Unnamed, Start::Exists, "home"},
        Start{"HomeWhenDownloadsIsMissing", Start::Unnamed, Start::Missing, Start::Exists, "home"},
        Start{"HomeWhenDownloadsIsAFile", Start::Missing, Start::File, Start::Exists, "home"},
        Start{"NoneWhenNothingExists", Start::Missing, Start::Missing, Start::Missing, ""},
        Start{"NoneWhenNothingIsNamed", Start::Unnamed, Start::Unnamed, Start::Unnamed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancelling answers a null path, and no folder is remembered.
TEST_F(SaveFileTest, CancelAnswersNullAndWritesNothing)
{
    m_app.fake_dialogs().queue_save_answer(std::nullopt);
    auto answer = save_file(m_app, m_folder, "a.pdf", "application/pdf", text(sample_base64));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, R"({"path":null})");
    EXPECT_FALSE(prefs::prefs_get(m_prefs, m_app).save_dir);
}

// The old content is truncated, not kept.
TEST_F(SaveFileTest, EmptyDataWritesAnEmptyFile)
{
    auto target = m_app.root() / "empty.txt";
    testing::write_file(target, "old content");
    m_app.fake_dialogs().queue_save_answer(target);
    ASSERT_TRUE(save_file(m_app, m_folder, "empty.txt", "text/plain", text("")).ok());
    EXPECT_EQ(testing::read_file(target), "");
}

// Decoding comes first, so bad data never opens a dialog.
TEST_F(SaveFileTest, InvalidDataIsRefusedBeforeThePanel)
{
    auto answer = save_file(m_app, m_folder, "a.pdf", "application/pdf", text("not base64!"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Neplatné dáta súboru (base64).");
    EXPECT_TRUE(m_app.fake_dialogs().save_panels().empty());
}

TEST_F(SaveFileTest, APanelThatNeverAnswersIsAnError)
{
    m_app.fake_dialogs().fail_next_save_panel();
    auto answer = save_file(m_app, m_folder, "a.pdf", "application/pdf", text(sample_base64));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Dialóg na uloženie súboru sa nepodarilo otvoriť.");
}

// A write into a missing folder fails with the system's error text, and that folder is not
// remembered.
TEST_F(SaveFileTest, AWriteFailureNamesTheReason)
{
    m_app.fake_dialogs().queue_save_answer(m_app.root() / "missing-folder" / "a.pdf");
    auto answer = save_file(m_app, m_folder, "a.pdf", "application/pdf", text(sample_base64));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Súbor sa nepodarilo uložiť: No such file or directory");
    EXPECT_FALSE(prefs::prefs_get(m_prefs, m_app).save_dir);
}

TEST_F(SaveFileTest, HoldsTheBusyCounterWhileThePanelIsOpen)
{
    auto pending = start_save("a.pdf", "application/pdf", sample_base64);
    // Waits until the other thread's panel is open, so the count is not read before save_file
    // raises it.
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    EXPECT_EQ(busy_operations(m_app).count(), 1u);
    m_app.fake_dialogs().answer_save_panel(std::nullopt);
    EXPECT_TRUE(pending.get().ok());
    EXPECT_EQ(busy_operations(m_app).count(), 0u);

    auto dropped = start_save("a.pdf", "application/pdf", sample_base64);
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    // A panel that closes without any answer gives the same error as one that never opens.
    m_app.fake_dialogs().drop_save_panel();
    EXPECT_EQ(dropped.get().error(), "Dialóg na uloženie súboru sa nepodarilo otvoriť.");
}

// The counter is kept per application, so a second FakeApp sees none of the first one's
// operations.
TEST_F(SaveFileTest, TheBusyCounterBelongsToItsApplication)
{
    auto pending = start_save("a.pdf", "application/pdf", sample_base64);
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    testing::FakeApp other;
    EXPECT_EQ(busy_operations(m_app).count(), 1u);
    EXPECT_EQ(busy_operations(other).count(), 0u);
    m_app.fake_dialogs().answer_save_panel(std::nullopt);
    EXPECT_TRUE(pending.get().ok());
}

TEST_F(SaveFileTest, AStoppedTaskLowersTheBusyCounter)
{
    std::promise<Result<std::string>> result;
    // spawn hands over the stop token that stop_all later triggers while the panel is still open.
    m_app.tasks().spawn([&](std::stop_token stop) {
        result.set_value(save_file(m_app, m_folder, "a.pdf", "application/pdf", text(sample_base64), stop));
    });
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    EXPECT_EQ(busy_operations(m_app).count(), 1u);
    m_app.tasks().stop_all();
    // The counter is already lowered once stop_all returns, before the result is read.
    EXPECT_EQ(busy_operations(m_app).count(), 0u);
    EXPECT_FALSE(result.get_future().get().ok());
}

class OpenPdfTest : public ::testing::Test {
protected:
    std::filesystem::path previews() { return preview_dir(m_app); }

    testing::LogCapture m_logs;
    testing::FakeApp m_app;
};

// The preview folder is the temporary folder joined with the configured bundle id.
TEST_F(OpenPdfTest, PreviewFolderIsTheTempFolderWithTheBundleId)
{
    auto config = build_time_config();
    config.bundle_id = "sk.tovek.shell.other";
    m_app.set_config(config);
    EXPECT_EQ(previews(), *m_app.paths().temp_dir / "sk.tovek.shell.other");
}

TEST_F(OpenPdfTest, WritesThePreviewAndOpensIt)
{
    // The "docs/" prefix is dropped and ".pdf" is added, giving "Faktúra 7.pdf".
    auto answer = open_pdf(m_app, "docs/Faktúra 7", text(sample_base64));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"opened":true})");
    auto path = previews() / "Faktúra 7.pdf";
    EXPECT_EQ(testing::read_file(path), sample_bytes);
    EXPECT_EQ(m_app.fake_opener().opened(), std::vector<std::string>{path.string()});

    struct stat info {};
    ASSERT_EQ(::stat(previews().c_str(), &info), 0);
    // No group or other permission bits may be set on the folder.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "previews are private to the user";
}

TEST_F(OpenPdfTest, OverwritesAnEarlierPreviewOfTheSameName)
{
    ASSERT_TRUE(open_pdf(m_app, "a.pdf", text("YQ==")).ok());
    // The second preview replaces the first: "YQ==" holds "a" and "Yg==" holds "b".
    ASSERT_TRUE(open_pdf(m_app, "a.pdf", text("Yg==")).ok());
    EXPECT_EQ(testing::read_file(previews() / "a.pdf"), "b");
}

TEST_F(OpenPdfTest, UsesASecondNameWhenTheFirstCannotBeWritten)
{
    // A folder in the way makes the first write fail, for root as well.
    std::filesystem::create_directories(previews() / "Report.PDF");
    // The fallback name is the stem, "-", the fake clock's milliseconds and the original
    // extension: 1765540800123 ms gives "Report-1765540800123.PDF".
    m_app.fake_clock().set_now(std::chrono::system_clock::time_point(1765540800123ms));

    ASSERT_TRUE(open_pdf(m_app, "Report.PDF", text("Yg==")).ok());
    auto second = previews() / "Report-1765540800123.PDF";
    EXPECT_EQ(testing::read_file(second), "b");
    EXPECT_EQ(m_app.fake_opener().opened().back(), second.string());
}

TEST_F(OpenPdfTest, NeverWritesThroughALinkPlantedInThePreviewFolder)
{
    std::filesystem::create_directories(previews());
    auto victim = m_app.root() / "victim.txt";
    testing::write_file(victim, "keep me");
    // The link takes the first name, so the write must neither follow it nor replace its target.
    std::filesystem::create_symlink(victim, previews() / "a.pdf");
    m_app.fake_clock().set_now(std::chrono::system_clock::time_point(5000ms));

    ASSERT_TRUE(open_pdf(m_app, "a.pdf", text("YQ==")).ok());
    EXPECT_EQ(testing::read_file(victim), "keep me");
    // At 5000 ms the fallback name is "a-5000.pdf".
    EXPECT_EQ(testing::read_file(previews() / "a-5000.pdf"), "a");
}

TEST_F(OpenPdfTest, MakesAnOpenPreviewFolderPrivate)
{
    // A folder left open to others (by an earlier version, or a wide umask)
    // would let them swap a preview before the viewer reads it.
    std::filesystem::create_directories(previews());
    // Opened up to everyone; open_pdf must set it back to exactly 0700.
    ASSERT_EQ(::chmod(previews().c_str(), 0777), 0);
    ASSERT_TRUE(open_pdf(m_app, "a.pdf", text("YQ==")).ok());
    struct stat info {};
    ASSERT_EQ(::stat(previews().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(OpenPdfTest, RefusesAPreviewFolderThatIsALink)
{
    auto elsewhere = m_app.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_symlink(elsewhere, previews());
    auto answer = open_pdf(m_app, "a.pdf", text("YQ=="));
    ASSERT_FALSE(answer.ok());
    // A link standing in for the folder is refused, and nothing is written through it.
    EXPECT_TRUE(answer.error().starts_with("Dočasný priečinok sa nepodarilo vytvoriť: ")) << answer.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(OpenPdfTest, ReportsEachFailureWithItsText)
{
    auto bad = open_pdf(m_app, "a.pdf", text("???"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Neplatné dáta súboru (base64).");

    // The opener fails only after the preview has been written, so the file stays on disk.
    m_app.fake_opener().fail("no viewer");
    auto unopened = open_pdf(m_app, "a.pdf", text(""));
    ASSERT_FALSE(unopened.ok());
    EXPECT_EQ(unopened.error(), "PDF sa nepodarilo otvoriť: no viewer");
    EXPECT_EQ(testing::read_file(previews() / "a.pdf"), "");

    // A file where the folder should be.
    testing::FakeApp other;
    // A file sits where the other app's preview folder should be.
    testing::write_file(*other.paths().temp_dir / other.config().bundle_id, "");
    auto no_folder = open_pdf(other, "a.pdf", text(""));
    ASSERT_FALSE(no_folder.ok());
    EXPECT_TRUE(no_folder.error().starts_with("Dočasný priečinok sa nepodarilo vytvoriť: ")) << no_folder.error();
}

TEST_F(OpenPdfTest, ReportsWhenNeitherNameCanBeWritten)
{
    std::filesystem::create_directories(previews() / "a.pdf");
    // Both the first name and the fallback for 7 ms are directories; the error names the failure,
    // and no viewer is started.
    std::filesystem::create_directories(previews() / "a-7.pdf");
    m_app.fake_clock().set_now(std::chrono::system_clock::time_point(7ms));
    auto answer = open_pdf(m_app, "a.pdf", text(""));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Dočasný súbor sa nepodarilo zapísať: Is a directory");
    EXPECT_TRUE(m_app.fake_opener().opened().empty());
}

class SweepTest : public OpenPdfTest {
protected:
    std::filesystem::path preview(const std::string& name, std::chrono::system_clock::time_point modified)
    {
        std::filesystem::create_directories(previews());
        auto path = previews() / name;
        testing::write_file(path, "x");
        // file_clock::from_sys turns the chosen system time into the file clock's time point.
        std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
        return path;
    }
};

// A preview is removed when its age reaches 86400 s: exactly 86400 goes, 86399 stays, and a time
// in the future stays. The ".pdf" match ignores case, and a ".pdf" name with no stem is kept. The
// log counts only removed files.
TEST_F(SweepTest, RemovesPreviewsOfTheGivenAge)
{
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    m_app.fake_clock().set_now(now);
    auto old = preview("old.pdf", now - 86400s);
    auto older = preview("older.PdF", now - 90000s);
    auto fresh = preview("fresh.pdf", now - 86399s);
    auto future = preview("future.pdf", now + 3600s);
    auto other = preview("notes.txt", now - 90000s);
    auto hidden = preview(".pdf", now - 90000s);

    sweep_pdf_previews(m_app, 86400);
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(future));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(hidden));
    EXPECT_TRUE(m_logs.contains("INFO tovek_shell::bridge removed 2 PDF preview(s) from the temp folder"));
}

// Age 0 removes every regular PDF file, even one dated in the future. Links and folders with a PDF
// name are left alone, and so is the link's target.
TEST_F(SweepTest, AgeZeroRemovesEveryPdfButLeavesLinksAndFolders)
{
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    m_app.fake_clock().set_now(now);
    auto fresh = preview("fresh.pdf", now);
    auto future = preview("future.PDF", now + 3600s);
    auto kept = preview("keep.txt", now);
    auto target = m_app.root() / "target.pdf";
    testing::write_file(target, "x");
    std::filesystem::create_symlink(target, previews() / "link.pdf");
    std::filesystem::create_directories(previews() / "folder.pdf");

    sweep_pdf_previews(m_app, 0);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_FALSE(std::filesystem::exists(future));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::is_symlink(previews() / "link.pdf"));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_directory(previews() / "folder.pdf"));
}

TEST_F(SweepTest, ModificationTimesFarFromNowAreJudgedWithoutOverflow)
{
    // Times past what a nanosecond count holds (after 2262) are still plain
    // seconds to the file system (which may clamp them to its own range).
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    m_app.fake_clock().set_now(now);
    // ASSERT inside a lambda only returns from the lambda, so each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    auto set_mtime = [](const std::filesystem::path& path, std::int64_t seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    auto far_future = preview("year3000.pdf", now);
    ASSERT_NO_FATAL_FAILURE(set_mtime(far_future, 32'503'680'000));
    auto far_past = preview("year1000.pdf", now);
    ASSERT_NO_FATAL_FAILURE(set_mtime(far_past, -30'610'224'000));

    sweep_pdf_previews(m_app, 86400);
    EXPECT_TRUE(std::filesystem::exists(far_future));
    // The far-past preview counts as old and is removed; the far-future one is kept.
    EXPECT_FALSE(std::filesystem::exists(far_past));
}

TEST_F(SweepTest, NeverSweepsThroughALinkInPlaceOfThePreviewFolder)
{
    // Someone else may own the shared temporary folder's entry: a link to
    // the user's documents must not turn a sign-out into their deletion.
    auto documents = m_app.root() / "documents";
    std::filesystem::create_directories(documents);
    testing::write_file(documents / "contract.pdf", "x");
    std::filesystem::create_symlink(documents, previews());

    sweep_pdf_previews(m_app, 0);
    EXPECT_TRUE(std::filesystem::exists(documents / "contract.pdf"));
    // Nothing removed through the link, and nothing logged.
    EXPECT_TRUE(m_logs.lines().empty());
}

// Neither a missing folder nor an empty one writes any log line.
TEST_F(SweepTest, MissingFolderOrNothingToRemoveLogsNothing)
{
    sweep_pdf_previews(m_app, 0);
    std::filesystem::create_directories(previews());
    sweep_pdf_previews(m_app, 0);
    EXPECT_TRUE(m_logs.lines().empty());
}

} // namespace
} // namespace tovek::bridge
