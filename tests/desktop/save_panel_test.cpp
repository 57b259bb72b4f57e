// Save panels answered early, on the real backend: a person who cancels the
// panel the moment it appears, and an answer that reaches the panel before
// its window has settled. Either way the panel answers once and the program
// lives on.
#include "harness.h"

#include "bridge/file_commands.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/main_thread.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int k_rounds = 50;

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The middle of the shown save panel's Cancel button on the screen, once the
// button is on screen.
std::optional<ScreenPoint> cancel_button_on_screen()
{
    auto found = gtk::MainThread::call_for<std::optional<ScreenPoint>>([]() -> Result<std::optional<ScreenPoint>> {
        std::optional<ScreenPoint> point;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            auto* window = GTK_WIDGET(item->data);
            if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_mapped(window))
                continue;
            auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
            if (!button || !gtk_widget_get_mapped(button))
                continue;
            GtkAllocation allocation;
            gtk_widget_get_allocation(button, &allocation);
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
            point = ScreenPoint{x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2};
        }
        g_list_free(toplevels);
        return point;
    });
    return found.ok() ? *found : std::nullopt;
}

// How many file chooser windows are still on screen.
int choosers_shown()
{
    auto count = gtk::MainThread::call_for<int>([]() -> Result<int> {
        int shown = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                ++shown;
        }
        g_list_free(toplevels);
        return shown;
    });
    return count.ok() ? *count : -1;
}

// Shows a save panel and gives its answer's future.
std::future<std::optional<std::filesystem::path>> ask(Backend& backend, const std::filesystem::path& folder)
{
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto answer = chosen->get_future();
    backend.app().dialogs().show_save_panel(platform::SavePanel{"Uložiť súbor", "export.csv", folder, platform::FileFilter{"CSV", {"csv"}}},
        [chosen](std::optional<std::filesystem::path> path) { chosen->set_value(std::move(path)); });
    return answer;
}

TEST(SavePanel, CancelledByItsButtonTheMomentItAppearsAnswersNothingChosen)
{
    Backend backend;
    testing::TempDir folder;
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE(round);
        auto answer = ask(backend, folder.path());
        std::optional<ScreenPoint> cancel;
        ASSERT_TRUE(wait_until([&] { return (cancel = cancel_button_on_screen()).has_value(); }));
        auto clicked = command_output("timeout 20 xdotool mousemove " + std::to_string(cancel->x) + " " + std::to_string(cancel->y)
            + " click 1 2>&1; echo $?");
        ASSERT_EQ(clicked, "0\n");
        ASSERT_EQ(answer.wait_for(wait_bound), std::future_status::ready);
        EXPECT_EQ(answer.get(), std::nullopt);
        EXPECT_TRUE(wait_until([] { return choosers_shown() == 0; })) << choosers_shown();
    }
    EXPECT_EQ(backend.stop(0), 0);
}

TEST(SavePanel, AnAnswerBeforeItsWindowSettlesIsTakenOnceAndHidesTheWindow)
{
    Backend backend;
    testing::TempDir folder;
    std::atomic<int> round{0};
    // The answer comes on the panel itself, the moment it is shown and while
    // its folder still loads; every other round it accepts.
    gtk_dialogs(backend.app()).set_save_panel_observer([&](GtkFileChooser*, GtkNativeDialog* dialog) {
        g_signal_emit_by_name(dialog, "response", round % 2 == 0 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    });
    for (; round < k_rounds; ++round) {
        SCOPED_TRACE(round.load());
        auto answer = ask(backend, folder.path());
        ASSERT_EQ(answer.wait_for(wait_bound), std::future_status::ready);
        auto chosen = answer.get();
        if (round % 2 == 1) // the chooser may not have named its file yet
            EXPECT_TRUE(!chosen || chosen->parent_path() == folder.path()) << chosen->string();
        else
            EXPECT_EQ(chosen, std::nullopt);
        EXPECT_TRUE(wait_until([] { return choosers_shown() == 0; })) << choosers_shown();
    }
    gtk_dialogs(backend.app()).set_save_panel_observer(nullptr);
    EXPECT_EQ(backend.stop(0), 0);
}

TEST(SavePanel, WithNoRememberedFolderAndNoDownloadsFolderItOpensAtHome)
{
    // This user has no Downloads folder, and the shell runs from a folder
    // that means nothing to them.
    std::filesystem::path home = std::getenv("HOME");
    testing::write_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs", "");
    std::filesystem::remove_all(home / "Downloads");
    testing::TempDir elsewhere;
    std::filesystem::current_path(elsewhere.path());

    Backend backend;
    ASSERT_FALSE(backend.app().paths().downloads_dir);
    gtk_dialogs(backend.app()).set_save_panel_observer(
        [](GtkFileChooser*, GtkNativeDialog* dialog) { answer_save_panel(dialog, PanelAnswer::Accept); });
    bridge::SaveFolder nothing_remembered{[] { return std::optional<std::filesystem::path>(); }, [](const std::filesystem::path&) {}};

    // Saved where the panel opened, with the name it offered.
    auto answer = bridge::save_file(backend.app(), nothing_remembered, "export.csv", "text/csv", platform::PayloadText("eA=="));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json({{"path", (home / "export.csv").string()}}).dump());
    EXPECT_TRUE(std::filesystem::exists(home / "export.csv"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    gtk_dialogs(backend.app()).set_save_panel_observer(nullptr);
    EXPECT_EQ(backend.stop(0), 0);
}

} // namespace
} // namespace tovek::desktop
