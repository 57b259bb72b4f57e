/*
 * Drives the update status through its phases and turns a snapshot into compact JSON.
 * apply_update_event picks the event's branch at compile time: SetNextCheck and SetMandatory
 * always apply, a Disabled status drops every other event, Failed applies in any other phase, and
 * the remaining events change the record only from the phases they list, otherwise leaving it as
 * it was. The writers build text by concatenation in field order, with texts escaped through
 * nlohmann::json and absent values written as null. update_status_to_json calls the other three
 * writers for its nested values.
 */
#include "updater/status.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

namespace tovek::updater {
namespace {

using P = UpdatePhase;

bool in(UpdatePhase phase, std::initializer_list<UpdatePhase> phases)
{
    for (auto p : phases) {
        if (p == phase)
            return true;
    }
    return false;
}

// Drops everything tied to an offered version; runs when a check finds nothing new or a ready
// download is discarded, so no stale version, notes or progress outlive the offer.
void clear_offer(UpdateStatus& status)
{
    status.available_version.reset();
    status.notes.reset();
    status.pub_date.reset();
    status.progress.reset();
}

// Texts come from the update endpoint and were read as valid UTF-8; the
// replacement only guards against a broken invariant turning into a throw.
std::string text_json(const std::optional<std::string>& text)
{
    if (!text)
        return "null";
    // Indent -1 gives compact output, ensure_ascii false keeps non-ASCII characters as UTF-8, and
    // replace writes invalid bytes as U+FFFD instead of throwing.
    return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* bool_json(bool value) { return value ? "true" : "false"; }

} // namespace

std::string_view phase_word(UpdatePhase phase)
{
    switch (phase) {
    case P::Disabled: return "disabled";
    case P::Idle: return "idle";
    case P::Checking: return "checking";
    case P::UpToDate: return "upToDate";
    case P::Available: return "available";
    case P::Downloading: return "downloading";
    case P::Ready: return "ready";
    case P::Installing: return "installing";
    case P::Error: return "error";
    }
    // Reached only for a value outside the enumerators, such as one cast from a raw number, which
    // then reads as "error".
    return "error";
}

std::string_view blocker_kind_word(BlockerKind kind)
{
    switch (kind) {
    case BlockerKind::PendingDocuments: return "pendingDocuments";
    case BlockerKind::Syncing: return "syncing";
    case BlockerKind::Conflict: return "conflict";
    case BlockerKind::Busy: return "busy";
    }
    // An out-of-range kind reads as "syncing", the same as InstallBlocker's default kind.
    return "syncing";
}

void apply_update_event(UpdateStatus& status, const UpdateEvent& event)
{
    std::visit(
        [&status](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::SetNextCheck>) {
                status.next_check_at = e.at;
            } else if constexpr (std::is_same_v<E, events::SetMandatory>) {
                status.mandatory = e.mandatory;
            } else if (status.phase == P::Disabled) {
                return;
            } else if constexpr (std::is_same_v<E, events::CheckRequested>) {
                if (in(status.phase, {P::Idle, P::UpToDate, P::Available, P::Error})) {
                    status.phase = P::Checking;
                    status.error.reset();
                }
            } else if constexpr (std::is_same_v<E, events::CheckStarted>) {
                // Unlike CheckRequested, this also accepts Checking, so a check already requested
                // can start without leaving the phase, while a second request changes nothing.
                if (in(status.phase, {P::Idle, P::Checking, P::UpToDate, P::Available, P::Error})) {
                    status.phase = P::Checking;
                    status.error.reset();
                }
            } else if constexpr (std::is_same_v<E, events::UpToDate>) {
                if (status.phase == P::Checking) {
                    status.phase = P::UpToDate;
                    clear_offer(status);
                    status.last_check_at = e.check_time;
                }
            } else if constexpr (std::is_same_v<E, events::Available>) {
                if (status.phase == P::Checking) {
                    status.phase = P::Available;
                    status.available_version = e.version;
                    status.notes = e.notes;
                    status.pub_date = e.pub_date;
                    status.progress.reset();
                    status.last_check_at = e.check_time;
                }
            } else if constexpr (std::is_same_v<E, events::DownloadStarted>) {
                // Downloading is accepted again, so a restarted download sets progress back to
                // zero.
                if (in(status.phase, {P::Available, P::Downloading})) {
                    status.phase = P::Downloading;
                    status.progress = DownloadProgress{};
                }
            } else if constexpr (std::is_same_v<E, events::DownloadAdvanced>) {
                if (status.phase == P::Downloading) {
                    if (!status.progress)
                        status.progress = DownloadProgress{};
                    auto& progress = *status.progress;
                    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
                    // Saturating add: with 2^64−10 bytes counted and a chunk of 20, the headroom
                    // of 9 is less than 20, so the count stops at the maximum instead of wrapping.
                    progress.downloaded = e.chunk_length > largest - progress.downloaded ? largest : progress.downloaded + e.chunk_length;
                    // A chunk without a total keeps the size already known.
                    if (e.total)
                        progress.total = e.total;
                }
            } else if constexpr (std::is_same_v<E, events::DownloadFinished>) {
                if (status.phase == P::Downloading) {
                    status.phase = P::Ready;
                    // When no size was ever announced, the bytes received become the total, e.g.
                    // 5000 downloaded and no total gives a total of 5000.
                    if (status.progress && !status.progress->total)
                        status.progress->total = status.progress->downloaded;
                }
            } else if constexpr (std::is_same_v<E, events::DownloadDiscarded>) {
                if (status.phase == P::Ready) {
                    status.phase = P::Idle;
                    clear_offer(status);
                }
            } else if constexpr (std::is_same_v<E, events::InstallStarted>) {
                if (status.phase == P::Ready) {
                    status.phase = P::Installing;
                    status.error.reset();
                }
            } else if constexpr (std::is_same_v<E, events::Failed>) {
                // Keeps the offered version and notes, so only progress is lost; last_check_at
                // changes only when the failure carries a time.
                status.phase = P::Error;
                status.error = e.text;
                status.progress.reset();
                if (e.check_time)
                    status.last_check_at = e.check_time;
            }
        },
        event);
}

std::string progress_to_json(const std::optional<DownloadProgress>& progress)
{
    if (!progress)
        return "null";
    std::string out = "{\"downloaded\":" + std::to_string(progress->downloaded) + ",\"total\":";
    // An unknown total is written as null, e.g. {"downloaded":5000,"total":null}.
    out += progress->total ? std::to_string(*progress->total) : "null";
    return out + "}";
}

std::string blockers_to_json(const std::vector<InstallBlocker>& blockers)
{
    std::string out = "[";
    for (const auto& blocker : blockers) {
        // Longer than "[" means an entry is already written, so a comma goes before every entry
        // but the first.
        if (out.size() > 1)
            out += ",";
        out += "{\"kind\":\"";
        out += blocker_kind_word(blocker.kind);
        out += "\"";
        // An absent count leaves the key out rather than writing null, e.g. {"kind":"busy"}
        // against {"kind":"pendingDocuments","count":3}.
        if (blocker.count)
            out += ",\"count\":" + std::to_string(*blocker.count);
        out += "}";
    }
    return out + "]";
}

std::string update_prefs_to_json(const UpdatePrefs& prefs)
{
    return std::string("{\"installOnQuit\":") + bool_json(prefs.install_on_quit) + ",\"autoDownload\":" + bool_json(prefs.auto_download) + "}";
}

std::string update_status_to_json(const UpdateSnapshot& s)
{
    std::string out = "{\"enabled\":";
    out += bool_json(s.enabled);
    out += ",\"phase\":\"";
    out += phase_word(s.phase);
    out += "\",\"currentVersion\":" + text_json(s.current_version);
    out += ",\"availableVersion\":" + text_json(s.available_version);
    out += ",\"notes\":" + text_json(s.notes);
    out += ",\"pubDate\":" + text_json(s.pub_date);
    out += ",\"progress\":" + progress_to_json(s.progress);
    out += ",\"lastCheckAt\":" + text_json(s.last_check_at);
    out += ",\"nextCheckAt\":" + text_json(s.next_check_at);
    out += ",\"error\":" + text_json(s.error);
    out += ",\"mandatory\":";
    out += bool_json(s.mandatory);
    out += ",\"blockers\":" + blockers_to_json(s.blockers);
    out += ",\"prefs\":" + update_prefs_to_json(s.prefs);
    return out + "}";
}

} // namespace tovek::updater
