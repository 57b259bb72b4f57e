/*
 * Tests the update status reducer, apply_update_event, and the JSON writers of the status
 * snapshot. A table gives the outcome of every event in every phase. It is applied to a status
 * whose fields are all set, so any change the event makes shows in the result. Further tests check
 * which fields each event clears, keeps or takes, including how download progress adds up. The
 * last tests check update_status_to_json and progress_to_json: fixed key order, nulls for absent
 * values, string escaping and the phase words.
 */
#include "updater/status.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tovek::updater {
namespace {

using P = UpdatePhase;
namespace e = events;

// This order is shared by the outcome strings of event_table and by the word list in the
// phase-word test; all three must change together.
constexpr P all_phases[] = {P::Disabled, P::Idle, P::Checking, P::UpToDate, P::Available, P::Downloading, P::Ready, P::Installing, P::Error};

// A default status with only the phase set; it is the expected value when events must leave a
// Disabled status untouched.
UpdateStatus status_in(UpdatePhase phase)
{
    UpdateStatus status;
    status.phase = phase;
    return status;
}

// A status with every field set, so that any change an event makes shows.
UpdateStatus full_status(P phase)
{
    UpdateStatus status;
    status.phase = phase;
    status.available_version = "0.3.0";
    status.notes = "Opravy chýb";
    status.pub_date = "2026-12-01T08:00:00Z";
    status.progress = DownloadProgress{10, 100};
    status.last_check_at = "2026-12-12T08:00:00Z";
    // A time different from the one SetNextCheck carries, so that event always shows as a change
    // ('=').
    status.next_check_at = "2026-12-12T12:00:00Z";
    // Set so that events which clear the error, such as CheckStarted and InstallStarted, show as a
    // change.
    status.error = "Stará chyba.";
    // False so that SetMandatory{true} changes the status in every phase, as the '=' rows need.
    status.mandatory = false;
    return status;
}

// 'E' has no case of its own; it and any other letter map to Error through the default branch.
P phase_of(char letter)
{
    switch (letter) {
    case 'D': return P::Disabled;
    case 'I': return P::Idle;
    case 'C': return P::Checking;
    case 'U': return P::UpToDate;
    case 'A': return P::Available;
    case 'W': return P::Downloading;
    case 'R': return P::Ready;
    case 'N': return P::Installing;
    default: return P::Error;
    }
}

struct EventRow {
    const char* name;
    UpdateEvent event;
    // The phase after the event for each starting phase in the order of
    // all_phases (D I C U A W R N E): '-' the status is left exactly as it
    // was, '=' the phase stays but the status changes, a letter the new phase.
    const char* outcome;
};

// Rows must follow the order of UpdateEvent's alternatives, which the index check enforces. For
// example, CheckRequested "-C-CC---C" moves Idle, UpToDate, Available and Error to Checking and
// leaves the other five phases exactly as they were.
const EventRow event_table[] = {
    {"CheckRequested", e::CheckRequested{}, "-C-CC---C"},
    {"CheckStarted", e::CheckStarted{}, "-CCCC---C"},
    {"UpToDate", e::UpToDate{"2026-12-12T09:00:00Z"}, "--U------"},
    {"Available", e::Available{"0.4.0", "Nové", "2026-12-10T00:00:00Z", "2026-12-12T09:00:00Z"}, "--A------"},
    {"DownloadStarted", e::DownloadStarted{}, "----WW---"},
    {"DownloadAdvanced", e::DownloadAdvanced{5, std::nullopt}, "-----=---"},
    {"DownloadFinished", e::DownloadFinished{}, "-----R---"},
    {"DownloadDiscarded", e::DownloadDiscarded{}, "------I--"},
    {"InstallStarted", e::InstallStarted{}, "------N--"},
    {"Failed", e::Failed{"Nová chyba.", std::nullopt}, "-EEEEEEEE"},
    {"SetNextCheck", e::SetNextCheck{"2026-12-12T16:00:00Z"}, "========="},
    {"SetMandatory", e::SetMandatory{true}, "========="},
};

TEST(ApplyUpdateEvent, EveryEventInEveryPhase)
{
    for (std::size_t row = 0; row < std::size(event_table); ++row) {
        const auto& entry = event_table[row];
        // Ties row i to alternative i of the variant, so a missing or reordered row fails here
        // before its outcomes are read.
        ASSERT_EQ(entry.event.index(), row) << entry.name;
        for (std::size_t i = 0; i < std::size(all_phases); ++i) {
            auto before = full_status(all_phases[i]);
            auto after = before;
            apply_update_event(after, entry.event);
            char expected = entry.outcome[i];
            std::string where = std::string(entry.name) + " in " + std::string(phase_word(all_phases[i]));
            // '-' needs the whole status equal; '=' needs the same phase but some field changed. A
            // letter checks only the new phase, and the field effects are left to the tests below.
            if (expected == '-') {
                EXPECT_EQ(after, before) << where;
            } else if (expected == '=') {
                EXPECT_EQ(after.phase, before.phase) << where;
                EXPECT_NE(after, before) << where;
            } else {
                EXPECT_EQ(after.phase, phase_of(expected)) << where;
            }
        }
    }
}

TEST(ApplyUpdateEvent, DisabledStatusShowsOnlyNextCheckAndMandatory)
{
    UpdateStatus status;
    status.phase = P::Disabled;
    // These events change a fresh status in other phases; from Disabled all of them must be
    // ignored, error and progress included.
    for (const UpdateEvent& event : {UpdateEvent(e::CheckRequested{}), UpdateEvent(e::Failed{"x", "2026-12-12T09:00:00Z"}),
             UpdateEvent(e::DownloadStarted{}), UpdateEvent(e::DownloadAdvanced{7, 9}), UpdateEvent(e::DownloadFinished{})})
        apply_update_event(status, event);
    EXPECT_EQ(status, status_in(P::Disabled));

    // Only these two events act in Disabled; they change their own fields and keep the phase.
    apply_update_event(status, e::SetNextCheck{"2026-12-12T13:00:00Z"});
    apply_update_event(status, e::SetMandatory{true});
    EXPECT_EQ(status.phase, P::Disabled);
    EXPECT_EQ(status.next_check_at, "2026-12-12T13:00:00Z");
    EXPECT_TRUE(status.mandatory);
}

// CheckRequested is a no-op while Checking ('-' in the table), but CheckStarted clears the error
// and so is '=' there.
TEST(ApplyUpdateEvent, CheckRequestedWhileCheckingChangesNothingButCheckStartedClearsTheError)
{
    auto status = full_status(P::Checking);
    auto before = status;
    apply_update_event(status, e::CheckRequested{});
    EXPECT_EQ(status, before);
    apply_update_event(status, e::CheckStarted{});
    EXPECT_EQ(status.phase, P::Checking);
    EXPECT_EQ(status.error, std::nullopt);
}

TEST(ApplyUpdateEvent, UpToDateClearsTheOfferAndTakesTheCheckTimeEvenWhenAbsent)
{
    auto status = full_status(P::Checking);
    // The absent check time is copied as absent, so the earlier last_check_at is lost too; the
    // offer and progress are cleared, while the error is kept.
    apply_update_event(status, e::UpToDate{std::nullopt});
    EXPECT_EQ(status.phase, P::UpToDate);
    EXPECT_EQ(status.available_version, std::nullopt);
    EXPECT_EQ(status.notes, std::nullopt);
    EXPECT_EQ(status.pub_date, std::nullopt);
    EXPECT_EQ(status.progress, std::nullopt);
    EXPECT_EQ(status.last_check_at, std::nullopt);
    EXPECT_EQ(status.error, "Stará chyba.");
}

TEST(ApplyUpdateEvent, AvailableTakesTheOfferAndKeepsTheError)
{
    auto status = full_status(P::Checking);
    // The offer fields are replaced as a whole, so absent notes and an absent check time overwrite
    // the old values. The old progress is cleared.
    apply_update_event(status, e::Available{"0.4.0", std::nullopt, "2026-12-10T00:00:00Z", std::nullopt});
    EXPECT_EQ(status.phase, P::Available);
    EXPECT_EQ(status.available_version, "0.4.0");
    EXPECT_EQ(status.notes, std::nullopt);
    EXPECT_EQ(status.pub_date, "2026-12-10T00:00:00Z");
    EXPECT_EQ(status.progress, std::nullopt);
    EXPECT_EQ(status.last_check_at, std::nullopt);
    EXPECT_EQ(status.error, "Stará chyba.");
}

TEST(ApplyUpdateEvent, DownloadProgressSaturatesAndKeepsAnAnnouncedTotal)
{
    auto status = full_status(P::Available);
    // DownloadStarted resets progress to zero bytes with no total.
    apply_update_event(status, e::DownloadStarted{});
    EXPECT_EQ(status.progress, (DownloadProgress{0, std::nullopt}));
    apply_update_event(status, e::DownloadAdvanced{100, 500});
    // Byte counts add up, 100 + 50 = 150, and a total announced once stays when a later event
    // gives none.
    apply_update_event(status, e::DownloadAdvanced{50, std::nullopt});
    EXPECT_EQ(status.progress, (DownloadProgress{150, 500}));
    apply_update_event(status, e::DownloadFinished{});
    EXPECT_EQ(status.phase, P::Ready);
    EXPECT_EQ(status.progress, (DownloadProgress{150, 500}));

    auto big = full_status(P::Downloading);
    big.progress.reset();
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // (max − 1) + 2 would wrap to 1 in unsigned arithmetic; the reducer clamps the sum at max
    // instead.
    apply_update_event(big, e::DownloadAdvanced{largest - 1, std::nullopt});
    apply_update_event(big, e::DownloadAdvanced{2, std::nullopt});
    EXPECT_EQ(big.progress, (DownloadProgress{largest, std::nullopt}));
}

TEST(ApplyUpdateEvent, UnannouncedSizeEndsWithTotalEqualToDownloaded)
{
    auto status = full_status(P::Available);
    apply_update_event(status, e::DownloadStarted{});
    apply_update_event(status, e::DownloadAdvanced{4096, std::nullopt});
    apply_update_event(status, e::DownloadAdvanced{17, std::nullopt});
    apply_update_event(status, e::DownloadFinished{});
    // With no total ever announced, DownloadFinished sets the total to the bytes counted: 4096 +
    // 17 = 4113.
    EXPECT_EQ(status.progress, (DownloadProgress{4113, 4113}));
}

TEST(ApplyUpdateEvent, FailedKeepsTheOfferAndTakesTheCheckTimeOnlyWhenGiven)
{
    auto status = full_status(P::Downloading);
    // Failed drops progress but keeps the offered version, and with no check time it keeps the
    // earlier last_check_at.
    apply_update_event(status, e::Failed{"Aktualizáciu sa nepodarilo stiahnuť. Skúsime to znova neskôr.", std::nullopt});
    EXPECT_EQ(status.phase, P::Error);
    EXPECT_EQ(status.error, "Aktualizáciu sa nepodarilo stiahnuť. Skúsime to znova neskôr.");
    EXPECT_EQ(status.available_version, "0.3.0");
    EXPECT_EQ(status.progress, std::nullopt);
    EXPECT_EQ(status.last_check_at, "2026-12-12T08:00:00Z");
    apply_update_event(status, e::Failed{"Druhá.", "2026-12-12T10:00:00Z"});
    EXPECT_EQ(status.last_check_at, "2026-12-12T10:00:00Z");
}

TEST(ApplyUpdateEvent, DiscardAndInstallStarted)
{
    auto discarded = full_status(P::Ready);
    // Discarding returns to Idle and drops the offer and progress but keeps the error. Starting
    // the install clears the error and keeps the offer.
    apply_update_event(discarded, e::DownloadDiscarded{});
    EXPECT_EQ(discarded.phase, P::Idle);
    EXPECT_EQ(discarded.available_version, std::nullopt);
    EXPECT_EQ(discarded.progress, std::nullopt);
    EXPECT_EQ(discarded.error, "Stará chyba.");

    auto installing = full_status(P::Ready);
    apply_update_event(installing, e::InstallStarted{});
    EXPECT_EQ(installing.phase, P::Installing);
    EXPECT_EQ(installing.error, std::nullopt);
    EXPECT_EQ(installing.available_version, "0.3.0");
}

// Every key is written in a fixed order even when empty: absent values as null, no blockers as [],
// and default prefs with both flags true.
TEST(UpdateStatusJson, EmptySnapshotWritesEveryKeyInOrderWithNulls)
{
    UpdateSnapshot snapshot;
    snapshot.enabled = false;
    snapshot.phase = P::Disabled;
    snapshot.current_version = "0.2.1";
    EXPECT_EQ(update_status_to_json(snapshot),
        R"({"enabled":false,"phase":"disabled","currentVersion":"0.2.1","availableVersion":null,"notes":null,)"
        R"("pubDate":null,"progress":null,"lastCheckAt":null,"nextCheckAt":null,"error":null,"mandatory":false,)"
        R"("blockers":[],"prefs":{"installOnQuit":true,"autoDownload":true}})");
}

TEST(UpdateStatusJson, FullSnapshot)
{
    UpdateSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.phase = P::Ready;
    snapshot.current_version = "0.2.1";
    snapshot.available_version = "0.3.0";
    // Newline and quote must come out escaped as \n and \", while the accented letters pass
    // through unescaped.
    snapshot.notes = "Riadok 1\n\"úvodzovky\"";
    snapshot.pub_date = "2026-12-01T08:00:00Z";
    snapshot.progress = DownloadProgress{1048576, 1048576};
    snapshot.last_check_at = "2026-12-12T08:00:00Z";
    // Timestamps are written as given, fractional seconds included.
    snapshot.next_check_at = "2026-12-12T12:00:00.5Z";
    snapshot.error = "Chyba.";
    snapshot.mandatory = true;
    // A blocker with no count is written without a "count" key, not with "count":null.
    snapshot.blockers = {{BlockerKind::PendingDocuments, 2}, {BlockerKind::Conflict, std::nullopt}, {BlockerKind::Syncing, std::nullopt},
        {BlockerKind::Busy, 1}};
    // Aggregate order: installOnQuit first, then autoDownload, as the expected JSON shows.
    snapshot.prefs = {false, true};
    EXPECT_EQ(update_status_to_json(snapshot),
        R"({"enabled":true,"phase":"ready","currentVersion":"0.2.1","availableVersion":"0.3.0",)"
        R"("notes":"Riadok 1\n\"úvodzovky\"","pubDate":"2026-12-01T08:00:00Z",)"
        R"("progress":{"downloaded":1048576,"total":1048576},"lastCheckAt":"2026-12-12T08:00:00Z",)"
        R"("nextCheckAt":"2026-12-12T12:00:00.5Z","error":"Chyba.","mandatory":true,)"
        R"("blockers":[{"kind":"pendingDocuments","count":2},{"kind":"conflict"},{"kind":"syncing"},{"kind":"busy","count":1}],)"
        R"("prefs":{"installOnQuit":false,"autoDownload":true}})");
}

TEST(UpdateStatusJson, ProgressWithoutTotalAndPhaseWords)
{
    // A progress without a total writes "total":null, and no progress at all writes the bare
    // literal null.
    EXPECT_EQ(progress_to_json(DownloadProgress{5, std::nullopt}), R"({"downloaded":5,"total":null})");
    EXPECT_EQ(progress_to_json(std::nullopt), "null");
    // The words are camelCase and follow the order of all_phases.
    const char* words[] = {"disabled", "idle", "checking", "upToDate", "available", "downloading", "ready", "installing", "error"};
    for (std::size_t i = 0; i < std::size(all_phases); ++i)
        EXPECT_EQ(phase_word(all_phases[i]), words[i]);
}

} // namespace
} // namespace tovek::updater
