/*
 * Adapts prefs, session and replica state to the interfaces the updater asks for, and registers
 * the adapters as app state. Preference reads and changes go through the prefs state and cover
 * only the updates section and the rollout bucket. Cloud requests use the session's HTTP client,
 * and replica calls go through ReplicaState. Each adapter holds the app by reference and looks the
 * state up on every call. In the cloud and replica adapters, missing state yields an empty result
 * rather than an error.
 */
#include "main/updater_links.h"

#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "replica/sidecar_control.h"
#include "session/http_client.h"
#include "session/session.h"
#include "updater/neighbours.h"

#include <memory>

namespace tovek::shell {
namespace {

class PrefsForUpdater final : public updater::UpdatePreferences {
public:
    explicit PrefsForUpdater(platform::App& app)
        : m_app(app)
    {
    }

    // Reads the whole preferences and hands back only their updates section.
    UpdatePrefs current() override { return prefs::prefs_get(prefs_state(), m_app).updates; }

    void change(const std::function<void(UpdatePrefs&)>& change) override
    {
        // The updater's function sees and edits only the updates section, inside the prefs
        // module's own change.
        prefs::prefs_change(prefs_state(), m_app, [&](prefs::Prefs& prefs) { change(prefs.updates); });
    }

    std::optional<std::uint8_t> rollout_bucket() override { return prefs::prefs_get(prefs_state(), m_app).rollout_bucket; }

    void change_rollout_bucket(const std::function<void(std::optional<std::uint8_t>&)>& change) override
    {
        prefs::prefs_change(prefs_state(), m_app, [&](prefs::Prefs& prefs) { change(prefs.rollout_bucket); });
    }

private:
    prefs::PrefsState& prefs_state() { return m_app.state<prefs::PrefsState>(); }

    platform::App& m_app;
};

class SessionCloudForUpdater final : public updater::CloudClient {
public:
    explicit SessionCloudForUpdater(platform::App& app)
        : m_app(app)
    {
    }

    std::optional<Result<updater::CloudAnswer>> get(const std::string& url) override
    {
        // An empty result means no session state is registered yet; a failed request is reported
        // instead as an error inside the optional.
        auto session = m_app.try_state<session::SessionState>();
        if (!session)
            return std::nullopt;
        // A request with only the URL set; every other field keeps its default.
        session::HttpRequest request;
        request.url = url;
        auto answer = session->http->send(request);
        // Only a transport failure becomes an error. Any HTTP status, error statuses included,
        // comes back as a CloudAnswer with its status and body for the updater to judge.
        if (!answer)
            return Result<updater::CloudAnswer>(make_error(std::move(answer).take_error().text));
        return Result<updater::CloudAnswer>(updater::CloudAnswer{answer->status, std::move(answer->body)});
    }

private:
    platform::App& m_app;
};

class ReplicaForUpdater final : public updater::OfflineReplica {
public:
    explicit ReplicaForUpdater(platform::App& app)
        : m_app(app)
    {
    }

    std::shared_ptr<ShellMutex> operation_lock() override
    {
        auto state = m_app.try_state<replica::ReplicaState>();
        // A null lock when the replica state is absent.
        return state ? state->op_lock : nullptr;
    }

    std::optional<Result<json::Value>> sidecar_status(std::chrono::milliseconds deadline) override
    {
        auto state = m_app.try_state<replica::ReplicaState>();
        return state ? replica::running_sidecar_status(*state, deadline) : std::nullopt;
    }

    std::optional<bool> stop_sidecar(std::chrono::milliseconds wait) override
    {
        auto state = m_app.try_state<replica::ReplicaState>();
        return state ? replica::stop_running_sidecar(*state, wait) : std::nullopt;
    }

private:
    platform::App& m_app;
};

} // namespace

void link_updater(platform::App& app)
{
    // Each adapter is registered under its interface type, which is the type the updater looks it
    // up by.
    app.manage<updater::UpdatePreferences>(std::make_shared<PrefsForUpdater>(app));
    app.manage<updater::CloudClient>(std::make_shared<SessionCloudForUpdater>(app));
    app.manage<updater::OfflineReplica>(std::make_shared<ReplicaForUpdater>(app));
}

} // namespace tovek::shell
