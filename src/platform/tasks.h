#pragma once

#include "common/boundary.h"

#include <atomic>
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
class TaskRunner {
public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner() { stop_all(); }

    void spawn(std::function<void(std::stop_token)> work)
    {
        std::vector<Task> finished;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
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
    }

    // Threads held: running tasks and finished ones not yet let go of.
    std::size_t held()
    {
        std::lock_guard lock(m_mutex);
        return m_threads.size();
    }

    // Asks every task to stop and waits for all of them.
    void stop_all()
    {
        std::vector<Task> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
        }
        for (auto& task : threads)
            task.thread.request_stop();
        join_all(threads);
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
};

} // namespace tovek::platform
