#pragma once

#include "harness.h"

#include "common/boundary.h"
#include "session/session.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The parts of the desktop benchmark (see desktop_bench.cpp). Each prints its
// figures and the ratio to its floor; none fails on speed.
namespace tovek::bench {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values);
double elapsed_ms(Clock::time_point since);
// The benchmark's program `name` beside the running one (`self`): the shell
// as the benchmark starts it (tovek_bench_shell) and the bare window.
std::string sibling_program(const std::string& self, const char* name);

// A script-message handler (with reply) that WebKit calls through the
// boundary guard; a body that throws leaves the reply to WebKit.
template<auto Body>
gboolean guarded_handler(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) noexcept
{
    return guard_boundary_or("bench page handler", gboolean(FALSE), [&] { return Body(manager, message, reply, data); });
}

// A device token for a new device on the stand-in at `origin`; empty on failure.
std::string issue_device_token(const std::string& origin);
// The stand-in's answer to exchanging `device_token` (accessToken, expiresAt,
// deviceToken, user), or null.
nlohmann::json exchange_device_token(const std::string& origin, const std::string& device_token);

// The shell's page-call road (permission set for `origin`, dispatcher, the
// state its commands use) on the bare backend; `session` holds the session.
platform::ToolkitCallbacks shell_callbacks(const std::string& origin, std::shared_ptr<session::SessionState> session);

// A page that loads nothing but itself.
extern const char* const k_page;

// Small calls (back to back and in flight) and the 10 MB save_file against
// bare handlers doing the same work in the same page, signed in on the stand-in.
void page_calls(desktop::CloudStandIn& cloud);

// Peak memory of a 50 MB open_pdf in the shell against a minimal WebKitGTK
// program whose page hands the same payload to native code that decodes and
// writes it; each side in fresh processes started from `self`.
void peak_memory(const std::string& self, desktop::PageServer& server);

// The offline start of a company of 100,000 documents against the signed-out
// start (on the page server's login page), each in fresh processes started
// from `self`, in bundles of their own.
void offline_start(const std::string& self, desktop::PageServer& server);
// The child that leaves that company: signs in on the stand-in at `origin`
// with the shell of `bundle_id`, takes the company offline, then adds
// `documents` documents to its database. Says "left offline" at the end.
int run_leave_offline(const std::string& origin, const std::string& bundle_id, int documents);

// The child processes of peak_memory: each prints one line of figures.
int run_pdf_floor(const std::string& url);
int run_pdf_shell(const std::string& origin);

} // namespace tovek::bench
