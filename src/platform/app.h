#pragma once

#include "common/config.h"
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
#include <optional>
#include <stop_token>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tovek::platform {

// The application handle every part of the shell receives: managed state
// objects, the platform's services and the event loop. It lives until the
// process ends (in tests, until the fixture ends, after its tasks stopped).
// Threads: every member may be used from any thread; each service's header
// says which of its calls wait and where its callbacks run.
class App {
public:
    virtual ~App() = default;

    // The shell's configuration, fixed before any of the shell's code runs
    // (so any thread may read it without a lock).
    const ShellConfig& config() const { return m_config; }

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

    // The registered state, default-made and registered on first use; for
    // state every application has and nobody configures (a counter, a queue).
    // The object lives as long as the application.
    template<typename T>
    T& ensure_state()
    {
        std::lock_guard lock(m_state_mutex);
        auto& slot = m_states[std::type_index(typeid(T))];
        if (!slot)
            slot = std::make_shared<T>();
        return *std::static_pointer_cast<T>(slot);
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

    // Runs `work` on the event-loop thread, later (also when called there);
    // never waits for it. Work that comes after the loop has ended is
    // dropped unrun.
    virtual void run_on_main(std::function<void()> work) = 0;
    // Asks the event loop to end with `code`; returns at once. With
    // restart_exit_code the application is marked to start again once the
    // loop has ended: the new process runs the executable now at the path the
    // running one was started from (the new version after an update) with the
    // same arguments.
    virtual void request_exit(int code) = 0;

    // Stopped once a quit has been asked for from outside the shell (a
    // termination signal), by the thread that received it, before the event
    // loop hears of it. Work that keeps the event-loop thread busy before the
    // loop can serve that request (setup's offline start and first session
    // refresh) watches it and gives up, so the quit is obeyed at once.
    std::stop_token outside_quit() const { return m_outside_quit.get_token(); }

protected:
    // The backend's part: marks the quit from outside (any thread).
    void mark_outside_quit() { m_outside_quit.request_stop(); }

    explicit App(ShellConfig config)
        : m_config(std::move(config))
    {
    }
    // Replaces the configuration; only before the shell's code runs, as
    // readers keep references to it.
    void set_config(ShellConfig config) { m_config = std::move(config); }

private:
    ShellConfig m_config;
    std::stop_source m_outside_quit;
    std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

// The exit code of a restart: the largest signed 32-bit number. An exit
// request with it is never held back and starts the application again.
inline constexpr int restart_exit_code = 2'147'483'647;

// An exit request as the event loop delivers it to the run-event callback.
// Requests from the shell's own code carry a code; those from outside do not.
struct ExitRequest {
    std::optional<int> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};

} // namespace tovek::platform
