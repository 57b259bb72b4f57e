// The shell's windows on a laptop's 1366 x 768 screen (the CTest entries of
// this suite run on one): no window starts larger than the screen.
#include "harness.h"

#include "launcher/main_window.h"
#include "main/window_wiring.h"
#include "platform/gtk/main_thread.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::desktop {
namespace {

struct Sizes {
    int area_width = 0, area_height = 0;
    int window_width = 0, window_height = 0;
};

// The primary monitor's work area and the window's size, as GTK has them.
std::optional<Sizes> sizes_of(gtk::GtkShellWindow& window)
{
    auto read = gtk::MainThread::call_for<Sizes>([&]() -> Result<Sizes> {
        Sizes sizes;
        auto* display = gdk_display_get_default();
        auto* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        sizes.area_width = area.width;
        sizes.area_height = area.height;
        gtk_window_get_size(window.gtk_window(), &sizes.window_width, &sizes.window_height);
        return sizes;
    });
    if (!read.ok())
        return std::nullopt;
    return *read;
}

TEST(SmallScreen, TheMainWindowFitsTheWorkArea)
{
    PageServer server;
    server.page("/", "<!doctype html><title>cloud</title><p>cloud</p>");
    platform::ToolkitCallbacks callbacks;
    callbacks.initialise = [](platform::App& app) { shell::register_window_wiring(app); };
    Backend backend(std::move(callbacks), testing::config_with_cloud(server.origin()));
    ASSERT_TRUE(launcher::open_main_window(backend.app(), server.origin() + "/", std::nullopt).ok());
    auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(backend.app().windows().find("main"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_loaded(*window));

    auto sizes = sizes_of(*window);
    ASSERT_TRUE(sizes);
    ASSERT_EQ(sizes->area_width, 1366) << "the suite's screen";
    ASSERT_EQ(sizes->area_height, 768) << "the suite's screen";
    // Asked for 1440 x 900: as large as the work area allows.
    EXPECT_EQ(sizes->window_width, 1366);
    EXPECT_EQ(sizes->window_height, 768);
    EXPECT_TRUE(wait_value(*window, "return [innerWidth, innerHeight];", "[1366,768]"));
}

} // namespace
} // namespace tovek::desktop
