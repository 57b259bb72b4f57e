/*
 * Answers HTTP requests from a first-in-first-out queue that the test fills, and records every
 * request sent. All state sits under one mutex. send copies the hook out and runs it unlocked, so
 * the hook may call the fake itself; send then records the request and pops the oldest answer.
 */
#include "support/fake_http.h"

namespace tovek::testing {

session::HttpResult FakeHttpClient::send(const session::HttpRequest& request)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    if (hook)
        hook();
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    // An empty queue answers as a connection that failed, with the same no_answer kind that
    // queue_failure adds.
    if (m_answers.empty())
        return session::HttpError::no_answer("Could not connect to server");
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

void FakeHttpClient::queue(long status, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_answers.emplace_back(session::HttpResponse{status, {}, std::move(body)});
}

void FakeHttpClient::queue_failure(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_answers.emplace_back(session::HttpError::no_answer(std::move(text)));
}

void FakeHttpClient::queue_unreadable(long status)
{
    std::lock_guard lock(m_mutex);
    m_answers.emplace_back(session::HttpError{session::HttpFault::UnreadableAnswer, "transfer closed with outstanding read data remaining", status});
}

void FakeHttpClient::on_send(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<session::HttpRequest> FakeHttpClient::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace tovek::testing
