// One page call from the posted message to the script that settles it, through
// the permission set, the dispatcher and a command body, as a backend drives it.
#include "main/dispatcher.h"
#include "main/permissions.h"

#include "bridge/file_commands.h"
#include "common/config.h"
#include "platform/invoke.h"
#include "platform/page_invoke_script.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <future>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* cloud = "https://app.tovek.sk";

class PageCallRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_permission_set(m_app, *build_permission_set(cloud));
        m_app.manage(std::make_shared<session::SessionState>(nullptr));
        m_app.manage(std::make_shared<prefs::PrefsState>());
        platform::WindowSpec spec;
        spec.label = "main";
        ASSERT_TRUE(m_app.windows().open(spec).ok());
        m_callbacks.on_command = dispatch_command;
    }

    // Posts `message` from a page at `page_url`; gives the settling script the
    // backend would evaluate in the page, or "" when the message was dropped.
    std::string post(const std::string& message, const std::string& page_url)
    {
        auto read = platform::read_page_message(message, m_key);
        if (!read.ok())
            return "";
        auto settled = std::make_shared<std::promise<std::string>>();
        auto id = read->id;
        platform::Invocation call{m_app.windows().find("main"), read->name, read->payload, page_url,
            platform::Responder([settled, id](std::string json) { settled->set_value(platform::resolve_script(id, json)); },
                [settled, id](std::string text) { settled->set_value(platform::reject_script(id, text)); })};
        auto future = settled->get_future();
        platform::handle_page_call(m_app, m_callbacks, std::move(call));
        if (future.wait_for(10s) != std::future_status::ready)
            return "never settled";
        return future.get();
    }

    std::string message(int id, const char* name, nlohmann::json payload)
    {
        return nlohmann::json{{"key", m_key}, {"id", id}, {"cmd", name}, {"payload", std::move(payload)}}.dump();
    }

    ScopedConfigOverride m_cloud{[] {
        ShellConfig changed = config();
        changed.cloud_origin = cloud;
        return changed;
    }()};
    testing::FakeApp m_app;
    platform::ToolkitCallbacks m_callbacks;
    std::string m_key = platform::new_channel_key();
};

TEST_F(PageCallRoad, ACloudPageSavesAFile)
{
    auto target = m_app.root() / "export.csv";
    m_app.fake_dialogs().queue_save_answer(target);
    auto script = post(message(7, "save_file", {{"name", "export.csv"}, {"mime", "text/csv"}, {"data", "YSxi"}}), std::string(cloud) + "/reports");
    EXPECT_EQ(script, platform::resolve_script(7, "{\"path\":\"" + target.string() + "\"}"));
    EXPECT_EQ(testing::read_file(target), "a,b");
}

TEST_F(PageCallRoad, RejectionsReachThePageAsTexts)
{
    EXPECT_EQ(post(message(1, "get_session", nlohmann::json::object()), "https://evil.example/"),
        platform::reject_script(1, "Command get_session not allowed by ACL"));
    EXPECT_EQ(post(message(2, "replica_retry", nlohmann::json::object()), std::string(cloud) + "/"),
        platform::reject_script(2, "Command replica_retry not allowed by ACL"));
    EXPECT_EQ(post(message(3, "open_pdf", {{"name", "a"}}), std::string(cloud) + "/"),
        platform::reject_script(3, "command open_pdf missing required key data"));
    EXPECT_EQ(post(message(4, "get_session", nullptr), std::string(cloud) + "/"), platform::resolve_script(4, "null"));
}

TEST_F(PageCallRoad, MessagesWithoutTheKeyAreDropped)
{
    auto forged = nlohmann::json{{"key", "guess"}, {"id", 1}, {"cmd", "get_session"}, {"payload", nullptr}}.dump();
    EXPECT_EQ(post(forged, std::string(cloud) + "/"), "");
}

} // namespace
} // namespace tovek::shell
