#pragma once

#include <mutex>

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
        m_mutex.lock();
        ++held_here();
    }

    bool try_lock()
    {
        if (!m_mutex.try_lock())
            return false;
        ++held_here();
        return true;
    }

    void unlock()
    {
        --held_here();
        m_mutex.unlock();
    }

    // How many shell locks the calling thread holds now.
    static int held_by_this_thread() { return held_here(); }

private:
    static int& held_here()
    {
        thread_local int count = 0;
        return count;
    }

    std::mutex m_mutex;
};

} // namespace tovek
