#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tovek::testing {

// A real event-loop thread for the platform double, as the GTK backend has
// one: posted work runs there in order, and window calls from other threads
// are carried there and awaited. It writes down every breach of the shell's
// rule that no thread waits for the loop while it holds a shell lock, and
// every wait for it that did not end in time.
class FakeLoop {
public:
    FakeLoop();
    // Runs what is queued, then ends the thread.
    ~FakeLoop();
    FakeLoop(const FakeLoop&) = delete;
    FakeLoop& operator=(const FakeLoop&) = delete;

    // Queues `work`; it runs later, also when posted from the loop itself.
    void post(std::function<void()> work);
    // Runs `work` on the loop and waits for it (at once on the loop thread);
    // false when the loop did not run it within the tests' wait bound (a fault
    // then).
    bool call(std::function<void()> work);
    bool is_loop_thread() const;
    // Waits (real time, bounded) until the work posted before this call ran.
    bool settle();

    std::vector<std::string> faults() const;

private:
    void run(std::stop_token stop);
    bool run_and_wait(std::function<void()> work);
    void fault(std::string text);
    // On the loop thread: a fault when the loop waited for a lock it may only
    // try since the last look.
    void note_loop_waits();

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::string> m_faults;
    int m_loop_waits_seen = 0; // loop thread only
    std::thread::id m_loop_id;
    std::jthread m_thread;
};

} // namespace tovek::testing
