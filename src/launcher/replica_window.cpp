#include "launcher/replica_window.h"

#include "common/boundary.h"
#include "common/url.h"
#include "launcher/main_window.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tovek::launcher {
namespace {

// The live checks of one replica window: the navigations waiting for the
// check that runs, if one does.
struct LiveChecks {
    std::mutex mutex;
    std::vector<platform::NavigationAnswer> waiting;
    bool running = false;
};

// Answers every navigation that waits for the check, which has ended (or
// never started) with `alive`; the next navigation starts a check anew.
void answer_waiting(LiveChecks& checks, bool alive)
{
    std::vector<platform::NavigationAnswer> answers;
    {
        std::lock_guard lock(checks.mutex);
        answers.swap(checks.waiting);
        checks.running = false;
    }
    for (auto& answer : answers)
        answer(alive);
}

// Runs the live check off the event loop and answers every navigation that
// waits for it. A check that cannot start (the shell is stopping, or no
// thread can be had) refuses the waiting navigations at once, so none of
// them, nor any later one, waits for a check that never runs.
void start_live_check(platform::App& app, std::shared_ptr<LiveChecks> checks, const LiveCheck& check,
    std::chrono::milliseconds probe_deadline)
{
    bool started = guard_boundary_or("replica live check start", false, [&] {
        return app.tasks().spawn([checks, check, probe_deadline](std::stop_token stop) {
            bool alive = guard_boundary_or("replica live check", false, [&] {
                return check(std::chrono::steady_clock::now() + probe_deadline, stop);
            });
            answer_waiting(*checks, alive);
        });
    });
    if (!started)
        answer_waiting(*checks, false);
}

} // namespace

std::function<void(const std::string& url, platform::NavigationAnswer answer)> offline_navigation_policy(platform::App& app,
    std::string replica_origin, LiveCheck check, std::chrono::milliseconds probe_deadline)
{
    auto checks = std::make_shared<LiveChecks>();
    return [&app, replica_origin = std::move(replica_origin), check = std::move(check), checks, probe_deadline](
               const std::string& url, platform::NavigationAnswer answer) {
        if (url::origin_of(url) == replica_origin) {
            bool start = false;
            {
                std::lock_guard lock(checks->mutex);
                checks->waiting.push_back(std::move(answer));
                start = !std::exchange(checks->running, true);
            }
            if (start)
                start_live_check(app, checks, check, probe_deadline);
            return;
        }
        if (classify_navigation(url, app.config().cloud_origin) == NavigationVerdict::External)
            open_in_system_browser(app, url);
        answer(false);
    };
}

void offline_new_window_policy(platform::App& app, const std::string& url)
{
    if (classify_navigation(url, app.config().cloud_origin) == NavigationVerdict::External)
        open_in_system_browser(app, url);
}

} // namespace tovek::launcher
