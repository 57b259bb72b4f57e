#pragma once

#include "common/boundary.h"

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tovek {

// A one-shot channel between a worker thread and the one waiter of its result.
// The waiter learns whether the sender ended without sending (the promise was
// destroyed), which callers turn into their own "thread stopped" text.
template<typename T>
class OneShotSender {
public:
    explicit OneShotSender(std::promise<T> promise) : m_promise(std::move(promise)) {}
    void send(T value) { m_promise.set_value(std::move(value)); }

private:
    std::promise<T> m_promise;
};

template<typename T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::future<T> future) : m_future(std::move(future)) {}

    // Blocks until the value arrives; none when the sender was dropped unsent.
    std::optional<T> receive()
    {
        try {
            return m_future.get();
        } catch (const std::future_error&) {
            return std::nullopt;
        }
    }

private:
    std::future<T> m_future;
};

template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    std::promise<T> promise;
    auto future = promise.get_future();
    return {OneShotSender<T>(std::move(promise)), OneShotReceiver<T>(std::move(future))};
}

// Runs `work(sender)` on a new thread of its own and waits for its one answer:
// none when the thread ended without sending, or when no thread could be
// started at all (the sending end is then dropped unsent, which looks the
// same to the waiter). The thread has ended when this returns.
template<typename T, typename Work>
std::optional<T> run_on_own_thread(Work work)
{
    auto [sender, receiver] = make_oneshot<T>();
    std::jthread thread;
    try {
        thread = std::jthread([work = std::move(work), sender = std::move(sender)]() mutable {
            // A throw drops the sender unsent, which the waiter sees as no answer.
            guard_boundary("a worker thread", [&] { work(std::move(sender)); });
        });
    } catch (const std::system_error&) {
    }
    return receiver.receive();
}

} // namespace tovek
