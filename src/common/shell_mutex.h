#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tovek {

// Whether the event loop may ever wait for a lock. A lock the loop only
// tries (the replica operation lock: its holders build windows, so they must
// be able to wait for the loop) may be held while waiting for the loop; a
// lock the loop may wait for (the session's refresh lock, which setup's first
// refresh takes on the loop) never is.
enum class LoopUse {
    MayWait,
    OnlyTries,
};

// A lock of the shell's own that a worker may hold across I/O: the session's
// refresh lock and the replica operation lock. Each thread counts the locks
// it holds that the loop may wait for, so code about to wait for the event
// loop can check the rule that no thread waits for the loop while it holds
// one (the loop may need that lock to get there). The event-loop thread
// counts the times it waited for a lock it may only try, so the loop can
// report that half of the rule. Lock and unlock on the same thread.
class ShellMutex {
public:
    explicit ShellMutex(LoopUse use = LoopUse::MayWait) : m_use(use) {}
    ShellMutex(const ShellMutex&) = delete;
    ShellMutex& operator=(const ShellMutex&) = delete;

    void lock()
    {
        if (m_use == LoopUse::OnlyTries && on_event_loop())
            ++loop_waits_here();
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
        if (m_use == LoopUse::OnlyTries && on_event_loop())
            ++loop_waits_here();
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
            if (m_use == LoopUse::MayWait)
                --held_here();
        }
        // Every waiter looks again: some of them may be giving up meanwhile.
        m_released.notify_all();
    }

    // How many locks that the loop may wait for the calling thread holds now.
    static int held_by_this_thread() { return held_here(); }

    // Marks the calling thread as the event loop's (or no longer so).
    static void set_event_loop_thread(bool is_loop) { on_event_loop() = is_loop; }
    // How often the event-loop thread waited for a lock it may only try; read
    // on that thread.
    static int loop_waits_on_the_event_loop() { return loop_waits_here(); }

private:
    // Called with m_mutex held and the lock free.
    void take()
    {
        m_locked = true;
        if (m_use == LoopUse::MayWait)
            ++held_here();
    }

    static int& held_here()
    {
        thread_local int count = 0;
        return count;
    }

    static bool& on_event_loop()
    {
        thread_local bool is_loop = false;
        return is_loop;
    }

    static int& loop_waits_here()
    {
        thread_local int count = 0;
        return count;
    }

    const LoopUse m_use;
    std::mutex m_mutex;
    std::condition_variable_any m_released;
    bool m_locked = false;
};

// Holds a shared ShellMutex while it lives; keeps its own reference to the
// mutex so it may outlive the state it came from (the replica operation
// lock's holders hand theirs across modules).
class HeldShellMutex {
public:
    HeldShellMutex(std::shared_ptr<ShellMutex> lock, std::unique_lock<ShellMutex> held)
        : m_lock(std::move(lock))
        , m_held(std::move(held))
    {
    }
    HeldShellMutex(HeldShellMutex&&) = default;
    // The held lock goes before the reference to its mutex, which may be the
    // last one; a guard assigned to itself keeps its lock.
    HeldShellMutex& operator=(HeldShellMutex&& other) noexcept
    {
        if (this != &other) {
            m_held = std::move(other.m_held);
            m_lock = std::move(other.m_lock);
        }
        return *this;
    }

private:
    std::shared_ptr<ShellMutex> m_lock;
    std::unique_lock<ShellMutex> m_held;
};

} // namespace tovek
