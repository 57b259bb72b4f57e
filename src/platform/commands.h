#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tovek::platform {

class Window;

// Settles one page call's promise, exactly once: later calls are ignored.
// May be used from any thread; the platform delivers the answer to the page.
class Responder {
public:
    // `resolve_json` receives JSON text; `reject` receives the rejection text.
    Responder(std::function<void(std::string json)> resolve_json, std::function<void(std::string text)> reject);

    void resolve(std::string json_text);
    void reject(std::string text);
    bool settled() const { return m_state->settled.load(); }

private:
    struct State {
        std::atomic<bool> settled{false};
        std::function<void(std::string)> resolve;
        std::function<void(std::string)> reject;
    };
    std::shared_ptr<State> m_state;
};

// One page call as the platform hands it to the shell, after the permission
// check. Owned by whoever handles it; moved whole into a command task.
struct Invocation {
    std::shared_ptr<Window> window; // the calling window; null when it is gone
    std::string name;               // the command name
    nlohmann::json payload;         // an object whose keys name the arguments
    std::string page_url;           // the calling page's address
    Responder responder;
};

} // namespace tovek::platform
