#include "updater/updater.h"

#include "common/config.h"

#include <algorithm>
#include <cctype>

namespace tovek::updater {
namespace {

constexpr const char* not_available = "Táto funkcia ešte nie je dostupná.";

std::string trimmed(std::string text)
{
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

} // namespace

std::optional<std::string> active_updater_key()
{
    for (auto key : {config().updater_pubkey, config().updater_standby_pubkey}) {
        key = trimmed(key);
        if (!key.empty())
            return key;
    }
    return std::nullopt;
}

void run_updater(platform::App&, std::stop_token) { }
void install_on_quit(platform::App& app) { app.request_exit(0); }

Result<std::string> update_status(platform::App&) { return make_error(not_available); }
Result<std::string> update_check(platform::App&) { return make_error(not_available); }
Result<std::string> update_install(platform::App&) { return make_error(not_available); }
Result<std::string> update_set_prefs(platform::App&, std::optional<bool>, std::optional<bool>) { return make_error(not_available); }

} // namespace tovek::updater
