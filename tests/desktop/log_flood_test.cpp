// A page that has the engine refuse a thousand loads of this computer's files
// in one go, in the real shell: the log file keeps what it held before, and
// the page's lines stay a handful, however many it causes.
#include "harness.h"

#include "common/log.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovek::desktop {
namespace {

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(LogFloodOnDesktop, APageRefusedAThousandLocalLoadsLeavesTheLogsHistoryAndAFewLines)
{
    PageServer server;
    server.page("/login", "<!doctype html><title>login</title><p>login</p>"
                          "<form id=away method=post action='" + server.other_origin() + "/form'><input name=a value=b></form>");
    auto config = testing::config_with_cloud(server.origin());
    Shell shell({"tovek-shell"}, {}, config);
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_value(*main, "return location.pathname + ' ' + document.readyState;", R"("/login complete")"));

    const auto file = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / config.bundle_id / "Tovek.log";
    log::info("tovek_shell", "a line written before the page's loads");
    auto before = testing::read_file(file);
    ASSERT_NE(before.find("a line written before the page's loads\n"), std::string::npos) << before;

    ASSERT_TRUE(eval(*main, R"(
        window.__failed = 0;
        for (let i = 0; i < 1000; ++i) {
            const image = new Image();
            image.onerror = () => { ++window.__failed; };
            image.src = 'file:///etc/hostname?' + i;
            document.body.appendChild(image);
        }
        return true;)")
                    .ok());
    ASSERT_TRUE(wait_value(*main, "return window.__failed;", "1000"));
    // The gate's reports of those loads come before the form's navigation,
    // on the one connection from the page's web process: once the window has
    // logged the form, it has logged the loads.
    ASSERT_TRUE(eval(*main, "document.getElementById('away').submit(); return true;").ok());
    ASSERT_TRUE(wait_until([&] { return testing::read_file(file).find("refused a form sent to another origin") != std::string::npos; }))
        << testing::read_file(file);

    auto after = testing::read_file(file);
    EXPECT_EQ(after.substr(0, before.size()), before);
    auto refused = count_of(after, "refused a request of a local scheme (file)");
    EXPECT_GE(refused, 1u) << after;
    EXPECT_LE(refused, log::line_limits.burst) << after;
    EXPECT_EQ(after.find("hostname"), std::string::npos) << after;
}

} // namespace
} // namespace tovek::desktop
