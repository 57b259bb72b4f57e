#include "cloud_standin.h"

#include "updater/update_facility.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace tovek::updater {
namespace {

using testing::CloudStandin;
using testing::MinisignTool;
using testing::TempDir;

// A package as the build makes one: a gzip-compressed tar of an installed
// tree, with enough incompressible bytes to arrive in several chunks.
std::filesystem::path make_package(const std::filesystem::path& folder, const std::string& name)
{
    // The tree sits in a sibling folder, so the package tar writes into folder is never part of
    // the tree it archives.
    auto tree = folder / (name + "-tree");
    std::filesystem::create_directories(tree / "bin");
    // The fixed seed makes the same bytes on every run, so chunk counts do not vary between runs.
    std::mt19937 random(42);
    std::string bytes(300 * 1024, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random());
    testing::write_file(tree / "bin" / "tovek-shell", bytes);
    testing::write_file(tree / "bin" / "tovek-replica", "sidecar");
    auto package = folder / name;
    // Both paths are wrapped in single quotes for the shell; -C with "." stores the tree's
    // contents relative to its root.
    std::string command = "tar -C '" + tree.string() + "' -czf '" + package.string() + "' .";
    // A failed tar is only a non-fatal expectation here, so the path is returned anyway and the
    // test reading it fails later.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return package;
}

class UpdateFacilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // key is built in its member initializer from folder, which is declared before it; if key
        // generation failed, SetUp stops here before any signing.
        ASSERT_TRUE(key.ok()) << "the minisign tool could not make a key";
        package = make_package(folder.path(), "tovek-shell-0.3.0.tar.gz");
        package_bytes = testing::read_file(package);
        // The trusted comment names the file and the version; the "made for no version" case below
        // shows that download checks the version field.
        signature = key.sign(package, "timestamp:1765530000\tfile:tovek-shell-0.3.0.tar.gz\tversion:0.3.0");
        ASSERT_FALSE(signature.empty());
        // answer() files its package under this same platform name.
        facility = make_update_facility(cloud.origin() + "/shell-latest/latest.json", "linux-x86_64");
    }

    // Builds the update endpoint's JSON; size is the exact package length that download compares
    // the body against, and rollout is an extra field read back from raw_json.
    nlohmann::json answer(const std::string& version = "0.3.0")
    {
        return {
            {"version", version},
            {"notes", "Opravy"},
            {"pubDate", "2026-12-01T08:00:00Z"},
            {"platforms",
                {{"linux-x86_64",
                    {{"url", cloud.origin() + "/shell-latest/packages/tovek-shell-0.3.0.tar.gz"}, {"signature", signature},
                        {"size", package_bytes.size()}}}}},
            {"rollout", 50},
        };
    }

    void serve(const nlohmann::json& update)
    {
        auto body = update;
        body["packages"] = {{"tovek-shell-0.3.0.tar.gz", package.string()}};
        cloud.admin_post("/__admin/update", body);
    }

    Result<std::optional<UpdateOffer>> check()
    {
        return facility->check({key.public_key(), {{"X-Tovek-Shell-Version", "0.2.1"}}, std::chrono::seconds(20)}, "0.2.1");
    }

    UpdateOffer offer()
    {
        // When there is no offer, this records a non-fatal failure and returns an empty
        // UpdateOffer, so loops over cases keep running.
        auto checked = check();
        EXPECT_TRUE(checked.ok() && checked->has_value()) << (checked.ok() ? "no offer" : checked.error());
        return checked.ok() && checked->has_value() ? **checked : UpdateOffer{};
    }

    DownloadResult download(const UpdateOffer& offer, const std::string& public_key)
    {
        // The empty stop token never requests a stop, and the 1800-second timeout is far longer
        // than a local transfer needs.
        return facility->download(offer, public_key, std::chrono::seconds(1800),
            [this](std::uint64_t length, std::optional<std::uint64_t> total) {
                // These lists are appended to and never reset here, so they keep the callbacks of
                // every download until a test clears them.
                chunks.push_back(length);
                totals.push_back(total);
            },
            {});
    }

    // Declared first, so it is built before key, which takes its path, and destroyed last.
    TempDir folder;
    MinisignTool key{folder.path()};
    CloudStandin cloud;
    std::filesystem::path package;
    std::string package_bytes;
    std::string signature;
    std::shared_ptr<UpdateFacility> facility;
    std::vector<std::uint64_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
};

TEST_F(UpdateFacilityTest, FindsDownloadsAndVerifiesAPackageSignedByTheTool)
{
    // Only an answer is given, so the package is served plainly.
    serve({{"answer", answer()}});
    auto found = offer();
    EXPECT_EQ(found.version, "0.3.0");
    EXPECT_EQ(found.current_version, "0.2.1");
    EXPECT_EQ(found.notes, "Opravy");
    // raw_json keeps fields that UpdateOffer has no member for, such as rollout.
    EXPECT_EQ(found.raw_json.at("rollout"), 50);
    auto seen = cloud.admin_get("/__admin/update-state");
    EXPECT_EQ(seen["lastCheckHeaders"]["X-Tovek-Shell-Version"], "0.2.1");

    auto result = download(found, key.public_key());
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<DownloadFailure>(result).text;
    EXPECT_EQ(std::get<std::string>(result), package_bytes);
    // More than one callback shows the body was streamed in pieces.
    ASSERT_GT(chunks.size(), 1u);
    std::uint64_t sum = 0;
    for (auto length : chunks)
        sum += length;
    EXPECT_EQ(sum, package_bytes.size());
    // With size announced, even the first callback carries the total.
    EXPECT_EQ(totals.front(), package_bytes.size());
    seen = cloud.admin_get("/__admin/update-state");
    EXPECT_EQ(seen["lastDownloadHeaders"]["X-Tovek-Shell-Version"], "0.2.1");
    EXPECT_EQ(seen["lastDownloadHeaders"]["Accept"], "application/octet-stream");
    // The external tool must also accept the signature, so the package verifies in the tool's own
    // format too.
    EXPECT_TRUE(testing::minisign_tool_verifies(key.public_key_file(), package));
}

TEST_F(UpdateFacilityTest, NoAnswerOrNoNewerVersionIsNoOffer)
{
    serve({});
    auto none = check();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
    // A version equal to the running 0.2.1 and an older one both give no offer.
    for (const char* version : {"0.2.1", "0.2.0"}) {
        serve({{"answer", answer(version)}});
        auto same = check();
        ASSERT_TRUE(same.ok()) << same.error();
        EXPECT_FALSE(same->has_value()) << version;
    }
}

TEST_F(UpdateFacilityTest, BadAnswersAreCheckErrors)
{
    // The cases are a non-JSON body, a version without a patch part and a failing status, each
    // with the exact error text the check must give.
    struct Case {
        nlohmann::json update;
        const char* error;
    } cases[] = {
        {{{"body", "<html>Maintenance</html>"}}, "the update endpoint's answer is not valid JSON"},
        {{{"answer", {{"version", "0.3"}, {"platforms", nlohmann::json::object()}}}}, "the offered version does not parse: expected a version MAJOR.MINOR.PATCH"},
        {{{"body", "{}"}, {"status", 500}}, "the update endpoint answered with status 500"},
    };
    for (const auto& c : cases) {
        serve(c.update);
        auto checked = check();
        // The served request is printed if a case unexpectedly checks fine.
        ASSERT_FALSE(checked.ok()) << c.update.dump();
        EXPECT_EQ(checked.error(), c.error);
    }
}

TEST_F(UpdateFacilityTest, PackagesThatDoNotVerifyAreRefusedAsSignatureFailures)
{
    // A second key pair, made under its own name in the same folder, supplies a public key that
    // did not sign the package.
    MinisignTool other(folder.path(), "other");
    ASSERT_TRUE(other.ok());
    auto other_file = folder / "other.tar.gz";
    testing::write_file(other_file, "another file");
    auto over_other_file = key.sign(other_file, "version:0.3.0");
    // The signature is over the right package, but its trusted comment carries no version field.
    auto without_version = key.sign(package, "timestamp:1765530000\tfile:tovek-shell-0.3.0.tar.gz");
    auto edited = signature;
    // Renaming the field keeps the signature lines whole but makes the trusted comment differ from
    // what was signed.
    edited.replace(edited.find("file:"), 5, "name:");

    struct Case {
        const char* name;
        std::string signature;
        std::string key;
        const char* error;
    } cases[] = {
        {"signed by an unknown key", signature, other.public_key(), "the package is signed by another key"},
        {"over another file", over_other_file, key.public_key(), "the signature does not match the package"},
        {"trusted comment edited", edited, key.public_key(), "the trusted comment does not match its signature"},
        {"truncated", signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1), key.public_key(), "the signature has 3 lines, expected 4"},
        {"made for no version", without_version, key.public_key(), "the signature was not made for the offered version"},
    };
    // One answer serves every case; each case only swaps the offer's signature and the key it is
    // checked with.
    serve({{"answer", answer()}});
    for (const auto& c : cases) {
        auto found = offer();
        found.signature = c.signature;
        auto result = download(found, c.key);
        ASSERT_TRUE(std::holds_alternative<DownloadFailure>(result)) << c.name;
        EXPECT_EQ(std::get<DownloadFailure>(result).kind, DownloadFailureKind::Signature) << c.name;
        EXPECT_EQ(std::get<DownloadFailure>(result).text, c.error) << c.name;
    }
}

TEST_F(UpdateFacilityTest, DownloadsThatGoWrongAreTransferFailures)
{
    auto small = answer();
    // The answer announces one byte fewer than the package has. Served chunked, the excess shows
    // as bytes arrive past the announced size; served plainly, it shows as a length that differs
    // from the announced one.
    small["platforms"]["linux-x86_64"]["size"] = package_bytes.size() - 1;
    struct Case {
        const char* name;
        nlohmann::json update;
        const char* error;
    } cases[] = {
        {"status 500", {{"answer", answer()}, {"download", {{"status", 500}}}}, "Download request failed with status: 500"},
        {"status 404", {{"answer", answer()}, {"download", {{"status", 404}}}}, "Download request failed with status: 404"},
        {"stops half-way", {{"answer", answer()}, {"download", {{"stopAfter", package_bytes.size() / 2}}}}, nullptr},
        {"larger than announced", {{"answer", small}, {"download", {{"chunked", true}}}}, "the package is larger than announced"},
        {"length differs from the announced one", {{"answer", small}}, "the package's length differs from the announced one"},
    };
    // Only chunks is cleared between cases; each case checks the failure kind and text.
    for (const auto& c : cases) {
        serve(c.update);
        chunks.clear();
        auto result = download(offer(), key.public_key());
        ASSERT_TRUE(std::holds_alternative<DownloadFailure>(result)) << c.name;
        const auto& failure = std::get<DownloadFailure>(result);
        EXPECT_EQ(failure.kind, DownloadFailureKind::Transfer) << c.name;
        // A connection cut half-way has no fixed text, so the test only asks for a non-empty one.
        if (c.error)
            EXPECT_EQ(failure.text, c.error) << c.name;
        else
            EXPECT_FALSE(failure.text.empty()) << c.name;
    }
}

// Chunked, without "size" and without Content-Length: nobody said how long
// the package is. It is taken whole up to the shell's own bound, and beyond
// that bound refused as larger than the shell accepts, not than announced.
TEST_F(UpdateFacilityTest, PackageOfUnannouncedLengthIsBoundByTheShell)
{
    auto unannounced = answer();
    unannounced["platforms"]["linux-x86_64"].erase("size");
    serve({{"answer", unannounced}, {"download", {{"chunked", true}}}});

    auto whole = download(offer(), key.public_key());
    ASSERT_TRUE(std::holds_alternative<std::string>(whole)) << std::get<DownloadFailure>(whole).text;
    EXPECT_EQ(std::get<std::string>(whole), package_bytes);
    // With neither size nor Content-Length, the callback gets no total.
    EXPECT_EQ(totals.front(), std::nullopt);

    struct Case {
        std::uint64_t bound;
        bool taken;
    } cases[] = {{package_bytes.size(), true}, {package_bytes.size() - 1, false}, {1, false}};
    for (const auto& c : cases) {
        facility = make_update_facility(cloud.origin() + "/shell-latest/latest.json", "linux-x86_64", c.bound);
        auto result = download(offer(), key.public_key());
        if (c.taken) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.bound << ": " << std::get<DownloadFailure>(result).text;
            EXPECT_EQ(std::get<std::string>(result), package_bytes);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<DownloadFailure>(result)) << c.bound;
        EXPECT_EQ(std::get<DownloadFailure>(result).kind, DownloadFailureKind::Transfer);
        EXPECT_EQ(std::get<DownloadFailure>(result).text, "the package is larger than the shell accepts") << c.bound;
    }
}

TEST_F(UpdateFacilityTest, AStopEndsTheDownload)
{
    serve({{"answer", answer()}});
    // The stop is requested before download is called, so the test does not race the transfer.
    std::stop_source stop;
    stop.request_stop();
    auto result = facility->download(offer(), key.public_key(), std::chrono::seconds(1800), [](auto, auto) {}, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<DownloadFailure>(result));
    EXPECT_EQ(std::get<DownloadFailure>(result).text, "the download was stopped");
}

} // namespace
} // namespace tovek::updater
