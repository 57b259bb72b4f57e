#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tovek {

// A value that threads share, reachable only while its lock is held: with()
// hands the value to a function under the lock, so no code can read or write
// it without taking the lock first. A change through with() wakes every
// thread waiting in wait_for(). The function runs under a plain mutex: it
// must be short and must never wait for the event loop or take another
// Guarded's lock.
template<typename T>
class Guarded {
public:
    template<typename... Args>
    explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `use` on the value under the lock and gives back what it returns;
    // then wakes the waiters, since `use` may have changed the value.
    template<typename F>
    decltype(auto) with(F&& use)
    {
        struct Notify {
            std::condition_variable_any& changed;
            ~Notify() { changed.notify_all(); }
        } notify{m_changed};
        std::lock_guard lock(m_mutex);
        return std::forward<F>(use)(m_value);
    }

    template<typename F>
    decltype(auto) with(F&& use) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(use)(std::as_const(m_value));
    }

    // A copy of the value, taken under the lock.
    T copy() const
    {
        return with([](const T& value) { return value; });
    }

    // Replaces the value and wakes the waiters.
    void set(T value)
    {
        with([&](T& held) { held = std::move(value); });
    }

    // Waits until `ready` holds for the value (checked under the lock), a stop
    // is requested or `timeout` passes; whether `ready` held. Wakes on every
    // change made through with() or set().
    template<typename Rep, typename Period, typename Predicate>
    bool wait_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout, Predicate ready)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, stop, timeout, [&] { return ready(std::as_const(m_value)); });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    T m_value;
};

} // namespace tovek
