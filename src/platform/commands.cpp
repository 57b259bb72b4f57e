/*
 * Copies of a Responder share one state. Whichever copy settles first, by resolve or reject, runs
 * its callback, and every later call does nothing.
 */
#include "platform/commands.h"

namespace tovek::platform {

Responder::Responder(std::function<void(std::string)> resolve_json, std::function<void(std::string)> reject)
    : m_state(std::make_shared<State>())
{
    m_state->resolve = std::move(resolve_json);
    m_state->reject = std::move(reject);
}

void Responder::resolve(std::string json_text)
{
    // The atomic exchange lets exactly one of several racing threads settle.
    if (!m_state->settled.exchange(true) && m_state->resolve)
        m_state->resolve(std::move(json_text));
}

void Responder::reject(std::string text)
{
    if (!m_state->settled.exchange(true) && m_state->reject)
        m_state->reject(std::move(text));
}

} // namespace tovek::platform
