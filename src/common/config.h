#pragma once

#include <string>

namespace tovek {

// The shell's fixed configuration. Production code reads the build-time
// values; tests may point the shell at a stand-in cloud on another port.
struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string bundle_id;
    std::string cloud_origin;    // "scheme://host[:port]", no trailing slash
    std::string download_origin; // origin of the update endpoint
    std::string updater_pubkey;
    std::string updater_standby_pubkey;
    std::string device_token_prefix;
};

const ShellConfig& config();

// Replaces the configuration while it lives (tests only; not thread-safe
// against readers, so install it before the code under test runs).
class ScopedConfigOverride {
public:
    explicit ScopedConfigOverride(ShellConfig replacement);
    ~ScopedConfigOverride();
    ScopedConfigOverride(const ScopedConfigOverride&) = delete;
    ScopedConfigOverride& operator=(const ScopedConfigOverride&) = delete;

private:
    ShellConfig m_previous;
};

} // namespace tovek
