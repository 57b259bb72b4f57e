#pragma once

#include "main/session_events.h"
#include "main/session_replica.h"
#include "replica/replica_state.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "support/fake_platform.h"
#include "launcher/main_window.h"

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tovek::session {

// RFC 3339 text of `t` in whole seconds, UTC.
inline std::string iso(std::chrono::system_clock::time_point t)
{
    return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// A shell with its session state on a scripted cloud client, the replica
// state, and (when asked) a main window on the cloud.
class SessionFixture : public ::testing::Test {
protected:
    SessionFixture()
    {
        app.manage(state);
        app.manage(std::make_shared<replica::ReplicaState>());
        shell::link_session_and_replica(app);
    }

    // No thread waited for the loop while it held a shell lock.
    void TearDown() override { EXPECT_EQ(app.loop_faults(), std::vector<std::string>{}); }

    void put_token(const std::string& token) { app.fake_keychain().put(app.config().bundle_id, "device-token", token); }
    std::optional<std::string> stored_token() const { return app_keychain().peek(app.config().bundle_id, "device-token"); }

    std::shared_ptr<testing::FakeWindow> open_main(const std::string& path = "/")
    {
        platform::WindowSpec spec;
        spec.label = "main";
        spec.url = app.config().cloud_origin + path;
        spec.init_scripts = {"/* bridge built at start */"};
        EXPECT_TRUE(app.windows().open(spec).ok());
        return app.fake_windows().fake("main");
    }

    // A status-200 answer of the token endpoint.
    static std::string token_answer(const std::string& access, const std::string& expires, const std::string& next_device_token)
    {
        return fmt::format(R"({{"accessToken":"{}","expiresAt":"{}","deviceToken":"{}","user":{{"id":"u-1"}}}})", access, expires,
            next_device_token);
    }

    static Session session(const std::string& token, const std::string& expires, std::optional<std::string> company = std::nullopt)
    {
        return Session{token, json::Value::parse(R"({"id":"u-1"})"), std::move(company), expires};
    }

    testing::FakeKeychain& app_keychain() const { return const_cast<testing::FakeApp&>(app).fake_keychain(); }

    testing::LogCapture logs;
    // A real loop thread, so every window call of the session takes the
    // road it takes in the shell.
    testing::FakeApp app{testing::LoopMode::Thread};
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    // Wired to the main window as the shell wires it.
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>(http, shell::main_window_session_events(app));

    static constexpr const char* old_token = "tvd_0000000000000000000000000000000000000000";
    static constexpr const char* new_token = "tvd_1111111111111111111111111111111111111111";
};

} // namespace tovek::session
