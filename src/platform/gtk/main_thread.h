#pragma once

#include "common/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tovek::gtk {

// Every GTK and WebKit call happens on the thread that runs the event loop.
// These helpers carry work there from any other thread.
class MainThread {
public:
    // Marks the calling thread as the event-loop thread.
    static void adopt_current();
    // The loop's thread is done with it: from now on no thread is it (a later
    // thread may be given the same id).
    static void release_current();
    static bool is_current();

    // Queues `work` on the event loop; it runs later, even when posted from
    // the event-loop thread itself. Work that can no longer run (the loop has
    // ended) is destroyed unrun.
    static void post(std::function<void()> work);

    // Runs `work` on the event-loop thread and waits for it: at once when
    // called there, else queued and awaited. Fails when the loop has ended
    // before the work could run.
    static Result<void> call(std::function<void()> work);

    template<typename T>
    static Result<T> call_for(std::function<Result<T>()> work)
    {
        std::optional<Result<T>> result;
        auto ran = call([&] { result.emplace(work()); });
        if (!ran.ok())
            return std::move(ran).take_error();
        return std::move(*result);
    }

    // Event-loop thread only. Runs `finish` (which may wait for threads that
    // still ask the event loop for work) on a thread of its own while this
    // thread keeps serving the loop; true when it ended within `patience`.
    // Work that does not end in time is left running, owning everything the
    // two share; anything `finish` refers to must outlive it (the caller ends
    // the process).
    static bool finish_while_serving(std::function<void()> finish, std::chrono::milliseconds patience);

    // After this, queued work is still run while the loop drains, but work
    // posted from now on is refused.
    static void close();
    static bool closed();
};

} // namespace tovek::gtk
