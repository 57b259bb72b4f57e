/*
 * Runs a real event-loop thread for tests: posted functions run on it one at a time in order, and
 * callers on other threads can wait for them within a bound. The constructor waits until the
 * thread has stored its id, so is_loop_thread is right from the start. After each piece of work
 * the loop compares the shell's count of loop lock waits with the last count seen and records a
 * fault when it changed. call also records a fault when its caller holds shell locks.
 */
#include "support/fake_loop.h"

#include "common/boundary.h"
#include "common/shell_mutex.h"
#include "support/wait_until.h"

#include <memory>

namespace tovek::testing {

FakeLoop::FakeLoop()
{
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_loop_id != std::thread::id(); });
}

FakeLoop::~FakeLoop()
{
    m_thread.request_stop();
    m_thread.join();
}

void FakeLoop::run(std::stop_token stop)
{
    {
        std::lock_guard lock(m_mutex);
        m_loop_id = std::this_thread::get_id();
    }
    // Marks this thread as the event loop for the shell's lock checks.
    ShellMutex::set_event_loop_thread(true);
    m_changed.notify_all();
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Wakes on new work or on a stop request. A stop with work still queued keeps running the
        // queue, so the destructor drains it before the thread ends.
        m_changed.wait(lock, stop, [&] { return !m_queue.empty(); });
        if (m_queue.empty())
            return; // asked to stop with nothing left to run
        auto work = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        // Work runs unlocked, so it may post more work or ask is_loop_thread without deadlocking.
        guard_boundary("work on the test event loop", work);
        note_loop_waits();
        lock.lock();
        m_changed.notify_all();
    }
}

void FakeLoop::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
    }
    m_changed.notify_all();
}

bool FakeLoop::call(std::function<void()> work)
{
    // On the loop thread the work runs inline, since waiting for the loop from the loop itself
    // would never end.
    if (is_loop_thread()) {
        work();
        return true;
    }
    if (int held = ShellMutex::held_by_this_thread(); held > 0)
        fault("waited for the event loop while holding " + std::to_string(held) + " shell lock(s)");
    return run_and_wait(std::move(work));
}

bool FakeLoop::run_and_wait(std::function<void()> work)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared, so the posted work can still mark done after a caller that timed out has returned.
    auto done = std::make_shared<Done>();
    post([this, work = std::move(work), done] {
        work();
        // Before the caller wakes, so it sees the fault of its own work.
        note_loop_waits();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    // Waits at most wait_bound; on time-out a fault is recorded and false is returned.
    if (done->cv.wait_for(lock, wait_bound, [&] { return done->done; }))
        return true;
    lock.unlock();
    fault("the event loop did not answer a call in time");
    return false;
}

void FakeLoop::note_loop_waits()
{
    const int waits = ShellMutex::loop_waits_on_the_event_loop();
    // The count only grows, so only a change since the last look is a new fault.
    if (waits == m_loop_waits_seen)
        return;
    m_loop_waits_seen = waits;
    fault("the event loop waited for a lock it may only try");
}

bool FakeLoop::is_loop_thread() const
{
    std::lock_guard lock(m_mutex);
    return m_loop_id == std::this_thread::get_id();
}

bool FakeLoop::settle()
{
    if (is_loop_thread())
        return true;
    return run_and_wait([] {});
}

std::vector<std::string> FakeLoop::faults() const
{
    std::lock_guard lock(m_mutex);
    return m_faults;
}

void FakeLoop::fault(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(std::move(text));
}

} // namespace tovek::testing
