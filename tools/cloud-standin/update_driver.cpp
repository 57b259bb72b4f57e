// The update driver: switched on through POST /__admin/update-driver, every
// page of the stand-in carries a script that works the shell's update
// commands as a user would: it asks for a check, installs a ready update when
// told to, and reports each status it reads back here, so that a test
// outside the shell can follow the update through a restart.
#include "standin.h"

namespace standin {
namespace {

constexpr std::size_t max_reports = 200;

struct Driver {
    std::mutex mutex;
    bool enabled = false;
    bool install = false;
    std::vector<Json> reports; // the latest ones, oldest first
};

Driver& driver()
{
    static Driver instance;
    return instance;
}

constexpr const char* driver_script = R"JS(
(function () {
  var installing = false, checking = false;
  function report(body) {
    fetch('/__test/update-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                    body: JSON.stringify(body)}).catch(function () {});
  }
  function tick() {
    tovekInvoke('update_status', {}).then(function (s) {
      report({status: s});
      if (s.phase === 'ready' && INSTALL && !installing) {
        installing = true;
        return tovekInvoke('update_install', {}).then(function (a) { report({installed: a}); },
          function (e) { installing = false; report({installError: errorText(e)}); });
      }
      if (!checking && ['idle', 'upToDate', 'available', 'error'].indexOf(s.phase) >= 0) {
        checking = true;
        return tovekInvoke('update_check', {}).then(function () {},
          function (e) { checking = false; report({checkError: errorText(e)}); });
      }
    }).catch(function (e) { report({statusError: errorText(e)}); })
      .then(function () { setTimeout(tick, 300); });
  }
  tick();
})();
)JS";

void set_driver(const httplib::Request& req, httplib::Response& res)
{
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        res.status = 400;
        res.set_content(R"({"error":"not a JSON object"})", "application/json");
        return;
    }
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    d.enabled = body.value("enabled", false);
    d.install = body.value("install", false);
    d.reports.clear();
    res.set_content("{}", "application/json");
}

void take_report(const httplib::Request& req, httplib::Response& res)
{
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        res.status = 400;
        return;
    }
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    d.reports.push_back(std::move(body));
    if (d.reports.size() > max_reports)
        d.reports.erase(d.reports.begin());
    res.set_content("{}", "application/json");
}

void driver_state(const httplib::Request&, httplib::Response& res)
{
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    Json state = {{"enabled", d.enabled}, {"install", d.install}, {"reports", d.reports}};
    res.set_content(state.dump(), "application/json");
}

} // namespace

std::string update_driver_script()
{
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    if (!d.enabled)
        return "";
    std::string script = driver_script;
    auto at = script.find("INSTALL");
    script.replace(at, 7, d.install ? "true" : "false");
    return script;
}

std::vector<Route> update_driver_routes()
{
    return {
        {"POST", "/__admin/update-driver", set_driver},
        {"GET", "/__admin/update-driver", driver_state},
        {"POST", "/__test/update-report", take_report},
    };
}

} // namespace standin
