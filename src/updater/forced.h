#pragma once

#include "platform/app.h"
#include "platform/dialogs.h"
#include "updater/loop.h"

#include <stop_token>
#include <string>
#include <string_view>

// The cloud requires a newer shell: ask to install a downloaded one now, or,
// without a package, offer the download page once per run.
namespace tovek::updater {

// The two questions, both titled "Aktualizácia Tovek".
struct UpdateQuestion {
    std::string_view text;
    std::string_view yes_label;
    std::string_view no_label;
};

inline constexpr std::string_view update_question_title = "Aktualizácia Tovek";
inline constexpr UpdateQuestion install_now_question{
    "Je potrebná nová verzia aplikácie Tovek. Rozpracovaný doklad si najprv uložte \u2013 aplikácia sa po aktualizácii spustí znova.",
    "Aktualizovať teraz", "Neskôr"};
inline constexpr UpdateQuestion download_page_question{
    "Je potrebná nová verzia aplikácie Tovek. Stiahnite si ju, prosím, a nainštalujte.", "Stiahnuť", "Zavrieť"};

// The cloud's download page for this build: `cloud_origin`, "/download/" and
// the word that names this build's package on the update endpoint.
std::string download_page_url(std::string_view cloud_origin);

// Shows the question on a thread of its own and waits for it: true only for
// the yes button. Closing the dialog, a dialog that cannot be shown, and a
// stop request all give false.
bool ask_update(platform::App& app, const UpdateQuestion& question, std::stop_token stop = {});

// The body of that thread: shows the dialog and blocks until it is closed or
// `stop` is requested.
bool ask_update_blocking(platform::Dialogs& dialogs, platform::QuestionDialog dialog, std::stop_token stop);

} // namespace tovek::updater
