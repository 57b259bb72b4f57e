/*
 * Asks the user about an update the cloud requires and acts on the answer. `forced_update`
 * proceeds only for a mandatory update in the Ready phase with no install blockers, then asks and
 * installs with a restart; its outcome tells the update loop whether the pass was blocked,
 * postponed or failed. `forced_update_without_offer` offers the download page instead, at most
 * once per run. `ask_update` runs the dialog on a thread of its own and takes the answer through a
 * promise. `ask_update_blocking` waits on an `AnswerSlot` that the dialog's callback, its
 * `AnswerGuard` or a stop request releases.
 */
#include "updater/forced.h"

#include "common/boundary.h"
#include "common/log.h"
#include "updater/update_facility.h"
#include "updater/blockers.h"
#include "updater/install.h"
#include "updater/updater.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace tovek::updater {
namespace {

constexpr std::string_view target = "tovek_shell::updater";

// Where the dialog's answer lands. The answer stays empty when the dialog
// went away without one.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<bool> answer;
    // Kept apart from `answer` because settling without an answer is a valid outcome, and the
    // waiter's predicate must see it.
    bool settled = false;

    // Only the first call counts. When the callback has answered and the guard is destroyed
    // afterwards, its empty settle is ignored here.
    void settle(std::optional<bool> given)
    {
        {
            std::lock_guard lock(mutex);
            if (settled)
                return;
            answer = given;
            settled = true;
        }
        // Notified after the lock is released, so the woken waiter does not block again on the
        // mutex.
        changed.notify_all();
    }
};

// Settles the slot without an answer when the last copy of the dialog's
// callback is destroyed uncalled.
struct AnswerGuard {
    explicit AnswerGuard(std::shared_ptr<AnswerSlot> answer_slot)
        : slot(std::move(answer_slot))
    {
    }
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    // Runs once the callback and every copy of it are gone; an answer given earlier wins.
    ~AnswerGuard() { slot->settle(std::nullopt); }

    const std::shared_ptr<AnswerSlot> slot;
};

} // namespace

std::string download_page_url(std::string_view cloud_origin)
{
    return std::string(cloud_origin) + "/download/" + updater::update_platform_key();
}

bool ask_update_blocking(platform::Dialogs& dialogs, platform::QuestionDialog dialog, std::stop_token stop)
{
    auto slot = std::make_shared<AnswerSlot>();
    {
        // Shared, so all copies of the callback share one guard. Leaving this block drops this
        // function's own reference, so only the dialog's copies keep the guard alive.
        auto guard = std::make_shared<AnswerGuard>(slot);
        dialogs.show_question(std::move(dialog),
            [guard](platform::QuestionAnswer answer) { guard->slot->settle(answer == platform::QuestionAnswer::Ok); });
    }
    std::unique_lock lock(slot->mutex);
    // Also returns on a stop request; `settled` then stays false and `answer` stays empty.
    slot->changed.wait(lock, stop, [&] { return slot->settled; });
    return slot->answer.value_or(false);
}

bool ask_update(platform::App& app, const UpdateQuestion& question, std::stop_token stop)
{
    platform::QuestionDialog dialog{std::string(update_question_title), std::string(question.text), std::string(question.yes_label),
        std::string(question.no_label)};
    std::promise<bool> channel;
    auto answer = channel.get_future();
    // The asker owns the sending end: when it fails before it answers, the
    // channel closes and the answer is no.
    std::jthread asker([&app, dialog = std::move(dialog), channel = std::move(channel)](std::stop_token own_stop) mutable {
        guard_boundary("the update question", [&] { channel.set_value(ask_update_blocking(app.dialogs(), std::move(dialog), own_stop)); });
    });
    // Declared after `asker`, so it is destroyed first and never reaches a joined thread. The
    // jthread's destructor then requests its stop and joins it.
    std::stop_callback forward(stop, [&asker] { asker.request_stop(); });
    try {
        // Blocks until the thread sets a value. If the promise is destroyed unset, this throws
        // `future_error` (broken promise).
        return answer.get();
    } catch (const std::future_error&) {
        return false;
    }
}

PassOutcome forced_update(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<UpdaterState>();
    auto status = update_status_copy(state);
    // Nothing to do for an optional update or one not yet downloaded.
    if (!status.mandatory || status.phase != UpdatePhase::Ready)
        return PassOutcome::Normal;

    auto blockers = install_blockers(install_blocker_state(app, true));
    if (!blockers.empty()) {
        log::info(target, "forced update waits: {}", blocker_text(blockers.front()));
        return PassOutcome::Blocked;
    }
    if (!ask_update(app, install_now_question, stop)) {
        log::info(target, "forced update postponed by the user");
        return PassOutcome::Postponed;
    }
    auto installed = install_update(app, RestartAfterwards::Yes);
    if (installed)
        return PassOutcome::Normal;
    log::warn(target, "forced update not installed: {}", installed.error());
    // Still ready: the install was refused before it started.
    return update_status_copy(state).phase == UpdatePhase::Ready ? PassOutcome::Blocked : PassOutcome::Failure;
}

void forced_update_without_offer(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<UpdaterState>();
    // The first caller sees false and proceeds; every later call in this run returns here.
    if (state.download_prompt_shown.exchange(true))
        return;
    if (!ask_update(app, download_page_question, stop))
        return;
    // Preset to an error, so the log line below still fires if the guarded call never assigns a
    // result.
    Result<void> opened = make_error("the system's handler for web addresses failed");
    guard_boundary("opening the download page", [&] { opened = app.opener().open_url(download_page_url(app.config().cloud_origin)); });
    if (!opened)
        log::warn(target, "could not open the download page: {}", opened.error());
}

} // namespace tovek::updater
