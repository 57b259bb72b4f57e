#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tovek {

// A lock of the shell's own that a worker may hold across I/O: the session's
// refresh lock and the replica operation lock. Each thread counts the shell
// locks it holds, so code about to wait for the event loop can check the
// rule that no thread waits for the loop while it holds one (the loop may
// need that lock to get there). Lock and unlock on the same thread.
class ShellMutex {
public:
    ShellMutex() = default;
    ShellMutex(const ShellMutex&) = delete;
    ShellMutex& operator=(const ShellMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(m_mutex);
        m_released.wait(guard, [this] { return !m_locked; });
        take();
    }

    bool try_lock()
    {
        std::lock_guard guard(m_mutex);
        if (m_locked)
            return false;
        take();
        return true;
    }

    // Waits for the lock until `give_up` is requested; false when it was
    // requested first. A waiter that gives up never holds the lock.
    bool lock_until(std::stop_token give_up)
    {
        std::unique_lock guard(m_mutex);
        if (!m_released.wait(guard, give_up, [this] { return !m_locked; }))
            return false;
        take();
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_locked = false;
            --held_here();
        }
        // Every waiter looks again: some of them may be giving up meanwhile.
        m_released.notify_all();
    }

    // How many shell locks the calling thread holds now.
    static int held_by_this_thread() { return held_here(); }

private:
    // Called with m_mutex held and the lock free.
    void take()
    {
        m_locked = true;
        ++held_here();
    }

    static int& held_here()
    {
        thread_local int count = 0;
        return count;
    }

    std::mutex m_mutex;
    std::condition_variable_any m_released;
    bool m_locked = false;
};

} // namespace tovek
