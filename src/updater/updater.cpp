/*
 * Holds the updater's shared state and the small operations on it. The status record and the kept
 * package each sit behind a Guarded lock, and the functions here change them only inside a with
 * call, so a look and a change happen under one lock. WakeSignal lets other threads cut the update
 * loop's sleep short and keeps one early signal for the next wait. The rest builds the snapshot
 * the update commands answer, re-verifies a kept package and picks the signing keys from the
 * configuration.
 */
#include "updater/updater.h"

#include "common/config.h"
#include "updater/blockers.h"
#include "updater/minisign.h"
#include "updater/neighbours.h"

#include <algorithm>

namespace tovek::updater {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string text)
{
    auto not_space = [](unsigned char c) { return !is_space(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

UpdateStatus initial_status(bool updates_enabled)
{
    UpdateStatus status;
    status.phase = updates_enabled ? UpdatePhase::Idle : UpdatePhase::Disabled;
    return status;
}

} // namespace

// While a wait runs, stopping its stop_source ends the sleep, and m_woken records that this signal
// did it. Otherwise the signal is kept in m_pending, and repeated notifies still count as one.
void WakeSignal::notify()
{
    std::lock_guard lock(m_mutex);
    if (m_waiting) {
        m_waiting->request_stop();
        m_woken = true;
    } else {
        m_pending = true;
    }
}

bool WakeSignal::wait(platform::Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop)
{
    // `wake` lives only in this call. m_waiting points at it only between here and the reset
    // below, both under the mutex, so notify never reaches it once it is gone.
    std::stop_source wake;
    {
        std::lock_guard lock(m_mutex);
        // A signal kept from before ends this wait at once and is used up.
        if (m_pending) {
            m_pending = false;
            return !stop.stop_requested();
        }
        m_waiting = &wake;
    }
    bool slept_out = false;
    {
        // The outer `stop` is forwarded into `wake`, so a stop request or a notify each end the
        // sleep. The callback is removed before the mutex is taken again.
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        slept_out = clock.sleep_for(duration, wake.get_token());
    }
    std::lock_guard lock(m_mutex);
    m_waiting = nullptr;
    // A signal that came as the wait ran out ended nothing; keep it.
    if (m_woken && slept_out)
        m_pending = true;
    m_woken = false;
    return !stop.stop_requested();
}

UpdaterState::UpdaterState(bool updates_enabled)
    : updates_enabled(updates_enabled)
    , status_record(initial_status(updates_enabled))
{
}

void record_update_event(UpdaterState& state, const UpdateEvent& event)
{
    state.status_record.with([&](UpdateStatus& status) { apply_update_event(status, event); });
}

bool record_update_event_if_ready(UpdaterState& state, const UpdateEvent& event)
{
    // The phase test and the change run in one with call, so no other event can change the phase
    // between them.
    return state.status_record.with([&](UpdateStatus& status) {
        if (status.phase != UpdatePhase::Ready)
            return false;
        apply_update_event(status, event);
        return true;
    });
}

UpdateStatus update_status_copy(UpdaterState& state)
{
    return state.status_record.copy();
}

std::optional<DownloadedUpdate> take_downloaded_update(UpdaterState& state)
{
    return state.downloaded_update.with([](std::optional<DownloadedUpdate>& slot) {
        // Moving out of an optional leaves it holding a moved-from package, so the slot is reset
        // to read as empty.
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
}

bool discard_downloaded_update(UpdaterState& state)
{
    // The event comes first; the package is dropped only when the phase was ready, so outside
    // ready a kept package stays.
    if (!record_update_event_if_ready(state, events::DownloadDiscarded{}))
        return false;
    (void)take_downloaded_update(state);
    return true;
}

Result<void> verify_downloaded_update(const DownloadedUpdate& update)
{
    auto signature = updater::read_minisign_signature(update.offer.signature);
    if (!signature)
        return make_error(signature.error());
    if (!updater::trusted_comment_names_version(signature->trusted_comment, update.offer.version))
        return make_error("the signature was not made for the offered version");
    // The full check uses the key stored with the package, not the active key from the
    // configuration.
    return updater::verify_minisign(update.bytes, update.offer.signature, update.verified_key);
}

UpdateSnapshot update_status_snapshot(platform::App& app)
{
    auto& state = app.state<UpdaterState>();
    // The status is copied under its lock and the fields are moved out of the copy, so the blocker
    // probe below runs without that lock.
    auto status = update_status_copy(state);
    UpdateSnapshot snapshot;
    snapshot.enabled = state.updates_enabled;
    snapshot.phase = status.phase;
    snapshot.current_version = app.config().version;
    snapshot.available_version = std::move(status.available_version);
    snapshot.notes = std::move(status.notes);
    snapshot.pub_date = std::move(status.pub_date);
    snapshot.progress = status.progress;
    snapshot.last_check_at = std::move(status.last_check_at);
    snapshot.next_check_at = std::move(status.next_check_at);
    snapshot.error = std::move(status.error);
    snapshot.mandatory = status.mandatory;
    // Only a package that waits can be held back; the probe may ask the
    // sidecar, so it runs after the status lock was let go.
    if (status.phase == UpdatePhase::Ready)
        snapshot.blockers = install_blockers(install_blocker_state(app, true));
    snapshot.prefs = app.state<UpdatePreferences>().current();
    return snapshot;
}

std::vector<std::string> updater_keys(const ShellConfig& config)
{
    std::vector<std::string> keys;
    // Each key is copied, trimmed and kept unless it is empty or already present. An active key "
    // K " and a standby key "K" yield just ["K"]; two blank keys yield an empty list.
    for (auto key : {config.updater_pubkey, config.updater_standby_pubkey}) {
        key = trimmed(std::move(key));
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(std::move(key));
    }
    return keys;
}

std::optional<std::string> active_updater_key(const ShellConfig& config)
{
    auto keys = updater_keys(config);
    if (keys.empty())
        return std::nullopt;
    return keys.front();
}

} // namespace tovek::updater
