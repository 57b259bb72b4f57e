#pragma once

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovek::session {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A stop request ends the request at once with an error, so quitting
    // never waits for it to time out.
    std::stop_token stop = {};
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Why a request gave no usable answer. Callers that must tell a server that
// never answered from one that answered badly branch on this, never on the
// text.
enum class HttpFault {
    // Nothing came back: no connection, TLS, a time-out before the status
    // line, a stop request.
    NoAnswer,
    // The server sent its status line, but the answer could not be read
    // whole: a body cut short, one past the cap, headers past theirs.
    UnreadableAnswer,
};

struct HttpError {
    HttpFault fault = HttpFault::NoAnswer;
    std::string text; // a diagnostic in English; never shown to a user
    long status = 0;  // the status the server sent (UnreadableAnswer only)

    static HttpError no_answer(std::string text) { return HttpError{HttpFault::NoAnswer, std::move(text), 0}; }
};

using HttpResult = Result<HttpResponse, HttpError>;

// A blocking HTTP client. An error means no usable answer arrived; its fault
// says whether any answer came at all. Any status, 3xx included, with a body
// read whole is an answer. Safe to use from several threads at once.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResult send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
    std::string user_agent;
    // For each whole request: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout{20'000};
    bool follow_redirects = false;
    // An answer whose body grows past this counts as unreadable, so a hostile
    // or broken server cannot make the shell hold an unbounded body.
    std::size_t max_body_bytes = 8 * 1024 * 1024;
};

// The client for the cloud: user agent "tovek-shell/<shell_version> (macos)",
// 20 s for each whole request, redirects never followed, the system's proxy
// settings (the usual *_proxy environment variables).
HttpClientOptions cloud_client_options(std::string_view shell_version);

// Sets up libcurl and the TLS layer under it once for the whole process;
// safe to call from any thread, any number of times. make_http_client calls
// it, and start-up calls it before any thread exists.
void init_http_library();

// A libcurl client with the given options.
std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options);

} // namespace tovek::session
