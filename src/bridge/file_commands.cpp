/*
 * Implements the save command. The page's base64 payload is decoded in its own buffer, the save
 * panel is shown through the main thread, the calling thread waits for the user's answer, and the
 * chosen file is written and its folder remembered. PanelChannel and PanelSender link the panel's
 * callback to that wait: when the last copy of the shared sender is destroyed unanswered, its
 * destructor still wakes the waiter with no answer. A BusyOperations scope counts the save as
 * under way from decoding to the end of writing.
 */
#include "bridge/file_commands.h"
#include "bridge/bridge_scripts.h"
#include "bridge/unicode_text.h"

#include "common/log.h"
#include "common/posix_io.h"

#include <condition_variable>
#include <mutex>

namespace tovek::bridge {

namespace {

constexpr std::string_view log_target = "tovek_shell::bridge";

// The one-shot channel between the save panel's callback and the waiting
// command task. The callback side tells "answered" from "dropped unanswered"
// (its destructor closes the channel), and the waiting side also wakes on a
// stop request.
struct PanelChannel {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool closed = false;
    std::optional<std::optional<std::filesystem::path>> answer;

    // Only the first delivery counts: once closed is set, a later send, or the destructor's empty
    // delivery after a real answer, changes nothing.
    void deliver(std::optional<std::optional<std::filesystem::path>> value)
    {
        std::lock_guard lock(mutex);
        if (closed)
            return;
        closed = true;
        answer = std::move(value);
        changed.notify_all();
    }
};

class PanelSender {
public:
    explicit PanelSender(std::shared_ptr<PanelChannel> channel) : m_channel(std::move(channel)) {}
    // Runs when the last copy of the shared sender goes away, for example when the panel is never
    // shown and its callback is dropped, so the waiter is not left waiting for ever.
    ~PanelSender() { m_channel->deliver(std::nullopt); }
    PanelSender(const PanelSender&) = delete;
    PanelSender& operator=(const PanelSender&) = delete;

    void send(std::optional<std::filesystem::path> chosen) { m_channel->deliver(std::move(chosen)); }

private:
    std::shared_ptr<PanelChannel> m_channel;
};

// Any other MIME type falls back to the upper-cased extension: "zoznam.ods" with an unknown type
// gives the label ODS.
std::string filter_label(std::string_view mime, const std::string& extension)
{
    if (mime == "application/pdf")
        return "PDF";
    if (mime == "application/xml" || mime == "text/xml")
        return "XML";
    if (mime == "text/csv")
        return "CSV";
    if (mime == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
        return "Excel (XLSX)";
    return to_upper(extension);
}

std::optional<std::filesystem::path> start_folder(platform::App& app, const SaveFolder& folder)
{
    return save_panel_start_folder(folder.saved(), app.paths().downloads_dir, app.paths().home_dir);
}

std::string path_answer(const std::filesystem::path& path)
{
    // The path is made valid UTF-8 first, because json_quote would turn invalid bytes into an
    // empty string.
    return "{\"path\":" + json_quote(to_valid_utf8(path.string())) + "}";
}

} // namespace

BusyOperations& busy_operations(platform::App& app) { return app.ensure_state<BusyOperations>(); }

std::optional<std::filesystem::path> save_panel_start_folder(const std::optional<std::filesystem::path>& remembered,
    const std::optional<std::filesystem::path>& downloads, const std::optional<std::filesystem::path>& home)
{
    // The first candidate that is set, non-empty and an existing folder wins; because the
    // error_code overload is used, an error from is_directory counts as not a folder instead of
    // throwing.
    for (const auto* folder : {&remembered, &downloads, &home}) {
        std::error_code ec;
        if (*folder && !(*folder)->empty() && std::filesystem::is_directory(**folder, ec))
            return *folder;
    }
    return std::nullopt;
}

platform::SavePanel save_panel_for(const std::string& suggested_name, std::string_view mime,
    std::optional<std::filesystem::path> start_dir)
{
    platform::SavePanel panel;
    panel.title = "Uložiť súbor";
    panel.suggested_name = suggested_name;
    panel.start_dir = std::move(start_dir);
    // The filter comes from the text after the last dot, lower-cased, so "Faktura.PDF" gives the
    // extension pdf. A name without a dot gets no filter.
    auto dot = suggested_name.rfind('.');
    if (dot != std::string::npos) {
        std::string extension = to_lower(suggested_name.substr(dot + 1));
        panel.filter = platform::FileFilter{filter_label(mime, extension), {extension}};
    }
    return panel;
}

std::optional<std::optional<std::filesystem::path>> save_dialog_blocking(platform::App& app, platform::SavePanel panel,
    std::stop_token stop)
{
    auto channel = std::make_shared<PanelChannel>();
    auto sender = std::make_shared<PanelSender>(channel);
    // The sender moves into the panel's callback, so the channel closes either on the user's
    // answer or when that callback is destroyed without one.
    app.run_on_main([&app, panel = std::move(panel), sender = std::move(sender)]() mutable {
        app.dialogs().show_save_panel(std::move(panel),
            [sender = std::move(sender)](std::optional<std::filesystem::path> chosen) { sender->send(std::move(chosen)); });
    });

    std::unique_lock lock(channel->mutex);
    // Wakes on the channel closing or on a stop request; after a stop nothing was delivered, so
    // answer stays empty.
    channel->changed.wait(lock, stop, [&] { return channel->closed; });
    return channel->answer;
}

Result<std::string> save_file(platform::App& app, const SaveFolder& folder, std::string name, std::string mime,
    platform::PayloadText data, std::stop_token stop)
{
    BusyOperations::Scope busy(busy_operations(app));
    // Bad data is rejected before any panel appears.
    RETURN_IF_ERROR(decode_file_data_in_place(data));
    std::string_view bytes = data.view();
    std::string suggested = sanitize_file_name(name);

    auto chosen = save_dialog_blocking(app, save_panel_for(suggested, mime, start_folder(app, folder)), stop);
    if (!chosen)
        return make_error("Dialóg na uloženie súboru sa nepodarilo otvoriť.");
    // Cancelling is answered with a null path, not reported as an error.
    if (!*chosen)
        return std::string(R"({"path":null})");
    const auto& path = **chosen;

    if (auto written = write_new_file_and_rename(path, bytes); !written.ok())
        return make_error("Súbor sa nepodarilo uložiť: " + written.error());

    // The folder is remembered only after a successful write.
    if (path.has_parent_path() && !path.parent_path().empty())
        folder.remember(path.parent_path());
    log::info(log_target, "saved {} bytes to {}", bytes.size(), path.string());
    return path_answer(path);
}

} // namespace tovek::bridge
