#pragma once

#include "common/http.h"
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

// The words of an exchange (common/http.h).
using tovek::HttpClient;
using tovek::HttpError;
using tovek::HttpFault;
using tovek::HttpRequest;
using tovek::HttpResponse;
using tovek::HttpResult;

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
