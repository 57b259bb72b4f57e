/*
 * Runs app_main with GTK's restarting runner and the build-time configuration.
 */
#include "common/config.h"
#include "main/startup.h"
#include "platform/gtk/gtk_app.h"

int main(int argc, char** argv) { return tovek::shell::app_main(argc, argv, tovek::gtk::run_app_with_restart, tovek::build_time_config()); }
