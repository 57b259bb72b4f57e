#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tovek::platform {

// The shell's asynchronous work: each task runs on a thread of its own and is
// asked to stop (through its stop token) when the runner is destroyed, which
// then waits for it. Tasks that loop forever must watch their stop token.
class TaskRunner {
public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner() { stop_all(); }

    void spawn(std::function<void(std::stop_token)> work)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_threads.emplace_back([work = std::move(work)](std::stop_token stop) { work(stop); });
    }

    // Asks every task to stop and waits for all of them.
    void stop_all()
    {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
        }
        for (auto& thread : threads)
            thread.request_stop();
        for (auto& thread : threads) {
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
                thread.join();
            else if (thread.joinable())
                thread.detach();
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::jthread> m_threads;
    bool m_stopping = false;
};

} // namespace tovek::platform
