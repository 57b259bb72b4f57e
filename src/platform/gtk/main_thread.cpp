#include "platform/gtk/main_thread.h"

#include "platform/gtk/gtk_compat.h"

#include "common/boundary.h"
#include "common/log.h"
#include "common/shell_mutex.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tovek::gtk {
namespace {

std::atomic<std::thread::id> g_main_thread_id;
std::atomic<bool> g_closed{false};
// Held while work is queued and while the queue is closed, so nothing can be
// queued after close() (where the final drain would never run it and its
// waiter would wait for ever).
std::mutex g_queue_mutex;

const char* const k_loop_ended = "the event loop has ended";

struct PostedWork {
    std::function<void()> work;
};

gboolean run_posted(gpointer data)
{
    auto* posted = static_cast<PostedWork*>(data);
    if (posted->work) {
        auto work = std::move(posted->work);
        posted->work = nullptr;
        const int waits_before = ShellMutex::loop_waits_on_the_event_loop();
        guard_boundary("work posted to the event loop", work);
        if (ShellMutex::loop_waits_on_the_event_loop() != waits_before)
            log::error("tovek_shell", "the event loop waited for a lock it may only try");
    }
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) { delete static_cast<PostedWork*>(data); }

// Queues `posted` unless the queue is closed; false (with `posted` deleted
// unrun) when it is.
bool queue(PostedWork* posted)
{
    {
        std::lock_guard lock(g_queue_mutex);
        if (!g_closed) {
            // Always queued: g_main_context_invoke would run the work right
            // here, on this thread, whenever the loop is not running then.
            g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, destroy_posted);
            return true;
        }
    }
    delete posted;
    return false;
}

// One awaited call: the waiter learns whether the work ran, also when the
// source is destroyed without running it.
struct AwaitedCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
};

} // namespace

void MainThread::adopt_current()
{
    g_main_thread_id = std::this_thread::get_id();
    ShellMutex::set_event_loop_thread(true);
    std::lock_guard lock(g_queue_mutex);
    g_closed = false;
}

void MainThread::release_current()
{
    g_main_thread_id = std::thread::id();
    ShellMutex::set_event_loop_thread(false);
}

bool MainThread::is_current() { return g_main_thread_id.load() == std::this_thread::get_id(); }

void MainThread::post(std::function<void()> work)
{
    queue(new PostedWork{std::move(work)});
}

Result<void> MainThread::call(std::function<void()> work)
{
    if (is_current()) {
        work();
        return {};
    }
    if (g_closed)
        return make_error(k_loop_ended);
    // The loop may be waiting for that very lock: a deadlock in the making.
    if (ShellMutex::held_by_this_thread() > 0)
        log::error("tovek_shell", "a thread waits for the event loop while it holds a shell lock");

    auto state = std::make_shared<AwaitedCall>();
    // The wrapper tells the waiter on destruction, so a source that is dropped
    // unrun never leaves the caller waiting.
    struct Notifier {
        std::shared_ptr<AwaitedCall> state;
        explicit Notifier(std::shared_ptr<AwaitedCall> s) : state(std::move(s)) {}
        Notifier(const Notifier&) = delete;
        Notifier& operator=(const Notifier&) = delete;
        ~Notifier()
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        }
    };
    auto notifier = std::make_shared<Notifier>(state);
    auto* posted = new PostedWork{[work = std::move(work), notifier, state]() mutable {
        work();
        std::lock_guard lock(state->mutex);
        state->ran = true;
    }};
    notifier.reset();
    queue(posted); // when refused, the work is destroyed unrun and we learn it below

    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished; });
    if (!state->ran)
        return make_error(k_loop_ended);
    return {};
}

bool MainThread::finish_while_serving(std::function<void()> finish, std::chrono::milliseconds patience)
{
    // Shared with the stopper, which may outlive this call.
    struct Stopper {
        std::function<void()> finish;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Stopper>();
    shared->finish = std::move(finish);
    std::thread stopper([shared] {
        guard_boundary("shutdown work", shared->finish);
        shared->done = true;
        g_main_context_wakeup(nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!shared->done && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!shared->done) {
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}

void MainThread::close()
{
    std::lock_guard lock(g_queue_mutex);
    g_closed = true;
}

bool MainThread::closed() { return g_closed; }

} // namespace tovek::gtk
