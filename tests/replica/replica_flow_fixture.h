#pragma once

#include "main/permissions.h"
#include "main/session_events.h"
#include "main/session_replica.h"
#include "replica/keys.h"
#include "replica/records.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/sleeping_sidecar.h"
#include "support/wait_until.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <mutex>

// What the flows that end or sustain offline work need around them: a shell on
// the platform double with a real loop thread, the device session on a
// scripted cloud, and a sidecar that is a real child process (a sleeper) whose
// loopback side a test scripts action by action.
namespace tovek::replica::testing_support {

using namespace std::chrono_literals;

inline const Profile flow_owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

inline std::string base64url(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(buffer >> bits) & 0x3f]);
        }
    }
    if (bits > 0)
        out.push_back(alphabet[(buffer << (6 - bits)) & 0x3f]);
    return out;
}

// An unsigned access token naming `user` and `device`.
inline std::string access_token(const std::string& user, const std::string& device)
{
    return "eyJhbGciOiJub25lIn0." + base64url(fmt::format(R"({{"sub":"{}","device":"{}"}})", user, device)) + ".c2ln";
}

// The loopback side of a sidecar: proves itself with `secret` and answers each
// action as the test scripted it ({} with 200 otherwise).
class ScriptedSidecar {
public:
    ScriptedSidecar()
        : m_server([this](const testing::ServedRequest& request) { return serve(request); })
    {
        m_secret.fill(0x5a);
    }

    void answer(const std::string& action, int status, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_answers[action] = testing::LoopbackServer::answer(status, body);
    }

    // Runs inside the answer to `action`, before it is sent.
    void on(const std::string& action, std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_hooks[action] = std::move(hook);
    }

    // "action body" of every action received, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const auto& request : m_server.requests()) {
            if (request.method == "POST")
                out.push_back(request.target.substr(std::string_view("/api/replica/").size()) + " " + request.body);
        }
        return out;
    }

    // A handle on this loopback side whose process is a sleeping child.
    std::shared_ptr<Sidecar> handle(const Profile& owner = flow_owner) const
    {
        return testing::sleeping_sidecar(m_server.port(), m_secret, owner);
    }

private:
    std::string serve(const testing::ServedRequest& request)
    {
        if (request.method == "GET") {
            auto nonce = request.target.substr(request.target.find("nonce=") + 6);
            auto proof = protocol::hmac_sha256_hex(m_secret, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
            return testing::LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
        }
        auto action = request.target.substr(std::string_view("/api/replica/").size());
        std::function<void()> hook;
        std::string answer = testing::LoopbackServer::answer(200, "{}");
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_hooks.find(action); found != m_hooks.end())
                hook = found->second;
            if (auto found = m_answers.find(action); found != m_answers.end())
                answer = found->second;
        }
        if (hook)
            hook();
        return answer;
    }

    Key32 m_secret{};
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_answers;
    std::map<std::string, std::function<void()>> m_hooks;
    testing::LoopbackServer m_server;
};

class ReplicaFlowFixture : public ::testing::Test {
protected:
    ReplicaFlowFixture()
    {
        app.manage(session_state);
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
        // The replica window gets its commands granted at run time.
        shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
    }

    // No thread waited for the loop while it held a shell lock, and no work
    // is left queued for windows about to go away.
    void TearDown() override
    {
        settle();
        EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    }

    void settle() { app.run_on_loop([] {}); }

    ReplicaState& replica() { return app.state<ReplicaState>(); }
    std::string replica_service() const { return app.config().bundle_id + ".replica"; }

    void put_device_token() { app.fake_keychain().put(app.config().bundle_id, "device-token", device_token); }
    void make_replicas_folder() { std::filesystem::create_directories(*app.paths().app_data_dir / "replicas"); }

    // The cloud accepts the next exchange and names `user` and `device`.
    void cloud_accepts(const std::string& user = flow_owner.user_id, const std::string& device = flow_owner.device_id)
    {
        http->queue(200, fmt::format(R"({{"accessToken":"{}","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"{}","user":{{"id":"{}"}}}})",
                             access_token(user, device), next_device_token, user));
    }

    // The running sidecar is `sidecar`, its window open on `page` of its origin.
    std::shared_ptr<testing::FakeWindow> open_replica(const std::shared_ptr<Sidecar>& sidecar, const std::string& page = "/")
    {
        set_current_sidecar(replica(), sidecar);
        platform::WindowSpec spec;
        spec.label = sidecar->window_label;
        spec.url = "http://127.0.0.1:" + std::to_string(sidecar->port) + page;
        EXPECT_TRUE(app.windows().open(spec).ok());
        auto window = app.fake_windows().fake(sidecar->window_label);
        window->set_current_url(spec.url);
        return window;
    }

    std::shared_ptr<testing::FakeWindow> open_main(const std::string& path = "/")
    {
        platform::WindowSpec spec;
        spec.label = "main";
        spec.url = app.config().cloud_origin + path;
        EXPECT_TRUE(app.windows().open(spec).ok());
        return app.fake_windows().fake("main");
    }

    std::optional<std::string> last_error()
    {
        return replica().last_error.copy();
    }

    std::optional<std::string> pending_destination()
    {
        return replica().pending_destination.copy();
    }

    std::optional<std::pair<std::string, std::string>> last_sync()
    {
        return replica().last_sync.copy();
    }

    // Kills the sleeper behind `sidecar` and waits (bounded) until it is gone.
    static bool kill_from_outside(Sidecar& sidecar)
    {
        ::kill(sidecar.child.pid, SIGKILL);
        return testing::wait_until([&] { return !sidecar_running(sidecar); });
    }

    testing::LogCapture logs;
    testing::FakeApp app{testing::LoopMode::Thread};
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<session::SessionState> session_state =
        std::make_shared<session::SessionState>(http, shell::main_window_session_events(app));
    ScriptedSidecar sidecar_side;

    static constexpr const char* device_token = "tvd_0000000000000000000000000000000000000000";
    static constexpr const char* next_device_token = "tvd_1111111111111111111111111111111111111111";
};

} // namespace tovek::replica::testing_support
