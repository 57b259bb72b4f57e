/*
 * Drives self-update: run_updater waits, runs one pass, and picks the next wait from the pass
 * outcome, the failure count and a random jitter. A pass first checks cloud health. Depending on
 * the recorded phase, it then re-validates a ready package or asks the endpoint with the active
 * key, applies the roll-out hold-back and downloads. Every step is reported to UpdaterState
 * through record_update_event. A download that fails only on its signature is retried with each
 * further configured key, each time after asking the endpoint again. A ready or freshly stored
 * package goes on to forced_update, and a mandatory update with no offer or repeated failures goes
 * to forced_update_without_offer.
 */
#include "updater/loop.h"

#include "common/boundary.h"
#include "common/log.h"
#include "updater/health.h"
#include "updater/installer.h"
#include "updater/neighbours.h"
#include "updater/time_text.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view target = "tovek_shell::updater";
// Used for a pass's own check and for each standby-key check in download_with_keys.
constexpr auto check_timeout = 20s;
// Shorter than a full check, since re-validation only confirms a package that is already stored.
constexpr auto revalidate_timeout = 5s;
// A single download may run for up to half an hour before the facility gives up.
constexpr auto download_timeout = 1800s;

// Linux: an installation folder this user cannot replace (installed by the
// administrator, on a read-only file system, or not an installed tree).
constexpr const char* unwritable_place_text =
    "Aplikáciu Tovek nemožno aktualizovať: do priečinka, v ktorom je nainštalovaná, nemáte právo zapisovať. Aktualizujte ju tak, ako ste ju nainštalovali.";
constexpr const char* check_failed_text = "Aktualizácie sa nepodarilo skontrolovať. Skúsime to znova neskôr.";
constexpr const char* download_failed_text = "Aktualizáciu sa nepodarilo stiahnuť. Skúsime to znova neskôr.";

std::optional<std::string> now_text(platform::App& app) { return rfc3339_utc(app.clock().now()); }

// Any failure of getentropy yields 0, which normal_wait turns into its shortest wait of 0.9 ×
// 14,400 = 12,960 s.
std::uint32_t system_random_u32()
{
    std::uint32_t value = 0;
    if (getentropy(&value, sizeof value) != 0)
        return 0;
    return value;
}

bool has_content(const std::optional<std::string>& text)
{
    // True only for text holding at least one non-whitespace byte, so empty or blank notes are
    // left out of the Available event.
    return text && std::any_of(text->begin(), text->end(), [](unsigned char c) {
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
    });
}

// The download with the active key, and on a signature failure with each
// further key that the endpoint, asked again with it, still offers a
// package for. The error text of what finally failed.
std::optional<std::string> download_with_keys(platform::App& app, const updater::UpdateOffer& offer, std::stop_token stop)
{
    // keys.front() needs updater_keys to return at least one key; the first one is treated as the
    // active key.
    auto keys = updater_keys(app.config());
    auto failure = download_update(app, offer, keys.front(), stop);
    if (!failure)
        return std::nullopt;
    // Only a signature failure moves on to another key; any other failure ends the attempt with
    // its own text.
    if (failure->kind != updater::DownloadFailureKind::Signature)
        return failure->text;
    // Kept so that a standby key without an offer, or every key failing, reports the active key's
    // error rather than a later one.
    const std::string first_error = failure->text;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        log::warn(target, "update is not signed by the active key ({}); trying the standby key", failure->text);
        // Each standby key asks the endpoint again, because the offer it can verify may differ; a
        // failed check returns that check's error.
        auto checked = check_for_update(app, keys[i], check_timeout);
        if (!checked)
            return checked.error();
        if (!checked->has_value())
            return first_error;
        failure = download_update(app, **checked, keys[i], stop);
        if (!failure)
            return std::nullopt;
        if (failure->kind != updater::DownloadFailureKind::Signature)
            return failure->text;
    }
    // Reached with a single key, or when every standby key also failed on its signature.
    return first_error;
}

} // namespace

std::chrono::nanoseconds normal_wait(std::uint32_t random)
{
    // random spans 0 to UINT32_MAX, so factor spans 0.9 to 1.1: random 0 gives 12,960 s,
    // UINT32_MAX gives 15,840 s, and the midpoint about 14,400 s.
    double factor = 0.9 + 0.2 * (static_cast<double>(random) / 4294967295.0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(14400.0 * factor * 1e9)));
}

std::chrono::nanoseconds failure_wait(std::uint32_t failures)
{
    // failures 0 and 1 both give k = 0, so 5 minutes; 2 gives 10, 3 gives 20 and 4 gives 40; 5 or
    // more give k = 4, i.e. 80, which is capped at 60 minutes.
    std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
    return std::chrono::minutes(std::min<std::uint32_t>(5u << k, 60u));
}

NextWait next_wait(PassOutcome outcome, std::uint32_t failures, std::uint32_t random, bool mandatory, bool health_checked)
{
    switch (outcome) {
    // Every outcome but Failure resets the failure count to 0.
    case PassOutcome::Normal: return {normal_wait(random), 0, false};
    case PassOutcome::Blocked: return {30s, 0, false};
    case PassOutcome::Postponed: return {600s, 0, false};
    case PassOutcome::Failure: break;
    }
    // Saturates at UINT32_MAX rather than wrapping to 0.
    std::uint32_t counted = failures == UINT32_MAX ? failures : failures + 1;
    // The download page is offered only from the third failure in a row, and only while the update
    // is mandatory and health_checked is set.
    return {failure_wait(counted), counted, counted >= 3 && mandatory && health_checked};
}

Result<std::optional<updater::UpdateOffer>> check_for_update(platform::App& app, const std::string& key, std::chrono::milliseconds timeout)
{
    auto facility = app.try_state<updater::UpdateFacility>();
    // A missing facility is an error rather than "no offer", so run_update_pass counts it as a
    // failure.
    if (!facility)
        return make_error("the self-update facility is not available");
    updater::UpdateCheckSettings settings;
    settings.public_key = key;
    settings.headers = {{"X-Tovek-Shell-Version", app.config().version}};
    settings.timeout = timeout;
    return facility->check(settings, app.config().version);
}

std::optional<updater::DownloadFailure> download_update(platform::App& app, const updater::UpdateOffer& offer, const std::string& key,
    std::stop_token stop)
{
    auto& state = app.state<UpdaterState>();
    // Recorded before the facility lookup, so even a missing facility shows a started download
    // before the caller records the failure.
    record_update_event(state, events::DownloadStarted{});
    auto facility = app.try_state<updater::UpdateFacility>();
    if (!facility)
        return updater::DownloadFailure{updater::DownloadFailureKind::Transfer, "the self-update facility is not available"};
    auto result = facility->download(
        offer, key, download_timeout,
        [&state](std::uint64_t length, std::optional<std::uint64_t> total) {
            record_update_event(state, events::DownloadAdvanced{length, total});
        },
        stop);
    // The facility yields either a failure or the package bytes.
    if (auto* failure = std::get_if<updater::DownloadFailure>(&result))
        return std::move(*failure);

    auto& bytes = std::get<std::string>(result);
    log::info(target, "update {} downloaded ({} bytes)", offer.version, bytes.size());
    {
        // The package is stored together with its offer and the key that verified it, in one set
        // and only after a successful download.
        DownloadedUpdate update;
        update.offer = offer;
        update.verified_key = key;
        update.bytes = std::move(bytes);
        state.downloaded_update.set(std::move(update));
    }
    // Recorded only after the package is stored in downloaded_update.
    record_update_event(state, events::DownloadFinished{});
    return std::nullopt;
}

Revalidation revalidate_update(platform::App& app)
{
    auto& state = app.state<UpdaterState>();
    auto version = state.downloaded_update.with([](const std::optional<DownloadedUpdate>& slot) {
        return slot ? std::optional<std::string>(slot->offer.version) : std::nullopt;
    });
    auto key = active_updater_key(app.config());
    // With no stored package or no active key nothing can be confirmed, and run_update_pass keeps
    // the package.
    if (!version || !key)
        return Revalidation::Unconfirmed;
    bool mandatory = update_status_copy(state).mandatory;
    auto checked = check_for_update(app, *key, revalidate_timeout);
    // A failed check is Unconfirmed, not Withdrawn, so an unreachable endpoint never makes a pass
    // drop a ready package.
    if (!checked) {
        log::debug(target, "the downloaded update could not be re-validated: {}", checked.error());
        return Revalidation::Unconfirmed;
    }
    // Withdrawn when the endpoint offers nothing, or offers a different version.
    if (!checked->has_value() || (*checked)->version != *version)
        return Revalidation::Withdrawn;
    // A roll-out that holds exactly 0 % withdraws the package unless the update is mandatory; an
    // absent percentage does not.
    if (rollout_percent(**checked) == 0u && !mandatory)
        return Revalidation::Withdrawn;
    return Revalidation::StillOffered;
}

PassOutcome run_update_pass(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<UpdaterState>();
    // Clears the shown next-check time while the pass runs; run_updater sets a new one before it
    // waits again.
    record_update_event(state, events::SetNextCheck{std::nullopt});
    // exchange consumes a manual request, so it skips the roll-out hold-back and the auto-download
    // preference for this pass only.
    bool manual = state.check_requested.exchange(false);
    // Reset before the health check, so next_wait sees only this pass's result.
    state.health_checked.store(false);
    check_cloud_health(app);

    if (!state.updates_enabled) {
        if (update_status_copy(state).mandatory)
            forced_update_without_offer(app, stop);
        return PassOutcome::Normal;
    }

    switch (update_status_copy(state).phase) {
    // A download or install already under way is left alone.
    case UpdatePhase::Downloading:
    case UpdatePhase::Installing:
        return PassOutcome::Normal;
    case UpdatePhase::Ready:
        // Anything but Withdrawn, including Unconfirmed, hands the ready package to the
        // forced-update steps.
        if (revalidate_update(app) != Revalidation::Withdrawn)
            return forced_update(app, stop);
        log::info(target, "the downloaded update is no longer offered; dropping it");
        // When discarding fails the pass ends here; otherwise it goes on to look for a newer
        // offer.
        if (!discard_downloaded_update(state))
            return PassOutcome::Normal;
        break;
    default:
        break;
    }

    auto key = active_updater_key(app.config());
    if (!key)
        return PassOutcome::Normal;

    // The place is checked only when an installer is registered.
    if (auto installer = app.try_state<updater::Installer>()) {
        if (auto place = installer->check_place(); !place) {
            log::warn(target, "the app runs from a place it cannot replace ({}); it cannot update itself", place.error());
            record_update_event(state, events::Failed{unwritable_place_text, now_text(app)});
            // Shown to the user as a failure but returned as Normal, so the loop waits the normal
            // hours instead of retrying within minutes.
            return PassOutcome::Normal;
        }
    }

    record_update_event(state, events::CheckStarted{});
    auto checked = check_for_update(app, *key, check_timeout);
    if (!checked) {
        log::warn(target, "update check failed: {}", checked.error());
        record_update_event(state, events::Failed{check_failed_text, now_text(app)});
        return PassOutcome::Failure;
    }
    bool mandatory = update_status_copy(state).mandatory;
    if (!checked->has_value()) {
        log::debug(target, "shell is up to date");
        record_update_event(state, events::UpToDate{now_text(app)});
        if (mandatory) {
            log::warn(target, "a newer shell is required, but the update endpoint offers none");
            forced_update_without_offer(app, stop);
        }
        return PassOutcome::Normal;
    }
    const auto& offer = **checked;

    auto percent = rollout_percent(offer);
    auto place = rollout_place(app);
    // A held-back install is recorded as up to date, like one with no update.
    if (rollout_holds_back(percent, mandatory, manual, place)) {
        log::info(target, "update {} is rolling out to {} % of installs; this one (place {}) waits", offer.version, *percent, place);
        record_update_event(state, events::UpToDate{now_text(app)});
        return PassOutcome::Normal;
    }

    log::info(target, "update {} available (running {})", offer.version, offer.current_version);
    events::Available available;
    available.version = offer.version;
    if (has_content(offer.notes))
        available.notes = offer.notes;
    if (offer.pub_date)
        available.pub_date = rfc3339_utc(*offer.pub_date);
    available.check_time = now_text(app);
    record_update_event(state, std::move(available));

    bool auto_download = app.state<UpdatePreferences>().current().auto_download;
    // Without auto-download the offer is only announced, unless the user asked for it or the
    // update is mandatory.
    if (!auto_download && !manual && !mandatory)
        return PassOutcome::Normal;

    if (auto error = download_with_keys(app, offer, stop)) {
        log::warn(target, "update download failed: {}", *error);
        // Unlike a failed check, a failed download carries no time stamp.
        record_update_event(state, events::Failed{download_failed_text, std::nullopt});
        return PassOutcome::Failure;
    }
    return forced_update(app, stop);
}

void run_updater(platform::App& app, std::stop_token stop)
{
    guard_boundary("the update loop", [&] {
        auto& state = app.state<UpdaterState>();
        auto& clock = app.clock();
        // The first pass comes 20 s after the loop starts.
        std::chrono::nanoseconds wait = 20s;
        std::uint32_t failures = 0;
        while (true) {
            // The shown estimate is the clock's current time plus the wait rounded down to whole
            // seconds.
            auto estimate = clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(wait));
            record_update_event(state, events::SetNextCheck{rfc3339_utc(estimate)});
            // A false return from the wait ends the loop; otherwise a pass runs.
            if (!state.wake_loop.wait(clock, wait, stop))
                return;
            auto outcome = run_update_pass(app, stop);
            // A stop during the pass ends the loop before its outcome is counted.
            if (stop.stop_requested())
                return;
            auto status = update_status_copy(state);
            auto next = next_wait(outcome, failures, system_random_u32(), status.mandatory, state.health_checked.load());
            failures = next.failures;
            // Offered before the next wait begins, as NextWait's flag requires.
            if (next.forced_without_offer)
                forced_update_without_offer(app, stop);
            wait = next.wait;
        }
    });
}

} // namespace tovek::updater
