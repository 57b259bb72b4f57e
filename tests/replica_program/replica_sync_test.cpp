#include "replica_process.h"

#include "integration/cloud_standin.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace tovek::testing {
namespace {

using nlohmann::json;

// A sidecar and the real cloud stand-in it synchronises with.
class ReplicaSyncTest : public ::testing::Test {
protected:
    // The order matters: the access token is needed as the cloud token of prepare, and prepare's
    // token is needed by every page request.
    void SetUp() override
    {
        ASSERT_GT(m_cloud.port(), 0);
        ReplicaProcess::Options o;
        o.database = m_dir / "c" / "replica.db";
        o.cloud_origin = m_cloud.origin();
        m_replica = std::make_unique<ReplicaProcess>(o);
        ASSERT_GT(m_replica->port(), 0);
        m_cloud_token = access_token();
        // On a failed prepare the answer is an empty object, so at() throws and the setup fails
        // instead of running with no page token.
        m_token = prepare().at("token").get<std::string>();
    }

    std::string access_token()
    {
        auto device_token = m_cloud.issue_device_token();
        httplib::Client client("127.0.0.1", m_cloud.port());
        auto res = client.Post("/api/auth/device/token", json{{"deviceToken", device_token}}.dump(), "application/json");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "no access token";
            return {};
        }
        return json::parse(res->body).at("accessToken").get<std::string>();
    }

    json prepare()
    {
        // The sidecar's identity plus the access token; a non-200 answer is reported and turned
        // into an empty object.
        auto body = ReplicaProcess::identity();
        body["cloudToken"] = m_cloud_token;
        auto res = m_replica->action("prepare", body);
        if (!res || res->status != 200) {
            ADD_FAILURE() << "prepare failed";
            return json::object();
        }
        return json::parse(res->body);
    }

    // A prepare on a thread of its own; gives its answer's status (-1: none).
    std::future<int> prepare_in_background()
    {
        // std::launch::async forces a thread of its own, so the prepare runs while the test goes
        // on; the future's destructor waits for it, so an unread future still blocks at the end of
        // its scope.
        return std::async(std::launch::async, [this] {
            auto body = ReplicaProcess::identity();
            body["cloudToken"] = m_cloud_token;
            auto res = m_replica->action("prepare", body);
            return res ? res->status : -1;
        });
    }

    // Waits (bounded) until the stand-in holds a company answer.
    bool company_answer_held()
    {
        auto held = [this] { return sync_state().at("companyHeld").get<int>() == 1; };
        // Polls every 20 ms at most 500 times, about ten seconds, then checks once more so a hold
        // reached during the last wait still counts.
        for (int i = 0; i < 500 && !held(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return held();
    }

    json status() { return json::parse(m_replica->action("status")->body); }
    json sync_state()
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        return json::parse(client.Get("/__admin/sync/state")->body);
    }

    std::uint64_t record(const std::string& number)
    {
        // Posts through the page API with the page token; the returned seq is what a conflict and
        // the discard action refer to.
        auto res = m_replica->page_post("/api/local/documents", m_token, sample_document(number));
        EXPECT_EQ(res->status, 201);
        return json::parse(res->body).at("document").at("seq").get<std::uint64_t>();
    }

    httplib::Result sync(const std::string& action = "sync")
    {
        // Also used for "retry", with the same body holding only the cloud token.
        return m_replica->action(action, {{"cloudToken", m_cloud_token}});
    }

    std::vector<std::string> applied_numbers()
    {
        std::vector<std::string> numbers;
        auto documents = sync_state().at("documents").at(ReplicaProcess::company_id);
        for (const auto& document : documents)
            numbers.push_back(document.at("number"));
        return numbers;
    }

    // Every document the replica lists, page after page.
    std::vector<std::string> listed_numbers()
    {
        std::vector<std::string> numbers;
        // Pages of 500 follow the "next" cursor as "after" until it is missing or null, bounded at
        // 100 pages; the result is sorted so it compares regardless of listing order.
        std::string path = "/api/local/documents?limit=500";
        for (int page = 0; page < 100; ++page) {
            auto res = m_replica->page_get(path, m_token);
            if (!res || res->status != 200) {
                ADD_FAILURE() << "listing failed";
                break;
            }
            auto answer = json::parse(res->body);
            for (const auto& document : answer.at("documents"))
                numbers.push_back(document.at("number"));
            if (!answer.contains("next") || answer.at("next").is_null())
                break;
            path = "/api/local/documents?limit=500&after=" + answer.at("next").get<std::string>();
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

    CloudStandin m_cloud;
    TempDir m_dir;
    std::unique_ptr<ReplicaProcess> m_replica;
    std::string m_cloud_token;
    std::string m_token;
};

TEST_F(ReplicaSyncTest, PrepareFetchesTheCompany)
{
    auto now = status();
    EXPECT_EQ(now.at("prepared"), true);
    EXPECT_EQ(now.at("companyName"), "Firma c0ffee00 s.r.o.");
    auto documents = json::parse(m_replica->page_get("/api/local/documents", m_token)->body).at("documents");
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].at("number"), "2026-003");
    EXPECT_EQ(documents[0].at("pending"), false);
}

TEST_F(ReplicaSyncTest, PrepareKeepsDocumentsThatWaitToBeSent)
{
    // Recorded before a second prepare: the three cloud documents plus this one make four, and it
    // still waits to be sent.
    record("OFF-1");
    prepare();
    auto documents = json::parse(m_replica->page_get("/api/local/documents", m_token)->body).at("documents");
    EXPECT_EQ(documents.size(), 4u);
    EXPECT_EQ(status().at("pending"), 1);
}

// The cloud reads the company, then holds its answer while a sync pushes the
// outbox: the prepare must not replace the documents with its older list.
TEST_F(ReplicaSyncTest, PrepareOverlappingASyncKeepsTheSyncedDocuments)
{
    std::vector<std::string> expected = {"2026-001", "2026-002", "2026-003"};
    // 300 recorded plus the three the cloud already holds; sorted because listed_numbers sorts.
    for (int i = 0; i < 300; ++i) {
        expected.push_back("OV-" + std::to_string(1000 + i));
        record(expected.back());
    }
    std::sort(expected.begin(), expected.end());
    m_cloud.admin_post("/__admin/sync/behaviour", {{"holdCompany", true}});
    auto preparing = prepare_in_background();
    // The sync must start only once the prepare is held, or the two would not overlap.
    ASSERT_TRUE(company_answer_held());
    auto syncing = std::async(std::launch::async, [this] {
        auto res = sync();
        return res ? res->status : -1;
    });
    // Either the sync finishes while the prepare waits for its answer (the two
    // interleave), or it waits for the prepare; give it the chance to finish.
    syncing.wait_for(std::chrono::seconds(3));
    // Releasing the company answer lets the prepare finish after the sync, carrying the older
    // list.
    m_cloud.admin_post("/__admin/sync/release", json::object());
    EXPECT_EQ(preparing.get(), 200);
    EXPECT_EQ(syncing.get(), 200);
    // Count and listing together show nothing was lost or duplicated: 303 documents in the cloud
    // and the same 303 numbers listed.
    EXPECT_EQ(applied_numbers().size(), expected.size());
    EXPECT_EQ(listed_numbers(), expected);
    EXPECT_EQ(status().at("pending"), 0);
}

// Operations that wait for the cloud occupy the workers that use the store,
// more of them than there are workers; "status" must not queue behind them.
TEST_F(ReplicaSyncTest, StatusAnswersWhileEveryWorkerWaitsForTheCloud)
{
    // Forty prepares, each held at the cloud's company answer.
    m_cloud.admin_post("/__admin/sync/behaviour", {{"holdCompany", true}});
    std::vector<std::future<int>> preparing;
    for (int i = 0; i < 40; ++i)
        preparing.push_back(prepare_in_background());
    ASSERT_TRUE(company_answer_held());

    auto client = m_replica->client();
    // A status that queued behind the held prepares would outlast the 5 s read timeout and leave
    // answered empty; the request carries the shell's secret header.
    client.set_read_timeout(std::chrono::seconds(5));
    auto answered = client.Post("/api/replica/status", {{"X-Tovek-Shell", m_replica->secret()}}, "{}", "application/json");

    // The hold is turned off before the release, so the remaining prepares do not stop again at
    // the company answer and each can reach 200.
    m_cloud.admin_post("/__admin/sync/behaviour", {{"holdCompany", false}});
    m_cloud.admin_post("/__admin/sync/release", json::object());
    ASSERT_TRUE(answered) << "status waited for the operations";
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(json::parse(answered->body).at("prepared"), true);
    for (auto& one : preparing)
        EXPECT_EQ(one.get(), 200);
}

TEST_F(ReplicaSyncTest, PrepareThatTheCloudRefusesNamesItInTheDetail)
{
    auto body = ReplicaProcess::identity();
    body["cloudToken"] = "not-a-jwt";
    auto res = m_replica->action("prepare", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(json::parse(res->body).at("detail"),
        "Firmu sa nepodarilo pripraviť na prácu offline: Server odmietol prihlásenie zariadenia.");
}

TEST_F(ReplicaSyncTest, SyncSendsTheOutboxAndEmptiesIt)
{
    record("S-1");
    record("S-2");
    auto res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Both recorded documents leave in this one sync.
    EXPECT_EQ(json::parse(res->body).at("sent"), 2);
    auto now = status();
    EXPECT_EQ(now.at("pending"), 0);
    EXPECT_TRUE(now.at("lastSyncAt").is_string());
    EXPECT_TRUE(now.at("lastError").is_null());
    EXPECT_EQ(applied_numbers(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "S-1", "S-2"}));
    auto listed = json::parse(m_replica->page_get("/api/local/documents", m_token)->body);
    for (const auto& document : listed.at("documents"))
        EXPECT_EQ(document.at("pending"), false);
}

TEST_F(ReplicaSyncTest, SyncWhilePausedIsRefusedAndSendsNothing)
{
    // The shell may decide to synchronise on a status read just before the
    // user paused: the pause wins, and the document stays in the outbox.
    record("P-1");
    ASSERT_EQ(m_replica->action("pause")->status, 200);
    auto res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(json::parse(res->body).at("detail"), "Synchronizácia je pozastavená.");
    EXPECT_EQ(sync_state().at("pushes"), 0);
    EXPECT_EQ(status().at("pending"), 1);

    // Once resumed, the same document goes out.
    ASSERT_EQ(m_replica->action("resume")->status, 200);
    res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(status().at("pending"), 0);
}

// A pause that lands while a synchronisation runs, or between the user's
// "resume" and the "retry" that follows it, holds: the synchronisation ends
// paused instead of letting the company go online, what it sent stays sent,
// and documents are still taken.
enum class PauseLands { WhileAPushIsAnswered, BetweenResumeAndTheRequest };

// action is the shell action sent, "sync" or "retry"; pending_after is 0 when the held push
// carried P-1 to the cloud and 1 when the request arrived already paused.
struct PauseMoment {
    const char* name;
    const char* action;
    PauseLands lands;
    int pending_after; // what still waits to be sent once the sync ended
};

class PauseDuringAReturn : public ReplicaSyncTest, public ::testing::WithParamInterface<PauseMoment> {
protected:
    // Runs the synchronisation with the pause at its moment; gives its answer.
    httplib::Result synchronise_with_a_pause(const PauseMoment& moment)
    {
        // Resume then pause right away, so the request meets a paused store and sends nothing.
        if (moment.lands == PauseLands::BetweenResumeAndTheRequest) {
            // The shell refreshes its session between the two requests.
            EXPECT_EQ(m_replica->action("resume")->status, 200);
            EXPECT_EQ(m_replica->action("pause")->status, 200);
            return sync(moment.action);
        }
        m_cloud.admin_post("/__admin/sync/behaviour", {{"holdPush", true}});
        auto syncing = std::async(std::launch::async, [this, moment] { return sync(moment.action); });
        EXPECT_TRUE(wait_until([this] { return sync_state().at("pushHeld").get<int>() == 1; })) << "a push to be held";
        EXPECT_EQ(m_replica->action("pause")->status, 200);
        m_cloud.admin_post("/__admin/sync/behaviour", json::object());
        m_cloud.admin_post("/__admin/sync/release", json::object());
        return syncing.get();
    }
};

TEST_P(PauseDuringAReturn, EndsTheSynchronisationPausedAndKeepsTakingDocuments)
{
    record("P-1");
    auto res = synchronise_with_a_pause(GetParam());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(json::parse(res->body).at("detail"), "Synchronizácia je pozastavená.");
    auto now = status();
    EXPECT_EQ(now.at("syncEnabled"), false);
    EXPECT_EQ(now.at("pending"), GetParam().pending_after);
    // At most P-1 reached the cloud.
    EXPECT_LE(sync_state().at("appliedCount").get<int>(), 1);

    // A document recorded after the paused end is still taken and waits.
    record("P-2");
    EXPECT_EQ(status().at("pending"), GetParam().pending_after + 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, PauseDuringAReturn,
    ::testing::Values(PauseMoment{"WhileTheSyncSends", "sync", PauseLands::WhileAPushIsAnswered, 0},
        PauseMoment{"WhileARetrySends", "retry", PauseLands::WhileAPushIsAnswered, 0},
        PauseMoment{"BetweenResumeAndRetry", "retry", PauseLands::BetweenResumeAndTheRequest, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The synchronisation that lets the company go online closes the store to new
// documents and to pauses in the step that finds the outbox empty, so nothing
// recorded afterwards is left behind; "reopen" (a return that failed) takes
// them again.
TEST_F(ReplicaSyncTest, ASyncThatLetsTheCompanyGoOnlineRefusesDocumentsAndPausesUntilReopened)
{
    // With C-1 sent the outbox is empty, which closes the store to new documents and to pauses
    // until "reopen".
    record("C-1");
    ASSERT_EQ(sync()->status, 200);

    auto refused = m_replica->page_post("/api/local/documents", m_token, sample_document("C-2"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(json::parse(refused->body).at("detail"),
        "Firma sa práve vracia do režimu online. Doklad sa nezapísal; zapíšte ho v hlavnom okne.");
    auto pause = m_replica->action("pause");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->status, 409);
    EXPECT_EQ(json::parse(pause->body).at("detail"), "Firma sa práve vracia do režimu online; synchronizáciu už nemožno pozastaviť.");
    EXPECT_EQ(status().at("pending"), 0);
    EXPECT_EQ(status().at("syncEnabled"), true);
    // Another synchronisation finds nothing to send and keeps it closed.
    ASSERT_EQ(sync()->status, 200);
    EXPECT_EQ(m_replica->page_post("/api/local/documents", m_token, sample_document("C-2"))->status, 409);

    // "reopen" lets documents and pauses in again: C-2 is taken, the pause succeeds and it waits.
    ASSERT_EQ(m_replica->action("reopen")->status, 200);
    record("C-2");
    EXPECT_EQ(m_replica->action("pause")->status, 200);
    EXPECT_EQ(status().at("pending"), 1);
}

TEST_F(ReplicaSyncTest, EmptyOutboxSyncsWithoutCallingTheCloud)
{
    auto res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Nothing went to the cloud, yet the sync counts as done and sets lastSyncAt.
    EXPECT_EQ(sync_state().at("pushes"), 0);
    EXPECT_TRUE(status().at("lastSyncAt").is_string());
}

TEST_F(ReplicaSyncTest, RefusedOperationBecomesTheConflictAndStopsSending)
{
    m_cloud.admin_post("/__admin/sync/refuse", {{"number", "R-2"}, {"reason", "Číslo dokladu už existuje."}});
    record("R-1");
    auto refused_seq = record("R-2");
    record("R-3");
    auto res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    // The refusal names the document, and stays the last error while the
    // conflict is open.
    const std::string refusal = "Server odmietol faktúru R-2: Číslo dokladu už existuje.";
    EXPECT_EQ(json::parse(res->body).at("detail"), refusal);
    auto now = status();
    EXPECT_EQ(now.at("pending"), 2);
    EXPECT_EQ(now.at("lastError"), refusal);
    ASSERT_TRUE(now.at("conflict").is_object());
    EXPECT_EQ(now.at("conflict").at("seq"), refused_seq);
    EXPECT_EQ(now.at("conflict").at("reason"), "Číslo dokladu už existuje.");
    EXPECT_EQ(now.at("conflict").at("document"), json({{"kind", "invoice"}, {"number", "R-2"}}));
    EXPECT_EQ(applied_numbers().back(), "R-1");

    // While the conflict is open, "sync" sends nothing.
    auto pushes = sync_state().at("pushes");
    auto blocked = sync();
    EXPECT_EQ(blocked->status, 409);
    EXPECT_EQ(json::parse(blocked->body).at("detail"), "Faktúra R-2 čaká na vyriešenie konfliktu.");
    EXPECT_EQ(sync_state().at("pushes"), pushes);
    EXPECT_EQ(status().at("lastError"), refusal);

    // Discarding the refused operation clears the conflict and its refusal;
    // the rest goes out.
    auto discard = m_replica->action("discard", {{"cloudToken", m_cloud_token}, {"seq", refused_seq}});
    EXPECT_EQ(discard->status, 200);
    EXPECT_TRUE(status().at("conflict").is_null());
    EXPECT_TRUE(status().at("lastError").is_null());
    EXPECT_EQ(status().at("pending"), 1);
    EXPECT_EQ(sync()->status, 200);
    EXPECT_EQ(status().at("pending"), 0);
    EXPECT_EQ(applied_numbers().back(), "R-3");
    auto listed = m_replica->page_get("/api/local/documents", m_token)->body;
    EXPECT_EQ(listed.find("\"R-2\""), std::string::npos);
}

TEST_F(ReplicaSyncTest, RetrySendsTheRefusedOperationAgain)
{
    m_cloud.admin_post("/__admin/sync/refuse", {{"number", "T-1"}, {"reason", "Dočasne nedostupné."}});
    record("T-1");
    EXPECT_EQ(sync()->status, 409);
    m_cloud.admin_post("/__admin/sync/refuse", {{"number", "T-1"}, {"reason", nullptr}});
    auto res = sync("retry");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto now = status();
    EXPECT_TRUE(now.at("conflict").is_null());
    EXPECT_EQ(now.at("pending"), 0);
}

TEST_F(ReplicaSyncTest, ResendAfterALostAnswerIsAppliedOnce)
{
    record("L-1");
    record("L-2");
    // The next answer is lost and seen as HTTP 503, so both documents stay pending with that
    // error.
    m_cloud.admin_post("/__admin/sync/behaviour", {{"loseAnswers", 1}});
    auto lost = sync();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, 502);
    EXPECT_EQ(json::parse(lost->body).at("detail"), "Synchronizácia zlyhala: Server odpovedal chybou (HTTP 503).");
    auto now = status();
    EXPECT_EQ(now.at("pending"), 2);
    EXPECT_EQ(now.at("lastError"), "Synchronizácia zlyhala: Server odpovedal chybou (HTTP 503).");

    EXPECT_EQ(sync()->status, 200);
    // Two applied documents after the resend show each went into the cloud once.
    EXPECT_EQ(sync_state().at("appliedCount"), 2);
    EXPECT_EQ(applied_numbers(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "L-1", "L-2"}));
    EXPECT_TRUE(status().at("lastError").is_null());
}

TEST_F(ReplicaSyncTest, UnreachableCloudBecomesTheLastError)
{
    record("U-1");
    m_cloud.stop();
    auto res = sync();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(json::parse(res->body).at("detail"), "Synchronizácia zlyhala: Server nie je dostupný.");
    auto now = status();
    EXPECT_EQ(now.at("lastError"), "Synchronizácia zlyhala: Server nie je dostupný.");
    EXPECT_EQ(now.at("pending"), 1);
}

TEST_F(ReplicaSyncTest, ManyOperationsGoOutInBatchesInOrder)
{
    std::vector<std::string> expected = {"2026-001", "2026-002", "2026-003"};
    // 450 documents leave in three pushes, which fits batches of 200: 200, 200 and 50, applied in
    // the order recorded.
    for (int i = 0; i < 450; ++i) {
        auto number = "B-" + std::to_string(1000 + i);
        record(number);
        expected.push_back(number);
    }
    EXPECT_EQ(sync()->status, 200);
    EXPECT_EQ(sync_state().at("pushes"), 3);
    EXPECT_EQ(applied_numbers(), expected);
}

TEST_F(ReplicaSyncTest, SyncAnswersWhileDocumentsKeepArriving)
{
    std::vector<std::string> waiting;
    for (int i = 0; i < 50; ++i) {
        waiting.push_back("S-" + std::to_string(1000 + i));
        record(waiting.back());
    }
    // Writers that record as fast as the sidecar takes documents, until told
    // to stop or, should the sync never answer, until their own bound.
    std::atomic<bool> stop{false};
    // Set by a writer that ends without being stopped, meaning the sync had not answered within
    // that writer's bound.
    std::atomic<bool> a_writer_ran_out{false};
    std::atomic<int> recorded{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        // Eight writers, each with at most 4000 posts or 20 seconds, count only documents the
        // sidecar took with 201.
        writers.emplace_back([&, w] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < 4000 && !stop; ++i) {
                if (std::chrono::steady_clock::now() >= until)
                    break;
                auto res = m_replica->page_post("/api/local/documents", m_token, sample_document("W" + std::to_string(w) + "-" + std::to_string(i)));
                if (res && res->status == 201)
                    ++recorded;
            }
            if (!stop)
                a_writer_ran_out = true;
        });
    }
    // Stops and joins the writers on every exit, including a failed ASSERT that returns early; a
    // joinable std::thread destroyed without a join terminates the program.
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& writers;
        ~Join()
        {
            stop = true;
            for (auto& writer : writers)
                writer.join();
        }
    } join{stop, writers};
    // The sync starts only once the writers are recording.
    ASSERT_TRUE(wait_until([&] { return recorded >= 20; })) << "the writers to record";

    // Besides what waited when it began, the sync sends at most one batch
    // (200). What waited is what the writers recorded until the sidecar took
    // up the sync: those counted here, and the few that the writers record
    // while the request travels (a generous allowance).
    std::size_t at_most = 3 + waiting.size() + static_cast<std::size_t>(recorded.load()) + 100 + 200;
    auto answer = sync();
    // Read right after the answer, before the writers are stopped.
    bool answered_while_recording = !a_writer_ran_out;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answered_while_recording) << "the sync answered only once the writers stopped";
    EXPECT_TRUE(answer->status == 200 || answer->status == 409) << answer->status << " " << answer->body;
    if (answer->status == 409) {
        EXPECT_EQ(json::parse(answer->body).at("detail"), "Počas synchronizácie pribudli ďalšie doklady. Odošlú sa pri ďalšej synchronizácii.");
    }
    // Each document that waited before the sync must be in the cloud, whatever else came along.
    auto applied = applied_numbers();
    for (const auto& number : waiting)
        EXPECT_NE(std::find(applied.begin(), applied.end(), number), applied.end()) << number << " waited and was not sent";
    EXPECT_LE(applied.size(), at_most);

    // Stopped and joined here and the vector cleared, so Join's destructor then has nothing to
    // join.
    stop = true;
    for (auto& writer : writers)
        writer.join();
    writers.clear();
    // With the writers stopped, one more sync sends everything left: the cloud then holds the
    // three, the fifty and every counted recording.
    auto last = sync();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200) << last->body;
    EXPECT_EQ(status().at("pending"), 0);
    EXPECT_EQ(applied_numbers().size(), 3u + 50u + static_cast<std::size_t>(recorded.load()));
}

TEST_F(ReplicaSyncTest, RecoveryAuthorisationEchoesTheProfile)
{
    httplib::Client client("127.0.0.1", m_cloud.port());
    auto res = client.Post("/api/sync/recovery/authorize",
        {{"Authorization", "Bearer " + m_cloud_token}, {"X-Company-Id", ReplicaProcess::company_id}},
        json{{"deviceId", ReplicaProcess::device_id}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto profile = json::parse(res->body);
    EXPECT_EQ(profile.at("deviceId"), ReplicaProcess::device_id);
    EXPECT_EQ(profile.at("companyId"), ReplicaProcess::company_id);
    EXPECT_TRUE(profile.at("userId").is_string());

    m_cloud.admin_post("/__admin/sync/behaviour", {{"recoveryStatus", 403}});
    auto refused = client.Post("/api/sync/recovery/authorize",
        {{"Authorization", "Bearer " + m_cloud_token}, {"X-Company-Id", ReplicaProcess::company_id}},
        json{{"deviceId", ReplicaProcess::device_id}}.dump(), "application/json");
    EXPECT_EQ(refused->status, 403);
}

} // namespace
} // namespace tovek::testing
