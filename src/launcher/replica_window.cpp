#include "launcher/replica_window.h"

#include "common/boundary.h"
#include "common/url.h"
#include "launcher/main_window.h"
#include "replica/loopback.h"
#include "replica/sidecar.h"

#include <system_error>
#include <thread>

namespace tovek::launcher {

bool probe_replica_blocking(std::shared_ptr<replica::Sidecar> sidecar, std::chrono::milliseconds probe_deadline)
{
    return guard_boundary_or("replica live check", false, [&] { return replica::probe_replica(*sidecar, probe_deadline); });
}

std::function<bool(const std::string& url)> offline_navigation_policy(platform::App& app, std::shared_ptr<replica::Sidecar> sidecar,
    std::chrono::milliseconds probe_deadline)
{
    std::string replica_origin = "http://127.0.0.1:" + std::to_string(sidecar->port);
    return [&app, replica_origin = std::move(replica_origin), sidecar = std::move(sidecar), probe_deadline](const std::string& url) {
        if (url::origin_of(url) == replica_origin) {
            // The web view waits for our answer, so the check runs on a thread
            // of its own that this one joins; a thread that cannot start, or
            // ends without an answer, refuses the page.
            bool allowed = false;
            try {
                std::thread check([&allowed, held = sidecar, probe_deadline]() mutable {
                    allowed = probe_replica_blocking(std::move(held), probe_deadline);
                });
                check.join();
            } catch (const std::system_error&) {
                return false;
            }
            return allowed;
        }
        if (classify_navigation(url, app.config().cloud_origin) == NavigationVerdict::External)
            open_in_system_browser(app, url);
        return false;
    };
}

void offline_new_window_policy(platform::App& app, const std::string& url)
{
    if (classify_navigation(url, app.config().cloud_origin) == NavigationVerdict::External)
        open_in_system_browser(app, url);
}

} // namespace tovek::launcher
