/*
 * Checks one forced-update pass. When a mandatory package is ready and nothing blocks, the pass
 * asks the user through a platform question and installs on yes, then reports a PassOutcome of
 * Normal, Blocked, Postponed or Failure. Tests that need to act while the question is open run the
 * pass on another thread through forced_in_background and drive FakeDialogs from the test thread.
 * A stop token can end the wait for an answer. A second group checks forced_update_without_offer,
 * which offers the download page at most once per run, even to concurrent callers.
 */
#include "updater/forced.h"

#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using platform::QuestionAnswer;
using testing::LogCapture;
using testing_support::StatusSidecar;

class ForcedUpdateTest : public testing_support::UpdaterFixture {
protected:
    // Runs forced_update on a new thread, because std::launch::async guarantees one. The lambda
    // captures this and the stop token by value, and get() on the future blocks until the pass
    // returns.
    std::future<PassOutcome> forced_in_background(std::stop_token stop = {})
    {
        return std::async(std::launch::async, [this, stop] { return forced_update(app, stop); });
    }
    // Shorthand for the fake dialogs that record each question and supply the queued answers.
    testing::FakeDialogs& dialogs() { return app.fake_dialogs(); }
};

TEST_F(ForcedUpdateTest, TheQuestionsSayExactlyThis)
{
    EXPECT_EQ(std::string(install_now_question.text),
        "Je potrebná nová verzia aplikácie Tovek. Rozpracovaný doklad si najprv uložte \xe2\x80\x93 aplikácia sa po aktualizácii spustí znova.");
    EXPECT_EQ(install_now_question.yes_label, "Aktualizovať teraz");
    EXPECT_EQ(install_now_question.no_label, "Neskôr");
    EXPECT_EQ(download_page_question.text, "Je potrebná nová verzia aplikácie Tovek. Stiahnite si ju, prosím, a nainštalujte.");
    EXPECT_EQ(download_page_question.yes_label, "Stiahnuť");
    EXPECT_EQ(download_page_question.no_label, "Zavrieť");

    // The true argument makes the ready package mandatory, which is the only case in which the
    // install-now question is asked.
    make_ready(true);
    // The queued Cancel answers the question at once, so the pass runs to its end on this thread.
    dialogs().queue_question_answer(QuestionAnswer::Cancel);
    (void)forced_update(app);
    ASSERT_EQ(dialogs().questions().size(), 1u);
    auto shown = dialogs().questions()[0];
    EXPECT_EQ(shown.title, "Aktualizácia Tovek");
    EXPECT_EQ(shown.message, install_now_question.text);
    EXPECT_EQ(shown.ok_label, "Aktualizovať teraz");
    EXPECT_EQ(shown.cancel_label, "Neskôr");
}

TEST_F(ForcedUpdateTest, NothingIsAskedUnlessAMandatoryPackageIsReady)
{
    StatusSidecar sidecar(R"({"pending":0})");
    sidecar.run_in(app);
    // A ready package that is not mandatory leaves the pass Normal. The next case shows that a
    // mandatory offer that is only Available does too, because nothing is downloaded yet.
    make_ready(false);
    EXPECT_EQ(forced_update(app), PassOutcome::Normal);
    state->status_record.with([&](UpdateStatus& status) {
        status.phase = UpdatePhase::Available;
        status.mandatory = true;
    });
    EXPECT_EQ(forced_update(app), PassOutcome::Normal);
    EXPECT_TRUE(dialogs().questions().empty());
    // Blockers are gathered only in the mandatory-ready case, so the sidecar was never asked.
    EXPECT_EQ(sidecar.status_requests(), 0);
}

TEST_F(ForcedUpdateTest, ABlockerHoldsTheQuestionBack)
{
    LogCapture log;
    make_ready(true);
    // Three pending documents are enough to block. A null conflict counts as no conflict.
    StatusSidecar sidecar(R"({"pending":3,"conflict":null})");
    sidecar.run_in(app);
    // A blocked pass asks nothing and logs the first blocker's text. The package stays Ready for a
    // later pass.
    EXPECT_EQ(forced_update(app), PassOutcome::Blocked);
    EXPECT_TRUE(dialogs().questions().empty());
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater forced update waits: Aktualizácia sa nainštaluje po odoslaní 3 offline dokladov."));
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
}

TEST_F(ForcedUpdateTest, AReplicaOperationInProgressHoldsTheQuestionBack)
{
    LogCapture log;
    make_ready(true);
    // The replica operations lock is held on this thread while the pass runs on another. The pass
    // must report Blocked instead of waiting for the lock, or get() would never return.
    auto held = replica::lock_replica_ops(app);
    EXPECT_EQ(forced_in_background().get(), PassOutcome::Blocked);
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater forced update waits: Aktualizácia sa nainštaluje po dokončení synchronizácie."));
}

TEST_F(ForcedUpdateTest, LaterOrClosingPostponesIt)
{
    // Cancel and Closed are handled the same way. Each round makes a new ready package and checks
    // that it is kept: the phase is still Ready and the slot is still filled.
    for (auto answer : {QuestionAnswer::Cancel, QuestionAnswer::Closed}) {
        LogCapture log;
        make_ready(true);
        dialogs().queue_question_answer(answer);
        EXPECT_EQ(forced_update(app), PassOutcome::Postponed);
        EXPECT_TRUE(log.contains("INFO tovek_shell::updater forced update postponed by the user"));
        EXPECT_EQ(status().phase, UpdatePhase::Ready);
        EXPECT_TRUE(slot_filled());
    }
    // Neither postponement started a new check.
    EXPECT_TRUE(facility->check_keys.empty());
}

TEST_F(ForcedUpdateTest, AQuestionThatCannotBeShownPostponesIt)
{
    make_ready(true);
    auto outcome = forced_in_background();
    // The question must be open before it is dropped. Otherwise the drop could come before the
    // pass asks.
    ASSERT_TRUE(dialogs().wait_for_open_questions(1));
    // The question ends without an answer, which the pass treats as a postponement.
    dialogs().drop_question();
    EXPECT_EQ(outcome.get(), PassOutcome::Postponed);
}

TEST_F(ForcedUpdateTest, AStopRequestEndsTheWaitForTheAnswer)
{
    make_ready(true);
    std::stop_source stop;
    auto outcome = forced_in_background(stop.get_token());
    ASSERT_TRUE(dialogs().wait_for_open_questions(1));
    // A stop request while the question waits for an answer ends the pass as Postponed, not as
    // Failure.
    stop.request_stop();
    EXPECT_EQ(outcome.get(), PassOutcome::Postponed);
}

TEST_F(ForcedUpdateTest, AWithdrawnPackageIsAFailureNotABlock)
{
    LogCapture log;
    make_ready(true);
    // The endpoint now offers a newer version than the ready package. After Ok, the install finds
    // the package withdrawn, drops it to phase Idle and reports Failure.
    endpoint_offers("0.3.1");
    dialogs().queue_question_answer(QuestionAnswer::Ok);
    EXPECT_EQ(forced_update(app), PassOutcome::Failure);
    EXPECT_EQ(status().phase, UpdatePhase::Idle);
    EXPECT_TRUE(log.contains("WARN tovek_shell::updater forced update not installed: "
                             "Táto aktualizácia už nie je aktuálna. Skontrolujeme, či je dostupná novšia."));
}

TEST_F(ForcedUpdateTest, AnInstallRefusedBeforeItStartedIsABlock)
{
    LogCapture log;
    make_ready(true);
    StatusSidecar sidecar(R"({"pending":0,"conflict":null})");
    sidecar.run_in(app);
    auto outcome = forced_in_background();
    // The question is asked while nothing blocks. The blocker appears only while the question
    // waits for the answer.
    ASSERT_TRUE(dialogs().wait_for_open_questions(1));
    // A document is written offline while the question is open.
    sidecar.set_status(R"({"pending":1,"conflict":null})");
    // After Ok the blockers are checked again before installing. The new pending document refuses
    // the install before it starts, so the outcome is Blocked and the package stays Ready.
    dialogs().answer_question(QuestionAnswer::Ok);
    EXPECT_EQ(outcome.get(), PassOutcome::Blocked);
    EXPECT_EQ(status().phase, UpdatePhase::Ready);
    EXPECT_TRUE(log.contains("WARN tovek_shell::updater forced update not installed: Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu."));
}

TEST_F(ForcedUpdateTest, AFailedInstallIsAFailure)
{
    make_ready(true);
    // Here the install is tried and fails, which leaves phase Error and the outcome Failure.
    endpoint_offers("0.3.0");
    dialogs().queue_question_answer(QuestionAnswer::Ok);
    EXPECT_EQ(forced_update(app), PassOutcome::Failure);
    EXPECT_EQ(status().phase, UpdatePhase::Error);
}

class DownloadPageTest : public testing_support::UpdaterFixture { };

TEST_F(DownloadPageTest, IsTheCloudsDownloadPageForThisBuild)
{
    // The page is the cloud origin followed by /download/ and this build's platform key.
    EXPECT_EQ(download_page_url("https://app.tovek.sk"), "https://app.tovek.sk/download/" + updater::update_platform_key());
#if defined(__x86_64__)
    EXPECT_EQ(download_page_url("https://app.tovek.sk"), "https://app.tovek.sk/download/linux-x86_64");
#endif
}

TEST_F(DownloadPageTest, IsOfferedOncePerRunWhateverTheAnswer)
{
    // Two calls show one question, and the Ok answer opens the page once. The prompt flag is set,
    // and the update status stays at its default.
    app.fake_dialogs().queue_question_answer(QuestionAnswer::Ok);
    forced_update_without_offer(app);
    forced_update_without_offer(app);
    ASSERT_EQ(app.fake_dialogs().questions().size(), 1u);
    auto shown = app.fake_dialogs().questions()[0];
    EXPECT_EQ(shown.title, "Aktualizácia Tovek");
    EXPECT_EQ(shown.message, "Je potrebná nová verzia aplikácie Tovek. Stiahnite si ju, prosím, a nainštalujte.");
    EXPECT_EQ(shown.ok_label, "Stiahnuť");
    EXPECT_EQ(shown.cancel_label, "Zavrieť");
    EXPECT_EQ(app.fake_opener().opened(), std::vector<std::string>{download_page_url(app.config().cloud_origin)});
    EXPECT_TRUE(state->download_prompt_shown);
    EXPECT_EQ(status(), UpdateStatus{});
}

TEST_F(DownloadPageTest, ClosingItOpensNothing)
{
    // Closing the question opens nothing, and the second call still asks nothing.
    app.fake_dialogs().queue_question_answer(QuestionAnswer::Closed);
    forced_update_without_offer(app);
    forced_update_without_offer(app);
    EXPECT_EQ(app.fake_dialogs().questions().size(), 1u);
    EXPECT_TRUE(app.fake_opener().opened().empty());
}

TEST_F(DownloadPageTest, CallersAtTheSameTimeShowItOnce)
{
    std::vector<std::future<void>> callers;
    // Four callers race to show the page. Exactly one question appears, and after its single
    // answer every caller returns within ten seconds.
    for (int i = 0; i < 4; ++i)
        callers.push_back(std::async(std::launch::async, [this] { forced_update_without_offer(app); }));
    ASSERT_TRUE(app.fake_dialogs().wait_for_open_questions(1));
    app.fake_dialogs().answer_question(QuestionAnswer::Cancel);
    for (auto& caller : callers)
        ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(app.fake_dialogs().questions().size(), 1u);
}

TEST_F(DownloadPageTest, AFailingBrowserIsLogged)
{
    for (bool throws : {false, true}) {
        LogCapture log;
        // Each round builds a fresh app, so the first round's once-per-run flag cannot suppress
        // the second round's question.
        testing::FakeApp fresh;
        fresh.manage(std::make_shared<UpdaterState>(false));
        // A returned failure is logged with its own text. A thrown exception is logged with a
        // fixed text in place of the exception's message.
        if (throws)
            fresh.fake_opener().throw_on_open("no browser");
        else
            fresh.fake_opener().fail("no browser");
        fresh.fake_dialogs().queue_question_answer(QuestionAnswer::Ok);
        forced_update_without_offer(fresh);
        EXPECT_TRUE(log.contains(throws ? "WARN tovek_shell::updater could not open the download page: the system's handler for web addresses failed"
                                        : "WARN tovek_shell::updater could not open the download page: no browser"));
    }
}

} // namespace
} // namespace tovek::updater
