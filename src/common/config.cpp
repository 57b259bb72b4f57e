#include "common/config.h"

#include "common/build_config.h"

namespace tovek {
namespace {

ShellConfig& mutable_config()
{
    static ShellConfig instance = build_time_config();
    return instance;
}

} // namespace

ShellConfig build_time_config()
{
    return ShellConfig{
        TOVEK_PRODUCT_NAME,
        TOVEK_VERSION,
        TOVEK_BUNDLE_ID,
        TOVEK_CLOUD_ORIGIN,
        TOVEK_DOWNLOAD_ORIGIN,
        TOVEK_UPDATER_PUBKEY,
        TOVEK_UPDATER_STANDBY_PUBKEY,
        TOVEK_DEVICE_TOKEN_PREFIX,
        TOVEK_INSTALL_APPDIR,
    };
}

const ShellConfig& config() { return mutable_config(); }

ScopedConfigOverride::ScopedConfigOverride(ShellConfig replacement)
    : m_previous(mutable_config())
{
    mutable_config() = std::move(replacement);
}

ScopedConfigOverride::~ScopedConfigOverride() { mutable_config() = std::move(m_previous); }

} // namespace tovek
