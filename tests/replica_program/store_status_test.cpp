// The status the store keeps in memory follows every change that commits,
// and only those: after each step it equals what a store opened afresh on
// the same file reads from the database.
#include "store.h"
#include "store_inputs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovek::replica {
namespace {

using testing_inputs::invoice;
using testing_inputs::test_key;

// What "status" reports, in a form that compares and prints.
std::string described(const Snapshot& snapshot)
{
    // A snapshot without a conflict describes it as null.
    Json conflict = snapshot.conflict ? conflict_to_json(*snapshot.conflict) : Json(nullptr);
    auto optional = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    // Dumped to text so EXPECT_EQ compares the whole status at once and shows both versions when
    // they differ.
    return Json{{"prepared", snapshot.state.prepared}, {"syncEnabled", snapshot.state.sync_enabled},
        {"lastError", optional(snapshot.state.last_error)}, {"lastSyncAt", optional(snapshot.state.last_sync_at)},
        {"companyName", optional(snapshot.state.company_name)}, {"pending", snapshot.pending}, {"conflict", conflict}}
        .dump();
}

// A named change; the name appears in the trace of any mismatch.
struct Step {
    const char* name;
    // The change; whether it must succeed.
    std::function<bool(Store&)> change;
    // False marks a change that must fail, such as the duplicate; the status must still match the
    // database afterwards.
    bool succeeds = true;
};

TEST(StoreStatus, TheKeptStatusEqualsTheDatabaseAfterEveryChange)
{
    testing::TempDir dir;
    const auto path = dir / "replica.db";
    const Identity owner{"user", "device", "company"};
    // A document as the cloud would hold it, for the prepare step.
    Document synced;
    synced.id = "00000000-0000-4000-8000-000000000001";
    synced.number = "C-1";
    synced.issue_date = "2026-11-30";
    synced.partner = "Partner";
    synced.currency = "EUR";
    // Conflicts for the refusals of 2 and 4, the numbers the discard steps use.
    const Conflict refused_two{2, "op-2", "Číslo už existuje.", "2026-12-01T10:00:00Z", {}, {}};
    const Conflict refused_four{4, "op-4", "Neplatný partner.", "2026-12-01T11:00:00Z", {}, {}};

    // The steps run in order on one file and each relies on those before: pushes and discards
    // refer to the recordings by 1 to 4 in the order they were made.
    const std::vector<Step> steps = {
        {"bind the owner", [&](Store& s) { return s.bind_identity(owner).ok(); }},
        {"prepare", [&](Store& s) { return s.replace_cloud_documents("Firma s.r.o.", {synced}).ok(); }},
        {"record 1", [](Store& s) { return s.record_document(invoice("F-1"), "2026-12-01T09:00:00Z").ok(); }},
        {"record 2", [](Store& s) { return s.record_document(invoice("F-2"), "2026-12-01T09:01:00Z").ok(); }},
        {"record 3", [](Store& s) { return s.record_document(invoice("F-3"), "2026-12-01T09:02:00Z").ok(); }},
        {"a duplicate is refused", [](Store& s) { return s.record_document(invoice("F-3"), "2026-12-01T09:03:00Z").ok(); }, false},
        {"pause", [](Store& s) { return s.set_sync_enabled(false).ok(); }},
        {"resume", [](Store& s) { return s.set_sync_enabled(true).ok(); }},
        {"a failed synchronisation", [](Store& s) { return s.set_last_error("Synchronizácia zlyhala: x").ok(); }},
        {"a push accepted 1 and refused 2",
            [&](Store& s) { return s.apply_push(PushOutcome{{1}, refused_two, {}}, "2026-12-01T10:00:00Z", false).ok(); }},
        {"retry clears the conflict", [](Store& s) { return s.clear_conflict().ok(); }},
        {"a push refused 2 again",
            [&](Store& s) {
                return s.apply_push(PushOutcome{{}, refused_two, "Server odmietol faktúru F-2: Číslo už existuje."}, "2026-12-01T10:05:00Z", false)
                    .ok();
            }},
        {"discarding 2 settles its conflict", [](Store& s) { return s.discard(2).ok(); }},
        {"discarding 2 again changes nothing", [](Store& s) {
             // Discarding what is already gone succeeds with false, and must leave the status as
             // it was.
             auto again = s.discard(2);
             return again.ok() && !*again;
         }},
        {"record 4", [](Store& s) { return s.record_document(invoice("F-4"), "2026-12-01T11:00:00Z").ok(); }},
        {"a push refused 4", [&](Store& s) { return s.apply_push(PushOutcome{{3}, refused_four, {}}, "2026-12-01T11:00:00Z", false).ok(); }},
        {"discarding 3, not in conflict", [](Store& s) { return s.discard(3).ok(); }},
        {"the last push empties the outbox",
            [](Store& s) { return s.clear_conflict().ok() && s.apply_push(PushOutcome{{4}, {}, {}}, "2026-12-01T12:00:00Z", true).ok(); }},
    };

    auto store = Store::open(path, test_key(), StoreMode::ReadWrite);
    ASSERT_TRUE(store.ok()) << store.error();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The change runs on the live store, whose kept status is then read.
        EXPECT_EQ(step.change(**store), step.succeeds);
        auto kept = (*store)->snapshot();
        ASSERT_TRUE(kept.ok()) << kept.error();
        auto kept_text = described(*kept);
        // The store is released before reopening so the file is closed; the fresh store reads its
        // status from the database, and the next step runs on it.
        store->reset();
        store = Store::open(path, test_key(), StoreMode::ReadWrite);
        ASSERT_TRUE(store.ok()) << store.error();
        auto read = (*store)->snapshot();
        ASSERT_TRUE(read.ok()) << read.error();
        // Equal texts show the kept status matched what committed, including after the refused
        // duplicate, which must change nothing.
        EXPECT_EQ(kept_text, described(*read));
    }
}

} // namespace
} // namespace tovek::replica
