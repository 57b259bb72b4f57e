#include "session/http_client.h"

#include "net/curl_handles.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace tovek::session {

HttpClientOptions cloud_client_options(std::string_view shell_version)
{
    HttpClientOptions options;
    // The cloud knows the desktop shell by this platform word; the Linux
    // shell keeps it so that the cloud treats it as the shell it expects.
    options.user_agent = "tovek-shell/" + std::string(shell_version) + " (macos)";
    options.timeout = std::chrono::milliseconds(20'000);
    options.follow_redirects = false;
    return options;
}

namespace {

// Headers beyond this much are a broken or hostile server, not an answer.
constexpr std::size_t max_header_bytes = 1024 * 1024;

// How long a stopped transfer may still take to bring its answer in.
constexpr std::chrono::milliseconds stop_grace{500};
// The longest single wait for the transfer; libcurl's own timers shorten it.
constexpr std::chrono::milliseconds idle_wait{1000};

using net::append_header;
using net::EasyHandle;
using net::HeaderList;

// What the callbacks collect while one request runs.
struct Transfer {
    std::size_t max_body_bytes = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (bytes > transfer.max_body_bytes - transfer.body.size()) {
        transfer.body_too_large = true;
        return 0; // aborts the transfer with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    transfer.header_bytes += bytes;
    if (transfer.header_bytes > max_header_bytes) {
        transfer.headers_too_large = true;
        return 0;
    }
    auto line = net::read_header_line(std::string_view(data, bytes));
    // Only the final answer's headers count, not those of an interim 1xx one.
    if (line.kind == net::HeaderLine::Kind::StatusLine)
        transfer.headers.clear();
    else if (line.kind == net::HeaderLine::Kind::Field)
        transfer.headers.emplace_back(std::string(line.name), std::string(line.value));
    return bytes;
}

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(HttpClientOptions options)
        : m_options(std::move(options))
    {
        init_http_library();
    }

    // One easy handle per request, so requests on several threads never share
    // libcurl state.
    HttpResult send(const HttpRequest& request) override
    {
        EasyHandle handle(curl_easy_init());
        if (!handle)
            return HttpError::no_answer("could not create an HTTP request");
        CURL* curl = handle.get();

        Transfer transfer;
        transfer.max_body_bytes = m_options.max_body_bytes;
        // A request not yet sent has no answer to lose.
        if (request.stop.stop_requested())
            return HttpError::no_answer("request stopped");

        HeaderList headers;
        for (const auto& [name, value] : request.headers)
            append_header(headers, name + ": " + value);
        // Without this libcurl waits for a "100 Continue" before larger bodies.
        append_header(headers, "Expect:");

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, m_options.user_agent.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_options.follow_redirects ? 1L : 0L);
        if (m_options.follow_redirects)
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and
        // no_proxy from the environment when no proxy is set here.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

        if (request.method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            }
        }

        auto performed = perform(curl, request.stop);
        if (!performed)
            return std::move(performed).take_error();
        CURLcode code = *performed;
        // Non-zero once a status line arrived, whatever happened after it.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        auto unreadable = [status](std::string text) { return HttpError{HttpFault::UnreadableAnswer, std::move(text), status}; };
        if (transfer.body_too_large)
            return unreadable(fmt::format("answer body larger than {} bytes", m_options.max_body_bytes));
        if (transfer.headers_too_large)
            return unreadable("answer headers too large");
        if (code != CURLE_OK && status != 0)
            return unreadable(curl_easy_strerror(code));
        if (code != CURLE_OK)
            return HttpError::no_answer(curl_easy_strerror(code));

        HttpResponse response;
        response.status = status;
        response.headers = std::move(transfer.headers);
        response.body = std::move(transfer.body);
        return response;
    }

private:
    // Runs the transfer to its end and gives libcurl's result. A stop wakes
    // the wait at once; the transfer then has stop_grace more to finish, so
    // an answer already on its way (the cloud may have acted on the request,
    // e.g. replaced a device token) is taken whole rather than thrown away.
    // Only a transfer still unfinished after that is cut, as "request
    // stopped".
    static Result<CURLcode, HttpError> perform(CURL* curl, const std::stop_token& stop)
    {
        net::MultiHandle multi(curl_multi_init());
        if (!multi)
            return HttpError::no_answer("could not create an HTTP request");
        net::MultiMembership member(multi.get(), curl);
        if (!member.added())
            return HttpError::no_answer("could not create an HTTP request");
        CURLM* waker = multi.get();
        std::stop_callback wake(stop, [waker] { curl_multi_wakeup(waker); });

        std::optional<std::chrono::steady_clock::time_point> cut_at;
        for (;;) {
            int running = 0;
            if (CURLMcode failed = curl_multi_perform(multi.get(), &running); failed != CURLM_OK)
                return HttpError::no_answer(curl_multi_strerror(failed));
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE)
                    return message->data.result;
            }
            if (running == 0)
                return HttpError::no_answer("the transfer ended without a result");

            auto now = std::chrono::steady_clock::now();
            if (stop.stop_requested() && !cut_at)
                cut_at = now + stop_grace;
            if (cut_at && now >= *cut_at)
                return HttpError::no_answer("request stopped");
            auto wait = idle_wait;
            if (cut_at)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*cut_at - now));
            if (CURLMcode failed = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr); failed != CURLM_OK)
                return HttpError::no_answer(curl_multi_strerror(failed));
        }
    }

    const HttpClientOptions m_options;
};

} // namespace

void init_http_library()
{
    net::init_curl();
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options)
{
    return std::make_shared<CurlClient>(std::move(options));
}

} // namespace tovek::session
