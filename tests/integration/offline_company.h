#pragma once

#include "cloud_standin.h"

#include "main/permissions.h"
#include "main/session_events.h"
#include "main/session_replica.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/refresh.h"
#include "support/fake_platform.h"

#include <signal.h>

#include <thread>

// A signed-in shell on the platform double (with a real loop thread), the real
// cloud stand-in and the real sidecar, ready to take a company offline.
namespace tovek::replica {

using namespace std::chrono_literals;

inline constexpr const char* company = "c0ffee00-1111-4222-8333-444455556666";

class OfflineCompanyFixture : public ::testing::Test {
protected:
    OfflineCompanyFixture()
    {
        // The shell's executable lies beside tovek-replica and its pages.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
        state = std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options(app.config().version)),
            shell::main_window_session_events(app));
        app.manage(state);
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
        // The replica window gets its commands granted at run time.
        shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
    }

    void SetUp() override
    {
        ASSERT_GT(cloud.port(), 0);
        app.fake_keychain().put(app.config().bundle_id, "device-token", cloud.issue_device_token());
        auto outcome = session::refresh_device_session(app);
        ASSERT_TRUE(std::holds_alternative<session::Session>(outcome));
        auto identity = token_identity(std::get<session::Session>(outcome), company);
        ASSERT_TRUE(identity.ok()) << identity.error();
        profile = *identity;
    }

    void TearDown() override
    {
        app.run_on_loop([] {});
        EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    }

    // Takes the company offline as the shell does: a sidecar prepared with the
    // cloud token, the checkout marked offline, its window on `page`.
    void take_offline(const std::string& page)
    {
        auto started = start_replica_sidecar(app, profile);
        ASSERT_TRUE(started.ok()) << started.error();
        sidecar = *started;
        auto session = session::current_session(*state);
        ASSERT_TRUE(session);
        json::Value body{{"cloudToken", session->token}, {"companyId", profile.company_id}, {"deviceId", profile.device_id},
            {"userId", profile.user_id}};
        auto local = replica_request(*sidecar, "prepare", body);
        ASSERT_TRUE(local.ok()) << local.error();
        local_token = local->at("token").get<std::string>();
        ASSERT_TRUE(store_selected_checkout(app, profile, true).ok());
        set_current_sidecar(app.state<ReplicaState>(), sidecar);
        platform::WindowSpec spec;
        spec.label = sidecar->window_label;
        spec.url = origin() + page;
        ASSERT_TRUE(app.windows().open(spec).ok());
        window = app.fake_windows().fake(sidecar->window_label);
        window->set_current_url(spec.url);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(sidecar->port); }

    // Sends a document through the sidecar's page interface, as its page
    // does; gives the answer.
    httplib::Result post_document(const std::string& number)
    {
        httplib::Client client("127.0.0.1", sidecar->port);
        nlohmann::json document{{"kind", "invoice"}, {"number", number}, {"issueDate", "2026-12-01"}, {"partner", "Štúdio Ďatelina s.r.o."},
            {"totalCents", 12345}, {"currency", "EUR"}};
        return client.Post("/api/local/documents", {{"Authorization", "Bearer " + local_token}}, document.dump(), "application/json");
    }

    // Records a document as its page does.
    void record(const std::string& number)
    {
        auto res = post_document(number);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
    }

    std::vector<std::string> numbers_at_the_cloud()
    {
        std::vector<std::string> numbers;
        auto documents = cloud.admin_get("/__admin/sync/state").at("documents");
        if (documents.contains(company)) {
            for (const auto& document : documents.at(company))
                numbers.push_back(document.at("number"));
        }
        return numbers;
    }

    std::optional<std::string> last_error()
    {
        auto& replica = app.state<ReplicaState>();
        return replica.last_error.copy();
    }

    testing::CloudStandin cloud;
    testing::LogCapture logs;
    testing::FakeApp app{testing::config_with_cloud(cloud.origin()), testing::LoopMode::Thread};
    std::shared_ptr<session::SessionState> state;
    Profile profile;
    std::shared_ptr<Sidecar> sidecar;
    std::shared_ptr<testing::FakeWindow> window;
    std::string local_token;
};

} // namespace tovek::replica
