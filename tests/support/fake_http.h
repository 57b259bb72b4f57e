#pragma once

#include "session/http_client.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tovek::testing {

// An HTTP client that answers from a queue and records every request. With an
// empty queue it answers as an unreachable host.
class FakeHttpClient final : public session::HttpClient {
public:
    session::HttpResult send(const session::HttpRequest& request) override;

    void queue(long status, std::string body);
    // No answer at all (a connection that failed, a time-out).
    void queue_failure(std::string text);
    // An answer with `status` whose body could not be read whole.
    void queue_unreadable(long status);
    std::vector<session::HttpRequest> requests() const;
    // Runs inside every send, before it answers (e.g. to look at locks the
    // caller holds while its request is on the way).
    void on_send(std::function<void()> hook);

private:
    mutable std::mutex m_mutex;
    std::deque<session::HttpResult> m_answers;
    std::vector<session::HttpRequest> m_requests;
    std::function<void()> m_hook;
};

} // namespace tovek::testing
