// Half an hour of offline work on the application's clock, against the real
// sidecar and cloud stand-in: the supervisor runs its cycles while, at random
// moments (a fixed seed), documents are recorded, the sidecar is killed, the
// company is paused and resumed, taken offline again once it went online, and
// the cloud fails and recovers. At the end every recorded document is at the
// cloud exactly once.
#include "offline_company.h"

#include "replica/open_company.h"
#include "replica/replica.h"
#include "support/wait_until.h"

#include <random>
#include <set>

namespace tovek::replica {
namespace {

class ReplicaSoak : public OfflineCompanyFixture {
protected:
    // Stops and joins the supervisor before the base fixture tears down, so the supervisor thread
    // cannot touch the app or the cloud while they are destroyed. joinable() covers tests that
    // never started it.
    void TearDown() override
    {
        if (m_supervisor.joinable()) {
            m_supervisor.request_stop();
            m_supervisor.join();
        }
        OfflineCompanyFixture::TearDown();
    }

    void start_supervisor()
    {
        // The lambda takes the jthread's stop_token, so request_stop in TearDown reaches
        // supervise_replica. The thread captures this, so it must end before the fixture does.
        m_supervisor = std::jthread([this](std::stop_token stop) { supervise_replica(app, stop); });
    }

    // The running sidecar while its process lives, else none.
    std::shared_ptr<Sidecar> live_sidecar()
    {
        // current_sidecar can still hold a sidecar whose process has died, for example after
        // kill_hard and before the supervisor reacts. Its process is therefore checked separately.
        auto running = current_sidecar(app.state<ReplicaState>());
        return running && sidecar_running(*running) ? running : nullptr;
    }

    // Takes the company offline again as navigate_offline does; false while
    // the cloud cannot prepare it.
    bool open_offline()
    {
        // Any refresh outcome other than a Session means the cloud cannot prepare the company.
        // During the soak that is an expected state, not a test failure.
        auto outcome = session::refresh_device_session(app);
        auto* session = std::get_if<session::Session>(&outcome);
        if (!session)
            return false;
        auto started = start_replica_sidecar(app, profile);
        // A sidecar that will not start is a real failure. ADD_FAILURE records it but lets the run
        // go on, and the caller sees false.
        if (!started.ok()) {
            ADD_FAILURE() << started.error();
            return false;
        }
        auto opened = open_replica_company(app, *started, "/", *session);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return opened.ok();
    }

    bool record_on(Sidecar& sidecar, const std::string& number)
    {
        // Opens the company in the sidecar with the fixture's identifiers. The answer carries the
        // bearer token that the local document endpoint needs.
        json::Value ids{{"companyId", profile.company_id}, {"deviceId", profile.device_id}, {"userId", profile.user_id}};
        auto local = replica_request(sidecar, "open", ids);
        if (!local.ok())
            return false;
        httplib::Client client("127.0.0.1", sidecar.port);
        nlohmann::json document{{"kind", "receipt"}, {"number", number}, {"issueDate", "2026-12-02"}, {"partner", "Pekáreň u Žofie"},
            {"totalCents", 4200}, {"currency", "EUR"}};
        auto res = client.Post("/api/local/documents", {{"Authorization", "Bearer " + local->at("token").get<std::string>()}},
            document.dump(), "application/json");
        // Only a 201 counts as recorded. A null response, as when the process has just died, or
        // any other status leaves the number out of the expected set.
        return res && res->status == 201;
    }

    // SIGKILL gives the sidecar no chance to stop cleanly. The call then waits until
    // sidecar_running sees the process gone, and returns false if wait_until gives up.
    static bool kill_hard(Sidecar& sidecar)
    {
        ::kill(sidecar.child.pid, SIGKILL);
        return testing::wait_until([&] { return !sidecar_running(sidecar); });
    }

    void fail_cloud(int how)
    {
        // how picks the failure: 0 makes the cloud answer every request with 503, 1 fails only
        // sync pushes with 503, and anything else makes the sync side lose its next two answers.
        if (how == 0)
            cloud.behave({{"status", 503}});
        else if (how == 1)
            cloud.admin_post("/__admin/sync/behaviour", {{"pushStatus", 503}});
        else
            cloud.admin_post("/__admin/sync/behaviour", {{"loseAnswers", 2}});
    }

    void recover_cloud()
    {
        // Resets both the general and the sync behaviour, which undoes whichever failure
        // fail_cloud set.
        cloud.admin_post("/__admin/reset", nlohmann::json::object());
        cloud.admin_post("/__admin/sync/reset", nlohmann::json::object());
    }

    std::jthread m_supervisor;
};

TEST_F(ReplicaSoak, HalfAnHourOfKillsAndCloudFailuresLosesNothingAndSendsNothingTwice)
{
    // Starts offline so the first cycles have a sidecar to record into.
    ASSERT_TRUE(open_offline());
    // A fixed seed makes every run draw the same sequence of choices, so a failure reproduces.
    std::mt19937 random(20261212);
    // Each call draws a fresh number in [0,1), so chance(0.3) is true about three times in ten.
    // Every draw consumes the generator, so the order of the calls is part of the reproducible
    // sequence.
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    std::vector<std::string> recorded;
    int kills = 0, restarts_seen = 0, returns_online = 0;
    // Lets the first cycles tell the sidecar that open_offline started from a replacement.
    std::shared_ptr<Sidecar> last_seen = current_sidecar(app.state<ReplicaState>());
    // Starting false means the first cycle that finds no sidecar counts as one return online.
    bool was_online = false;

    start_supervisor();
    std::chrono::nanoseconds simulated{0};
    std::size_t cycle = 1;
    // cycle counts the supervisor's sleeps. Waiting for the cycle-th sleep means the supervisor
    // has finished that cycle and is blocked on the fake clock before the test acts.
    for (; simulated < 30min; ++cycle) {
        ASSERT_TRUE(app.fake_clock().wait_for_sleeps(cycle));
        app.run_on_loop([] {});
        auto running = current_sidecar(app.state<ReplicaState>());
        // Only the change from having a sidecar to having none counts as a return. Consecutive
        // cycles without one count once.
        if (!running && !was_online)
            ++returns_online;
        was_online = !running;
        // A different sidecar than last cycle's, after a non-null one, is a restart. Reopening
        // after going online follows a cycle where last_seen was null, so it is never counted
        // here.
        if (running && running != last_seen && last_seen)
            ++restarts_seen;
        last_seen = running;

        // Half of the cycles spent online try to go offline again. If the cloud is failing, the
        // company just stays online this cycle.
        if (!running && chance(0.5))
            open_offline();
        if (auto live = live_sidecar()) {
            // Zero to three documents per cycle. Numbers come from recorded.size()+1, so a failed
            // post's number is reused by the next attempt.
            for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) {
                std::string number = "SOAK-" + std::to_string(recorded.size() + 1);
                if (record_on(*live, number))
                    recorded.push_back(number);
            }
            // Pauses in 30% of live cycles; otherwise it resumes with 0.2, so about 0.7 × 0.2 =
            // 14% of live cycles resume.
            if (chance(0.3)) {
                auto paused = replica_request(*live, "pause", json::Value::object());
                ASSERT_TRUE(paused.ok()) << "pause in cycle " << cycle << ": " << paused.error();
            } else if (chance(0.2)) {
                auto resumed = replica_request(*live, "resume", json::Value::object());
                ASSERT_TRUE(resumed.ok()) << "resume in cycle " << cycle << ": " << resumed.error();
            }
            // About one live cycle in eight kills the sidecar after its writes.
            if (chance(0.12)) {
                ASSERT_TRUE(kill_hard(*live));
                ++kills;
            }
        }
        // Cloud failure (10%) and recovery (0.9 × 0.15 ≈ 13.5%) are drawn whether or not a sidecar
        // is live. So the cloud may be failing while the company syncs or tries to go offline.
        if (chance(0.1))
            fail_cloud(std::uniform_int_distribution<int>(0, 2)(random));
        else if (chance(0.15))
            recover_cloud();

        // The supervisor's cycle-th sleep (index cycle-1) is how long it waits. Advancing the fake
        // clock by exactly that wakes it, and the sum of these waits is the simulated time that
        // ends the loop at 30 minutes.
        auto wait = app.fake_clock().sleeps().at(cycle - 1);
        app.fake_clock().advance(wait);
        simulated += wait;
    }

    // The cloud recovers and the company may synchronise: it goes back online.
    recover_cloud();
    // Runs at most 40 more cycles and stops once no sidecar is current, i.e. the company is
    // online. cycle keeps counting so it still matches the supervisor's sleeps.
    for (int extra = 0; extra < 40 && current_sidecar(app.state<ReplicaState>()); ++extra, ++cycle) {
        ASSERT_TRUE(app.fake_clock().wait_for_sleeps(cycle));
        app.run_on_loop([] {});
        // Resuming every cycle undoes a pause left from the random phase. The result is ignored
        // because the sidecar may be between restarts.
        if (auto live = live_sidecar())
            (void)replica_request(*live, "resume", json::Value::object());
        app.fake_clock().advance(app.fake_clock().sleeps().at(cycle - 1));
    }
    app.run_on_loop([] {});
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);

    // A multiset keeps duplicates, so a document that reached the cloud twice shows up as a
    // mismatch.
    std::multiset<std::string> at_cloud;
    auto documents = cloud.admin_get("/__admin/sync/state").at("documents").at(company);
    for (const auto& document : documents) {
        std::string number = document.at("number");
        // The cloud also holds the company's own documents, so only soak numbers are compared.
        if (number.starts_with("SOAK-"))
            at_cloud.insert(number);
    }
    EXPECT_EQ(at_cloud, std::multiset<std::string>(recorded.begin(), recorded.end()));
    // An applied count equal to the number recorded shows that each document was applied once,
    // even when answers were lost and pushes repeated.
    EXPECT_EQ(cloud.admin_get("/__admin/sync/state").at("appliedCount"), recorded.size());
    // The run went through what it is meant to go through.
    EXPECT_GT(recorded.size(), 20u);
    EXPECT_GT(kills, 3);
    EXPECT_GT(restarts_seen, 3);
    EXPECT_GT(returns_online, 1);
    // Prints the counts so a passing run's coverage is visible in the log.
    std::printf("soak: %zu documents, %d kills, %d restarts, %d returns online, %zu cycles\n", recorded.size(), kills,
        restarts_seen, returns_online, cycle);
}

} // namespace
} // namespace tovek::replica
