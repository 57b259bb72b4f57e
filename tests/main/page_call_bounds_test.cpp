// A page can call as often as it likes at once: the work it starts stays
// bounded. Page calls run on a few workers with a bounded queue, concurrent
// refreshes share one exchange with the cloud, and one window shows one save
// panel at a time. A quit still ends everything.
#include "main/dispatcher.h"

#include "bridge/file_commands.h"
#include "main/session_replica.h"
#include "platform/tasks.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "support/fake_platform.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageCallPool, ThousandsOfBlockedCallsHoldAFewThreadsAndAStopEndsThem)
{
    platform::TaskRunner runner;
    std::atomic<int> running{0};
    std::size_t accepted = 0;
    for (int i = 0; i < 1000; ++i) {
        accepted += runner.submit_call([&running](std::stop_token stop) {
            ++running;
            // Works until asked to stop, as a call waiting for the cloud does.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });
        }) ? 1 : 0;
    }
    // The queue's calls, and those the workers took off it meanwhile.
    EXPECT_GE(accepted, platform::TaskRunner::call_queue);
    EXPECT_LE(accepted, platform::TaskRunner::call_workers + platform::TaskRunner::call_queue);
    ASSERT_TRUE(testing::wait_until([&] { return running.load() == static_cast<int>(platform::TaskRunner::call_workers); }))
        << "every worker to take a call";
    EXPECT_EQ(runner.call_threads(), platform::TaskRunner::call_workers);
    runner.stop_all();
    // The queued ones never ran, and nothing is taken after the stop.
    EXPECT_EQ(running.load(), static_cast<int>(platform::TaskRunner::call_workers));
    EXPECT_FALSE(runner.submit_call([](std::stop_token) {}));
}

TEST(PageCallPool, FinishedCallsFreeTheirWorkerForTheNext)
{
    platform::TaskRunner runner;
    std::atomic<int> done{0};
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(runner.submit_call([&done](std::stop_token) { ++done; }));
        ASSERT_TRUE(testing::wait_until([&] { return done.load() == (round + 1) * 100; }));
    }
    EXPECT_LE(runner.call_threads(), platform::TaskRunner::call_workers);
}

struct Outcome {
    bool resolved = false;
    std::string text;
};

class BoundedPageCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::WindowSpec spec;
        spec.label = "main";
        ASSERT_TRUE(m_app.windows().open(spec).ok());
        m_app.manage(m_state);
        m_app.manage(std::make_shared<replica::ReplicaState>());
        shell::link_session_and_replica(m_app);
        m_app.manage(std::make_shared<prefs::PrefsState>());
    }
    void TearDown() override { m_app.tasks().stop_all(); }

    std::future<Outcome> dispatch(std::string name, nlohmann::json payload = nlohmann::json::object())
    {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        platform::Invocation call{m_app.windows().find("main"), std::move(name), std::move(payload), "https://app.tovek.sk/",
            platform::Responder([promise](std::string json) { promise->set_value({true, std::move(json)}); },
                [promise](std::string text) { promise->set_value({false, std::move(text)}); }),
            {}};
        EXPECT_TRUE(dispatch_command(m_app, call));
        return future;
    }

    testing::FakeApp m_app{testing::LoopMode::Thread};
    std::shared_ptr<testing::FakeHttpClient> m_http = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<session::SessionState> m_state = std::make_shared<session::SessionState>(m_http);
};

// Thousands of refreshes at once: one exchange with the cloud (one token
// rotation), and every call gets its answer.
TEST_F(BoundedPageCalls, ConcurrentRefreshesShareOneExchange)
{
    m_app.fake_keychain().put(m_app.config().bundle_id, "device-token", "tvd_0000000000000000000000000000000000000000");
    m_http->queue(200,
        R"({"accessToken":"jwt-1","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"tvd_1111111111111111111111111111111111111111","user":{"id":"u-1"}})");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> in_flight{false};
    m_http->on_send([&] {
        in_flight = true;
        released.wait();
    });

    std::vector<std::future<Outcome>> answers;
    answers.push_back(dispatch("refresh_session"));
    ASSERT_TRUE(testing::wait_until([&] { return in_flight.load(); })) << "the first exchange to reach the cloud";
    for (int i = 0; i < 5000; ++i)
        answers.push_back(dispatch("refresh_session"));
    EXPECT_LE(m_app.tasks().call_threads(), platform::TaskRunner::call_workers);
    release.set_value();

    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(testing::wait_bound), std::future_status::ready);
        auto outcome = answer.get();
        EXPECT_TRUE(outcome.resolved) << outcome.text;
        EXPECT_EQ(outcome.text, R"({"ok":true,"token":"jwt-1","expiresAt":"2099-01-01T00:00:00Z"})");
    }
    EXPECT_EQ(m_http->requests().size(), 1u);
    EXPECT_EQ(m_app.fake_keychain().peek(m_app.config().bundle_id, "device-token"), "tvd_1111111111111111111111111111111111111111");
}

// A refresh asked for after the last one ended is a new exchange.
TEST_F(BoundedPageCalls, ARefreshAfterTheLastOneEndedExchangesAgain)
{
    m_app.fake_keychain().put(m_app.config().bundle_id, "device-token", "tvd_0000000000000000000000000000000000000000");
    for (const char* jwt : {"jwt-1", "jwt-2"}) {
        m_http->queue(200, std::string(R"({"accessToken":")") + jwt
                + R"(","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"tvd_1111111111111111111111111111111111111111","user":{"id":"u-1"}})");
    }
    auto first = dispatch("refresh_session").get();
    auto second = dispatch("refresh_session").get();
    EXPECT_NE(first.text.find("jwt-1"), std::string::npos) << first.text;
    EXPECT_NE(second.text.find("jwt-2"), std::string::npos) << second.text;
    EXPECT_EQ(m_http->requests().size(), 2u);
}

// Hundreds of saves at once: one panel; the others are refused with a text
// the page can show, and the shell's threads stay few.
TEST_F(BoundedPageCalls, OneSavePanelPerWindowAtATime)
{
    std::vector<std::future<Outcome>> saves;
    for (int i = 0; i < 300; ++i)
        saves.push_back(dispatch("save_file", {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "YQ=="}}));
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    ASSERT_TRUE(testing::wait_until([&] {
        std::size_t settled = 0;
        for (auto& save : saves)
            settled += save.wait_for(0s) == std::future_status::ready ? 1 : 0;
        return settled == saves.size() - 1;
    })) << "every save but the one with the panel to be answered";

    std::size_t refused = 0;
    std::vector<std::future<Outcome>> open;
    for (auto& save : saves) {
        if (save.wait_for(0s) != std::future_status::ready) {
            open.push_back(std::move(save));
            continue;
        }
        auto outcome = save.get();
        EXPECT_FALSE(outcome.resolved);
        if (outcome.text == "Okno na uloženie súboru je už otvorené. Najprv ho dokončite alebo zrušte.")
            ++refused;
        else
            EXPECT_EQ(outcome.text, "Aplikácia spracúva príliš veľa požiadaviek naraz. Skúste to znova o chvíľu.");
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LE(m_app.tasks().call_threads(), platform::TaskRunner::call_workers);
    EXPECT_EQ(m_app.fake_dialogs().save_panels().size(), 1u);

    // Cancelled: the one that waited answers, and the next save may open a panel.
    m_app.fake_dialogs().answer_save_panel(std::nullopt);
    ASSERT_EQ(open.size(), 1u);
    ASSERT_EQ(open[0].wait_for(testing::wait_bound), std::future_status::ready);
    EXPECT_EQ(open[0].get().text, R"({"path":null})");
    m_app.fake_dialogs().queue_save_answer(std::nullopt);
    auto next = dispatch("save_file", {{"name", "b.txt"}, {"mime", "text/plain"}, {"data", "YQ=="}});
    ASSERT_EQ(next.wait_for(testing::wait_bound), std::future_status::ready);
    EXPECT_TRUE(next.get().resolved);
    EXPECT_EQ(m_app.fake_dialogs().save_panels().size(), 2u);
}

} // namespace
} // namespace tovek::shell
