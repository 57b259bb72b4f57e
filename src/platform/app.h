#pragma once

#include "common/result.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/tasks.h"
#include "platform/window.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tovek::platform {

// The application handle every part of the shell receives: managed state
// objects, the platform's services and the event loop. It lives until the
// process ends (in tests, until the fixture ends, after its tasks stopped).
class App {
public:
    virtual ~App() = default;

    // Registers a state object once; registering a type twice is a programming error.
    template<typename T>
    void manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_state_mutex);
        bool inserted = m_states.emplace(std::type_index(typeid(T)), std::move(state)).second;
        verify(inserted);
    }

    // The registered state, or null.
    template<typename T>
    std::shared_ptr<T> try_state()
    {
        std::lock_guard lock(m_state_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // The registered state; its absence is a programming error.
    template<typename T>
    T& state()
    {
        auto found = try_state<T>();
        verify(found != nullptr);
        return *found;
    }

    virtual Windows& windows() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual Keychain& keychain() = 0;
    virtual const Paths& paths() = 0;
    virtual Clock& clock() = 0;
    virtual TaskRunner& tasks() = 0;

    // The process's command-line arguments, the program path first.
    virtual std::vector<std::string> args() = 0;

    // Runs `work` on the event-loop thread, later.
    virtual void run_on_main(std::function<void()> work) = 0;
    // Asks the event loop to end with `code`.
    virtual void request_exit(int code) = 0;

private:
    std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

// An exit request as the event loop delivers it to the run-event callback.
// Requests from the shell's own code carry a code; those from outside do not.
struct ExitRequest {
    std::optional<int> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};

} // namespace tovek::platform
