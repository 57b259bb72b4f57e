#include "session/http_client.h"

#include "common/config.h"

// Seam until the libcurl client lands.
namespace tovek::session {

HttpClientOptions cloud_client_options()
{
    return {"tovek-shell/" + config().version + " (macos)", std::chrono::milliseconds(20'000), false};
}

namespace {

class UnbuiltClient final : public HttpClient {
public:
    Result<HttpResponse> send(const HttpRequest&) override { return make_error("HTTP client not available"); }
};

} // namespace

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions) { return std::make_shared<UnbuiltClient>(); }

} // namespace tovek::session
