#pragma once

#include "common/result.h"
#include "platform/payload_text.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovek::platform {

class Window;

// Settles one page call's promise, exactly once: later calls are ignored.
// May be used from any thread; the platform delivers the answer to the page.
class Responder {
public:
    // One that settles nothing.
    Responder() : Responder(nullptr, nullptr) {}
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

// The arguments of one page call as the page sent them: a JSON text and,
// apart from it, the string arguments that were too large to be written into
// it (key and value, each read whole; a value stays in the buffer it was
// read into).
struct RawPayload {
    std::string json;
    LargeTexts strings;
};

// One page call as a backend receives it, before anything of its arguments
// is read. The backend hands it to the shell's entry for page calls, which
// checks the caller's permission first and only then reads the arguments.
struct PageCall {
    std::shared_ptr<Window> window; // the calling window; null when it is gone
    std::string name;               // the command name, whole (a NUL is kept)
    std::string page_url;           // the calling page's address
    // Reads the arguments, refusing more than `max_bytes` in all. Called at
    // most once, on the event-loop thread, before the shell's entry returns.
    std::function<Result<RawPayload>(std::size_t max_bytes)> read_payload;
    Responder responder;
};

// One page call as the shell's dispatcher takes it, after the permission
// check and with its arguments read. Owned by whoever handles it; moved whole
// into a command task.
struct Invocation {
    std::shared_ptr<Window> window; // the calling window; null when it is gone
    std::string name;               // the command name
    nlohmann::json payload;         // an object whose keys name the arguments
    std::string page_url;           // the calling page's address
    Responder responder;
    // The large string arguments, apart from `payload` so they are never
    // copied; under a key that `payload` also has, they are the argument.
    LargeTexts texts;
};

} // namespace tovek::platform
