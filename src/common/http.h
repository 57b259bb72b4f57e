#pragma once

#include "common/result.h"

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// The words of a blocking HTTP exchange: what the device session's client for
// the cloud does (session/http_client.h makes it) and what the modules that
// send through it read.
namespace tovek {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A stop request ends the request with an error within half a second,
    // so quitting never waits for it to time out; an answer that arrives
    // whole within that half second is given as the answer, since the other
    // side may already have acted on the request. A request not yet sent
    // when the stop comes is not sent.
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

} // namespace tovek
