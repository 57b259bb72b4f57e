/*
 * Copies this build's configured values into a ShellConfig.
 */
#include "common/config.h"

#include "common/build_config.h"

namespace tovek {

ShellConfig build_time_config()
{
    // Aggregate initialisation is positional, so these values must follow the order in which
    // ShellConfig declares its members.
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

} // namespace tovek
