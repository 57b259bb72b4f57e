#pragma once

#include "bridge/file_commands.h"
#include "common/config.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "replica/keys.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "support/fake_update_facility.h"
#include "support/loopback_server.h"
#include "support/minisign_tool.h"
#include "support/sleeping_sidecar.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace tovek::updater::testing_support {

using testing::LoopbackServer;
using testing::ServedRequest;

inline updater::UpdateOffer test_offer(std::string version, const char* raw = R"({"version":"0.3.0"})")
{
    updater::UpdateOffer offer;
    offer.version = std::move(version);
    offer.current_version = "0.2.1";
    offer.download_url = "https://download.example/p.tar.gz";
    offer.signature = "sig";
    offer.raw_json = json::Value::parse(raw);
    return offer;
}

// Writes `package` to `file`, signs it for 0.2.2 with `signing` and puts it
// in the slot as a finished download of 0.2.2 over 0.2.1 leaves it, through
// the events that download records.
inline void store_signed_download(UpdaterState& state, const testing::MinisignTool& signing, const std::filesystem::path& file, const std::string& package)
{
    testing::write_file(file, package);
    DownloadedUpdate update;
    update.offer.version = "0.2.2";
    update.offer.current_version = "0.2.1";
    update.offer.signature = signing.sign(file, "timestamp:1765530000\tfile:" + file.filename().string() + "\tversion:0.2.2");
    update.verified_key = signing.public_key();
    update.bytes = package;
    record_update_event(state, events::CheckStarted{});
    record_update_event(state, events::Available{"0.2.2", std::nullopt, std::nullopt, std::nullopt});
    record_update_event(state, events::DownloadStarted{});
    {
        state.downloaded_update.set(std::move(update));
    }
    record_update_event(state, events::DownloadFinished{});
}

// A sidecar that proves itself and answers "status" with the current text of
// `status` (LoopbackServer::close or ::hang for a broken one). It counts the
// status requests it answered.
class StatusSidecar {
public:
    explicit StatusSidecar(std::string status)
        : m_status(std::make_shared<Shared>())
    {
        set_status(std::move(status));
        for (std::size_t i = 0; i < m_secret.size(); ++i)
            m_secret[i] = static_cast<std::uint8_t>(i * 5 + 3);
        auto shared = m_status;
        auto secret = m_secret;
        m_server = std::make_unique<LoopbackServer>([shared, secret](const ServedRequest& request) -> std::string {
            if (request.method == "GET" && request.target.starts_with("/api/replica/hello?nonce=")) {
                auto nonce = request.target.substr(request.target.find("nonce=") + 6);
                auto proof = protocol::hmac_sha256_hex(secret, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
                return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
            }
            if (request.target == "/api/replica/status") {
                ++shared->asked;
                std::lock_guard lock(shared->mutex);
                return shared->answer;
            }
            return LoopbackServer::answer(404, R"({"detail":"unknown"})");
        });
    }

    // A whole status answer: a JSON body with status 200, or a raw LoopbackServer answer.
    void set_status(std::string status)
    {
        std::lock_guard lock(m_status->mutex);
        if (status == LoopbackServer::close || status == LoopbackServer::hang)
            m_status->answer = std::move(status);
        else
            m_status->answer = LoopbackServer::answer(200, status);
    }

    int status_requests() const { return m_status->asked.load(); }

    // A handle whose process is a sleeping child, made the running sidecar of `app`.
    void run_in(platform::App& app)
    {
        const replica::Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
            "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};
        replica::set_current_sidecar(app.state<replica::ReplicaState>(), testing::sleeping_sidecar(m_server->port(), m_secret, owner));
    }

private:
    struct Shared {
        std::mutex mutex;
        std::string answer;
        std::atomic<int> asked{0};
    };
    std::shared_ptr<Shared> m_status;
    replica::Key32 m_secret{};
    std::unique_ptr<LoopbackServer> m_server;
};

// Holds the app's busy counter up by `count` while the result lives, as
// running saves or prints do.
inline std::vector<std::unique_ptr<bridge::BusyOperations::Scope>> hold_busy(platform::App& app, int count)
{
    std::vector<std::unique_ptr<bridge::BusyOperations::Scope>> held;
    for (int i = 0; i < count; ++i)
        held.push_back(std::make_unique<bridge::BusyOperations::Scope>(bridge::busy_operations(app)));
    return held;
}

inline ShellConfig keyed_config()
{
    auto cfg = build_time_config();
    cfg.updater_pubkey = "ACTIVE";
    cfg.updater_standby_pubkey = "";
    return cfg;
}

// The shell's update state with a package of 0.3.0 waiting in the slot,
// a fake update facility and a replica state without a sidecar.
class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.manage(std::make_shared<prefs::PrefsState>());
        app.manage(std::make_shared<replica::ReplicaState>());
        app.manage(state);
        app.manage<updater::UpdateFacility>(facility);
        shell::link_updater(app);
        app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{};
    }

    // Phase ready with 0.3.0 in the slot.
    void make_ready(bool mandatory = false)
    {
        state->status_record.with([&](UpdateStatus& status) {
            status.phase = UpdatePhase::Ready;
            status.available_version = "0.3.0";
            status.progress = DownloadProgress{7, 7};
            status.mandatory = mandatory;
        });
        DownloadedUpdate stored;
        stored.offer = test_offer("0.3.0");
        stored.verified_key = "ACTIVE";
        stored.bytes = "package";
        state->downloaded_update.set(std::move(stored));
    }

    // The endpoint's next answer: still offers 0.3.0.
    void endpoint_offers(const char* version)
    {
        std::lock_guard lock(facility->mutex);
        facility->checks.push_back(std::optional(test_offer(version)));
    }
    void endpoint_fails()
    {
        std::lock_guard lock(facility->mutex);
        facility->checks.push_back(make_error("timed out"));
    }

    UpdateStatus status() { return update_status_copy(*state); }
    bool slot_filled()
    {
        return state->downloaded_update.with([](const auto& slot) { return slot.has_value(); });
    }

    // Whether the update loop's wake-up signal is pending: a pending signal
    // ends a wait before it sleeps at all.
    bool wake_pending()
    {
        auto before = app.fake_clock().sleeps().size();
        std::stop_source stopped;
        stopped.request_stop();
        (void)state->wake_loop.wait(app.fake_clock(), std::chrono::hours(1), stopped.get_token());
        return app.fake_clock().sleeps().size() == before;
    }

    testing::FakeApp app{keyed_config()};
    std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>(true);
    std::shared_ptr<testing::FakeUpdateFacility> facility = std::make_shared<testing::FakeUpdateFacility>();
};

} // namespace tovek::updater::testing_support
