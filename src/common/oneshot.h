#pragma once

#include <future>
#include <memory>
#include <optional>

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

} // namespace tovek
