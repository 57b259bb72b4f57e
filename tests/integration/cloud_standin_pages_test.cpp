// The cloud stand-in's home page as a newcomer reads it: its script runs in a
// real JavaScript engine (node) against a stand-in for the shell's window.
#include "cloud_standin.h"

#include "support/node_harness.h"
#include "support/temp_dir.h"

#include <cstdlib>

namespace tovek::testing {
namespace {

using nlohmann::json;

json snapshot(bool enabled, const std::string& phase, const json& available = nullptr)
{
    return {{"enabled", enabled}, {"phase", phase}, {"currentVersion", "0.2.1"}, {"availableVersion", available}, {"error", nullptr}};
}

// The update line is Slovak only, and a check with updates off says that
// nothing was checked instead of showing the same line again.
TEST(CloudStandinHomePage, TheUpdateLineIsSlovakAndACheckWithUpdatesOffSaysSo)
{
    if (std::system("node --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "node is not installed";
    CloudStandin cloud;
    ASSERT_GT(cloud.port(), 0);
    httplib::Client client("127.0.0.1", cloud.port());
    auto page = client.Get("/");
    ASSERT_TRUE(page && page->status == 200);

    struct Case {
        const char* name;
        json status, checked;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"updates off", snapshot(false, "disabled"), snapshot(false, "disabled"),
            {"vypnuté, verzia 0.2.1", "vypnuté, verzia 0.2.1 – aktualizácie sú v tejto zostave vypnuté, kontrola sa nevykonala."}},
        {"up to date, then checking", snapshot(true, "upToDate"), snapshot(true, "checking"),
            {"aktuálna verzia, verzia 0.2.1", "kontroluje sa, verzia 0.2.1"}},
        {"a new version offered", snapshot(true, "idle"), snapshot(true, "available", "0.2.2"),
            {"nečinné, verzia 0.2.1", "k dispozícii je nová verzia, verzia 0.2.1, dostupná 0.2.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        json scenario{{"html", page->body}, {"answers", {{"update_status", c.status}, {"update_check", c.checked}}},
            {"read", "update-status"}, {"press", {"update-check"}}};
        auto seen = run_node_harness("integration/standin_page_harness.js", scenario, dir.path());
        EXPECT_EQ(seen["texts"], json(c.texts));
    }
}

} // namespace
} // namespace tovek::testing
