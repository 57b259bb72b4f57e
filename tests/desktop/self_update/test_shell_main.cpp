// The shell that the self-update runs install: the program's own entry, with
// the cloud and the update endpoint at the origin that the test names in
// TOVEK_TEST_CLOUD_ORIGIN (its stand-in listens on a free port), and the
// install interrupted where install_signals.h says. The variables reach the
// restarted process too, which keeps the environment.
#include "install_signals.h"

#include "common/config.h"
#include "main/startup.h"
#include "platform/gtk/gtk_app.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    auto config = tovek::build_time_config();
    if (const char* origin = std::getenv("TOVEK_TEST_CLOUD_ORIGIN")) {
        config.cloud_origin = origin;
        config.download_origin = origin;
    }
    return tovek::shell::app_main(argc, argv, tovek::gtk::run_app_with_restart, std::move(config),
        tovek::desktop::install_signal_hook_from_environment());
}
