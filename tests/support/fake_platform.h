#pragma once

#include "common/log.h"
#include "platform/app.h"
#include "support/fake_loop.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

// The platform double: records what the shell asked for and lets a test answer
// dialogs, fail keychain and window calls, and move time.
namespace tovek::testing {

using LaterNavigationHandler = std::function<void(const std::string& url, platform::NavigationAnswer answer)>;

// What `handler` answers for `url`, awaited (real time, bounded); none when
// no answer came in time. An answer dropped unanswered is a refusal.
std::optional<bool> awaited_answer(const LaterNavigationHandler& handler, const std::string& url,
    std::chrono::milliseconds timeout = wait_bound);

class FakeWindow final : public platform::Window {
public:
    // With a loop, calls from other threads are carried to it and awaited,
    // and the test's readers below first let the loop run what is queued.
    explicit FakeWindow(platform::WindowSpec spec, FakeLoop* loop = nullptr);

    std::string label() const override { return m_spec.label; }
    Result<std::string> url() override;
    Result<void> load_url(const std::string& url) override;
    Result<void> eval(const std::string& script) override;
    Result<void> print() override;
    Result<bool> is_minimized() override;
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> close() override;
    Result<void> set_init_scripts(std::vector<std::string> scripts) override;
    Result<void> bring_back_page() override;

    // What the shell did to this window.
    const platform::WindowSpec& spec() const { return m_spec; }
    std::vector<std::string> loads() const;
    std::vector<std::string> evals() const;
    std::vector<std::string> init_scripts() const;
    int prints() const;
    int focus_count() const;
    int bring_back_count() const;
    bool shown() const;
    bool closed() const;
    // As closed(), without waiting for the loop (for the double itself).
    bool closed_now() const;

    // Test controls. A set failure text makes that call fail with it.
    void set_minimized(bool minimized);
    void set_current_url(std::string url);
    void fail_url(std::optional<std::string> text);
    void fail_load(std::optional<std::string> text);
    void fail_eval(std::optional<std::string> text);
    void fail_print(std::optional<std::string> text);
    void fail_focus(std::optional<std::string> text);
    // Calls the print hook (if any) from inside print(), e.g. to observe counters.
    void on_print(std::function<void()> hook);

    // Simulates the page: runs the window's handlers as the web view would
    // (a later handler's answer is awaited, real time, bounded: none refuses).
    bool navigate(const std::string& url);
    void request_new_window(const std::string& url);
    void finish_load(const std::string& url);

private:
    mutable std::mutex m_mutex;
    platform::WindowSpec m_spec;
    std::string m_current_url;
    std::vector<std::string> m_loads;
    std::vector<std::string> m_evals;
    int m_prints = 0;
    int m_focus_count = 0;
    int m_bring_back_count = 0;
    bool m_minimized = false;
    bool m_shown = true;
    bool m_closed = false;
    std::optional<std::string> m_fail_url, m_fail_load, m_fail_eval, m_fail_print, m_fail_focus;
    std::function<void()> m_print_hook;
    FakeLoop* m_loop = nullptr;

    bool off_loop() const { return m_loop && !m_loop->is_loop_thread(); }
    void settle() const
    {
        if (off_loop())
            m_loop->settle();
    }
    template<typename Call>
    auto relay(Call call) -> decltype(call())
    {
        std::optional<decltype(call())> answer;
        if (!m_loop->call([&] { answer.emplace(call()); }))
            return make_error("the event loop did not answer");
        return std::move(*answer);
    }
};

class FakeWindows final : public platform::Windows {
public:
    Result<std::shared_ptr<platform::Window>> open(platform::WindowSpec spec) override;
    std::shared_ptr<platform::Window> find(std::string_view label) override;
    std::vector<std::shared_ptr<platform::Window>> all() override;
    // Counts the call and runs what the test set with on_prewarm, on the
    // calling thread.
    void prewarm() override;

    std::shared_ptr<FakeWindow> fake(std::string_view label);
    int opened_count() const;
    int prewarm_count() const;
    void on_prewarm(std::function<void()> hook);
    // Runs `hook` with the window's label inside every later open(), where
    // the window is built (on the loop in LoopMode::Thread), before it exists.
    void on_open(std::function<void(const std::string& label)> hook);
    void fail_open(std::optional<std::string> text);
    void set_loop(FakeLoop* loop) { m_loop = loop; }

private:
    Result<std::shared_ptr<platform::Window>> open_here(platform::WindowSpec spec);

    FakeLoop* m_loop = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeWindow>> m_windows;
    int m_opened = 0;
    int m_prewarmed = 0;
    std::function<void()> m_on_prewarm;
    std::function<void(const std::string& label)> m_on_open;
    std::optional<std::string> m_fail_open;
};

class FakeDialogs final : public platform::Dialogs {
public:
    void show_message(platform::MessageDialog dialog, std::function<void()> on_closed) override;
    void show_question(platform::QuestionDialog dialog, std::function<void(platform::QuestionAnswer)> on_answer) override;
    void show_save_panel(platform::SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen) override;

    std::vector<platform::MessageDialog> messages() const;
    std::vector<platform::QuestionDialog> questions() const;
    // Answers for the next questions, in order; a question with no queued
    // answer stays open until answer_question() or drop_question().
    void queue_question_answer(platform::QuestionAnswer answer);
    // Waits (real time, bounded) until `count` questions are open and unanswered.
    bool wait_for_open_questions(std::size_t count);
    void answer_question(platform::QuestionAnswer answer);
    // Tears the oldest open question down unanswered, as a platform that
    // cannot show it does.
    void drop_question();
    std::vector<platform::SavePanel> save_panels() const;

    // Answers for the next save panels, in order; a panel with no queued answer
    // stays open until answer_save_panel() or drop_save_panel() is called.
    void queue_save_answer(std::optional<std::filesystem::path> answer);
    // Makes the next panel fail to open (its callback is dropped unanswered).
    void fail_next_save_panel();
    // Waits (real time, bounded) until `count` panels are open and unanswered.
    bool wait_for_open_panels(std::size_t count);
    void answer_save_panel(std::optional<std::filesystem::path> answer);
    void drop_save_panel();
    // Closes every open message dialog, running their close callbacks.
    void close_messages();
    // Waits (real time, bounded) until `count` message dialogs were shown in total.
    bool wait_for_messages(std::size_t count);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<platform::MessageDialog> m_messages;
    std::vector<std::function<void()>> m_open_message_callbacks;
    std::vector<platform::QuestionDialog> m_questions;
    std::deque<platform::QuestionAnswer> m_queued_answers;
    std::deque<std::function<void(platform::QuestionAnswer)>> m_open_questions;
    std::vector<platform::SavePanel> m_panels;
    std::deque<std::optional<std::filesystem::path>> m_queued;
    std::deque<std::function<void(std::optional<std::filesystem::path>)>> m_open_panels;
    bool m_fail_next = false;
};

class FakeKeychain final : public platform::Keychain {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

    // Every call fails with `text` while set.
    void fail_all(std::optional<std::string> text);
    // Only the given operation fails ("get", "set" or "remove").
    void fail_operation(std::string operation, std::optional<std::string> text);
    // Only writes to `account` (of any service) fail.
    void fail_writes_to(std::string account, std::optional<std::string> text);
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    void put(std::string_view service, std::string_view account, std::string secret);
    std::size_t size() const;

private:
    std::optional<std::string> failure(const std::string& operation) const;

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    std::optional<std::string> m_fail_all;
    std::map<std::string, std::string> m_fail_operation;
    std::map<std::string, std::string> m_fail_writes_to;
};

class FakeOpener final : public platform::Opener {
public:
    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;

    std::vector<std::string> opened() const;
    void fail(std::optional<std::string> text);
    // Every call throws std::runtime_error(`text`) while set.
    void throw_on_open(std::optional<std::string> text);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    std::optional<std::string> m_fail;
    std::optional<std::string> m_throw;
};

// Time stands still until the test moves it.
class FakeClock final : public platform::Clock {
public:
    FakeClock();

    std::chrono::system_clock::time_point now() override;
    // Moves with advance() only; set_now() leaves it.
    std::chrono::steady_clock::time_point steady_now() override;
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;

    void set_now(std::chrono::system_clock::time_point now);
    void advance(std::chrono::nanoseconds duration);
    // Waits (real time, bounded) until `count` sleeps have started in total.
    bool wait_for_sleeps(std::size_t count);
    // Ends every sleep, now and later, as if stopped: lets a loop that did
    // not stop when asked end, so its test fails instead of hanging.
    void end_sleeps();
    std::vector<std::chrono::nanoseconds> sleeps() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::chrono::system_clock::time_point m_now;
    std::chrono::steady_clock::time_point m_steady{std::chrono::hours(1000)};
    std::vector<std::chrono::nanoseconds> m_sleeps;
    bool m_ended = false;
};

// The shell's task runner, with a switch that makes starting a task fail as
// it does on a system out of threads.
class FakeTaskRunner final : public platform::TaskRunner {
public:
    bool spawn(std::function<void(std::stop_token)> work) override;
    void fail_spawns(bool fail) { m_fail_spawns = fail; }

private:
    std::atomic<bool> m_fail_spawns{false};
};

// How the double runs the event loop's work.
enum class LoopMode {
    // A real loop thread, as the GTK backend has (see FakeLoop): work handed
    // to run_on_main runs later, never inside the call that hands it over.
    Thread,
    // run_on_main runs the work at once, inside the call, on the calling
    // thread. Not the real loop's contract: only for a fixture that says why
    // it needs it.
    Inline,
};

// Whether the double comes with the windows wired as the shell's start-up
// wires them (main/window_wiring.h), or bare, for a test of the start-up
// that registers them itself.
enum class Wiring { Shell, Bare };

// The build's configuration with another cloud, e.g. a stand-in on a loopback port.
ShellConfig config_with_cloud(std::string origin);

// An application handle whose folders live in a temporary folder, with the
// build's configuration unless the test hands it another.
class FakeApp final : public platform::App {
public:
    explicit FakeApp(LoopMode mode = LoopMode::Thread);
    explicit FakeApp(ShellConfig config, LoopMode mode = LoopMode::Thread, Wiring wiring = Wiring::Shell);
    ~FakeApp() override;

    // Only before the code under test runs: readers keep references to it.
    void set_config(ShellConfig config) { App::set_config(std::move(config)); }

    platform::Windows& windows() override { return m_windows; }
    platform::Dialogs& dialogs() override { return m_dialogs; }
    platform::Opener& opener() override { return m_opener; }
    platform::Keychain& keychain() override { return m_keychain; }
    const platform::Paths& paths() override { return m_paths; }
    platform::Clock& clock() override { return m_clock; }
    platform::TaskRunner& tasks() override { return m_tasks; }
    std::vector<std::string> args() override { return m_args; }
    // Thread: posts the work to the loop; Inline: runs it at once.
    void run_on_main(std::function<void()> work) override
    {
        if (m_loop)
            m_loop->post(std::move(work));
        else
            work();
    }
    // Runs `work` on the loop thread and waits for it (Inline: at once).
    void run_on_loop(std::function<void()> work)
    {
        if (m_loop)
            m_loop->call(std::move(work));
        else
            work();
    }
    // Breaches of the loop rules seen so far (Thread mode only).
    std::vector<std::string> loop_faults() const { return m_loop ? m_loop->faults() : std::vector<std::string>{}; }
    void request_exit(int code) override;
    // As a termination signal does, before the loop hears of it.
    void quit_from_outside() { mark_outside_quit(); }

    FakeWindows& fake_windows() { return m_windows; }
    FakeDialogs& fake_dialogs() { return m_dialogs; }
    FakeOpener& fake_opener() { return m_opener; }
    FakeKeychain& fake_keychain() { return m_keychain; }
    FakeClock& fake_clock() { return m_clock; }
    FakeTaskRunner& fake_tasks() { return m_tasks; }
    platform::Paths& mutable_paths() { return m_paths; }
    void set_args(std::vector<std::string> args) { m_args = std::move(args); }
    std::vector<int> exit_requests() const;
    const std::filesystem::path& root() const { return m_root.path(); }

private:
    TempDir m_root;
    std::unique_ptr<FakeLoop> m_loop;
    FakeWindows m_windows;
    FakeDialogs m_dialogs;
    FakeOpener m_opener;
    FakeKeychain m_keychain;
    FakeClock m_clock;
    platform::Paths m_paths;
    std::vector<std::string> m_args{"tovek-shell"};
    mutable std::mutex m_exit_mutex;
    std::vector<int> m_exits;
    // Last, so tasks stop before the fakes they use go away.
    FakeTaskRunner m_tasks;
};

// Collects log records while it lives (level Debug and up), then restores
// a configuration without outputs.
class LogCapture {
public:
    explicit LogCapture(log::Level min_level = log::Level::Debug);
    ~LogCapture();

    std::vector<std::string> lines() const; // "LEVEL target message"
    bool contains(std::string_view text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace tovek::testing
