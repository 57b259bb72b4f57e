/*
 * Turns the dialog facility's close callback into a blocking wait. A shared flag is set either by
 * the callback or by the notifier's destructor once every copy of that callback is gone. The
 * caller waits on the flag or on its stop token.
 */
#include "platform/dialog_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tovek::platform {
namespace {

class ClosedFlag {
public:
    void set()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool wait(std::stop_token stop)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait(lock, stop, [&] { return m_closed; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_closed = false;
};

// Sets the flag when the dialog closes, or when the last copy of the close
// callback goes away unrun.
class CloseNotifier {
public:
    explicit CloseNotifier(std::shared_ptr<ClosedFlag> closed) : m_closed(std::move(closed)) {}
    ~CloseNotifier() { m_closed->set(); }
    CloseNotifier(const CloseNotifier&) = delete;
    CloseNotifier& operator=(const CloseNotifier&) = delete;
    void notify() { m_closed->set(); }

private:
    std::shared_ptr<ClosedFlag> m_closed;
};

} // namespace

bool show_message_and_wait(App& app, MessageDialog dialog, std::stop_token stop)
{
    auto closed = std::make_shared<ClosedFlag>();
    {
        // The scope ends this function's own reference to the notifier. Once the dialog code drops
        // its copies, the notifier is destroyed and sets the flag, even if the callback never ran.
        auto notifier = std::make_shared<CloseNotifier>(closed);
        app.run_on_main([&app, dialog = std::move(dialog), notifier]() mutable {
            app.dialogs().show_message(std::move(dialog), [notifier] { notifier->notify(); });
        });
    }
    return closed->wait(stop);
}

} // namespace tovek::platform
