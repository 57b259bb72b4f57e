/*
 * Builds the JavaScript texts handed to web views: a start-up script that defines a sealed
 * window.__tovek object on pages of one origin, and a script that brings a newer session into that
 * object. Every value spliced into a script is first written by the JSON writer, so the page reads
 * it as a literal. When writing fails, the helpers fall back to an empty array, an empty string
 * literal or null, never to broken script text. The push script does nothing until the start-up
 * script has defined window.__tovek.
 */
#include "bridge/bridge_scripts.h"

#include "common/url.h"

namespace tovek::bridge {
namespace {

// The cloud's pages and its interface know the desktop shell by this one
// platform word; the Linux shell keeps it so that they treat it as the shell
// they were written for.
constexpr std::string_view platform_word = "macos";

// One command name that the JSON writer throws on empties the whole array, so the page sees no
// commands rather than a partial list.
std::string commands_literal(const std::vector<std::string>& commands)
{
    std::string out = "[";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i > 0)
            out += ',';
        try {
            out += json::Value(commands[i]).dump();
        } catch (const json::Value::exception&) {
            return "[]";
        }
    }
    out += ']';
    return out;
}

// Both a missing session and one that cannot be written give the literal null, so SESSION is a
// valid expression either way.
std::string session_literal(const std::optional<Session>& session)
{
    if (!session)
        return "null";
    std::string out;
    if (!session_to_json(*session, out).ok())
        return "null";
    return out;
}

} // namespace

std::string json_quote(std::string_view text)
{
    try {
        return json::Value(std::string(text)).dump();
    } catch (const json::Value::exception&) {
        return "\"\"";
    }
}

std::string bridge_init_script(std::string_view origin, std::string_view version, std::string_view mode,
    const std::vector<std::string>& commands, const std::optional<Session>& session)
{
    // Each value is a JSON literal, so the page reads it as a plain value
    // whatever the text holds.
    std::string script;
    script += "(function () {\n";
    script += "  var ORIGIN = " + json_quote(origin) + ";\n";
    script += "  var PLATFORM = " + json_quote(platform_word) + ";\n";
    script += "  var VERSION = " + json_quote(version) + ";\n";
    script += "  var COMMANDS = " + commands_literal(commands) + ";\n";
    script += "  var MODE = " + json_quote(mode) + ";\n";
    script += "  var SESSION = " + session_literal(session) + ";\n";
    // An existing window.__tovek is left alone, and pages of other origins get nothing. In online
    // mode, a login page without a session clears the stored token, user and company; with a
    // session, its company is copied into localStorage once per tab, guarded by a sessionStorage
    // flag.
    script += R"js(  if (window.__tovek || location.origin !== ORIGIN) {
    return;
  }
  var shell = {};
  var fixed = {
    platform: PLATFORM,
    shellVersion: VERSION,
    commands: Object.freeze(COMMANDS),
    mode: MODE
  };
  Object.keys(fixed).forEach(function (key) {
    Object.defineProperty(shell, key, { value: fixed[key], enumerable: true });
  });
  Object.defineProperty(shell, "session", { value: SESSION, writable: true, enumerable: true });
  if (fixed.mode === "online") {
    try {
      if (!shell.session && location.pathname === "/login") {
        localStorage.removeItem("tovek.token");
        localStorage.removeItem("tovek.user");
        localStorage.removeItem("tovek.companyId");
      } else if (shell.session && shell.session.companyId && sessionStorage.getItem("tovek.shell.company") === null) {
        localStorage.setItem("tovek.companyId", shell.session.companyId);
        sessionStorage.setItem("tovek.shell.company", "1");
      }
    } catch (e) {}
  }
  Object.seal(shell);
  Object.defineProperty(window, "__tovek", { value: shell, enumerable: true });
})();
)js";
    return script;
}

std::optional<std::string> session_push_script(
    std::string_view page_url, std::string_view cloud_origin, const std::optional<Session>& session)
{
    if (!session || !url::is_cloud_origin(page_url, cloud_origin))
        return std::nullopt;
    std::string json;
    if (!session_to_json(*session, json).ok())
        return std::nullopt;
    // The shell object is sealed but session was defined writable, so this can replace it; an
    // existing session object keeps its other fields and gets only the new token and user.
    return R"js((function (next) {
  var shell = window.__tovek;
  if (!shell) {
    return;
  }
  if (shell.session && typeof shell.session === "object") {
    shell.session.token = next.token;
    shell.session.user = next.user;
  } else {
    shell.session = next;
  }
})()js" + json + ");\n";
}

std::vector<std::string> extra_browser_args() { return {}; }

} // namespace tovek::bridge
