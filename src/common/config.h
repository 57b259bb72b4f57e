#pragma once

#include <string>

namespace tovek {

// The shell's fixed configuration. The program builds it once from the
// build-time values and hands it to the application, whose handle carries it
// to the shell's code; tests hand the fake application one that points at a
// stand-in cloud on another port.
struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string bundle_id;
    std::string cloud_origin;    // "scheme://host[:port]", no trailing slash
    std::string download_origin; // origin of the update endpoint
    std::string updater_pubkey;
    std::string updater_standby_pubkey;
    std::string device_token_prefix;
    // The folder below the install prefix that holds the shell and its
    // sidecar ("lib/tovek-shell"); an update replaces it whole.
    std::string install_appdir;
};

// The values this build was made with.
ShellConfig build_time_config();

} // namespace tovek
