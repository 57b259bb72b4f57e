#pragma once

#include "common/boundary.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tovek::platform {

// The shell's asynchronous work: each task runs on a thread of its own and is
// asked to stop (through its stop token) when the runner is destroyed, which
// then waits for it. Tasks that loop forever must watch their stop token.
// Threads of finished tasks are joined and let go of on the next spawn, so
// a long session of page calls does not pile them up.
// Threads: any thread may spawn, a task included. stop_all waits for every
// task, so it is never called from a task, nor on the event-loop thread while
// a task may wait for that loop (the backend serves the loop meanwhile).
//
// Page calls do not get a thread each: they run on a few workers, and a
// bounded number more wait their turn; beyond that a call is refused. A page
// that calls thousands of times at once thus holds neither thousands of
// threads nor their memory, and a quit stops the few that run.
class TaskRunner {
public:
    // Workers of page calls, and the calls that may wait for one.
    static constexpr std::size_t call_workers = 6;
    static constexpr std::size_t call_queue = 256;

    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    virtual ~TaskRunner() { stop_all(); }

    // Starts `work` on a thread of its own. False when the runner is stopping:
    // the work is then dropped unrun. Throws std::system_error when the
    // system cannot start a thread; the work is dropped unrun then too.
    virtual bool spawn(std::function<void(std::stop_token)> work)
    {
        std::vector<Task> finished;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
            finished = take_finished();
            auto done = std::make_shared<std::atomic<bool>>(false);
            m_threads.push_back({std::jthread([work = std::move(work), done](std::stop_token stop) {
                guard_boundary("a background task", [&] { work(stop); });
                done->store(true, std::memory_order_release);
            }),
                done});
        }
        // A finished task's thread only has to return; join it outside the
        // lock, and not from itself (a task may spawn the next one).
        join_all(finished);
        return true;
    }

    // Runs a page call on a worker, now or once one is free. False when the
    // queue is full or the runner is stopping: the work is then dropped unrun
    // (the caller answers the page). Workers start as calls arrive, up to
    // call_workers, and stay until stop_all.
    bool submit_call(std::function<void(std::stop_token)> work)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_calls.size() >= call_queue)
            return false;
        m_calls.push_back(std::move(work));
        if (m_idle_workers == 0 && m_workers.size() < call_workers) {
            try {
                m_workers.emplace_back([this](std::stop_token stop) { serve_calls(stop); });
            } catch (const std::system_error&) {
                // The workers there are take it; without any, it is refused.
                if (m_workers.empty()) {
                    m_calls.pop_back();
                    return false;
                }
            }
        }
        m_call_ready.notify_one();
        return true;
    }

    // Threads held: running tasks and finished ones not yet let go of.
    std::size_t held()
    {
        std::lock_guard lock(m_mutex);
        return m_threads.size();
    }

    // Threads started for page calls.
    std::size_t call_threads()
    {
        std::lock_guard lock(m_mutex);
        return m_workers.size();
    }

    // Asks every task and page call to stop and waits for all of them; calls
    // still waiting for a worker are dropped unrun.
    void stop_all()
    {
        std::vector<Task> threads;
        std::vector<std::jthread> workers;
        std::deque<std::function<void(std::stop_token)>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
            workers.swap(m_workers);
            waiting.swap(m_calls);
        }
        waiting.clear();
        for (auto& task : threads)
            task.thread.request_stop();
        for (auto& worker : workers)
            worker.request_stop();
        join_all(threads);
        for (auto& worker : workers) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();
            else if (worker.joinable())
                worker.join();
        }
    }

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Called with m_mutex held.
    std::vector<Task> take_finished()
    {
        std::vector<Task> finished;
        std::vector<Task> running;
        for (auto& task : m_threads) {
            if (task.done->load(std::memory_order_acquire))
                finished.push_back(std::move(task));
            else
                running.push_back(std::move(task));
        }
        m_threads.swap(running);
        return finished;
    }

    void serve_calls(std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle_workers;
            bool got = m_call_ready.wait(lock, stop, [this] { return !m_calls.empty(); });
            --m_idle_workers;
            if (!got)
                return;
            auto work = std::move(m_calls.front());
            m_calls.pop_front();
            lock.unlock();
            guard_boundary("a page call", [&] { work(stop); });
            // Whatever the work holds goes before the next one starts.
            work = nullptr;
            lock.lock();
        }
    }

    static void join_all(std::vector<Task>& tasks)
    {
        for (auto& task : tasks) {
            if (task.thread.joinable() && task.thread.get_id() != std::this_thread::get_id())
                task.thread.join();
            else if (task.thread.joinable())
                task.thread.detach();
        }
    }

    std::mutex m_mutex;
    std::vector<Task> m_threads;
    bool m_stopping = false;
    std::condition_variable_any m_call_ready;
    std::deque<std::function<void(std::stop_token)>> m_calls;
    std::vector<std::jthread> m_workers;
    std::size_t m_idle_workers = 0;
};

} // namespace tovek::platform
