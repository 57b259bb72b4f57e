/*
 * Test doubles for the platform layer: windows, dialogs, keychain, URL opener, task runner, clock,
 * app and log capture. Each fake keeps its state under its own mutex, records what it was asked to
 * do, and can be told to fail or to answer later. Hooks and stored callbacks are copied or taken
 * out under the lock and run after it is released, so they may call back into the fake. FakeWindow
 * calls made when off_loop is true are made again through relay. FakeApp builds the fakes
 * together, points its paths into a scratch root, and on teardown ends sleeps, stops tasks and
 * drains the loop.
 */
#include "support/fake_platform.h"

#include "support/wait_until.h"

#include "main/window_wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>

namespace tovek::testing {

using namespace std::chrono_literals;

// Hands `url` to the deferred handler with a reply callback and waits up to `timeout`. once_flag
// lets only the first reply count, since a promise can be set once. Gives nullopt on time-out. If
// the handler drops every copy of the callback without replying, the promise is destroyed unset,
// the future holds a broken-promise error and get throws, which is read as a refusal.
std::optional<bool> awaited_answer(const LaterNavigationHandler& handler, const std::string& url, std::chrono::milliseconds timeout)
{
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    handler(url, [answer, once = std::make_shared<std::once_flag>()](bool given) {
        std::call_once(*once, [&] { answer->set_value(given); });
    });
    if (answered.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    try {
        return answered.get();
    } catch (const std::future_error&) {
        return false; // dropped unanswered, which refuses
    }
}

// FakeWindow

FakeWindow::FakeWindow(platform::WindowSpec spec, FakeLoop* loop)
    : m_spec(std::move(spec))
    , m_current_url(m_spec.url)
    , m_loop(loop)
{
}

// An injected failure text wins over the real URL while it is set.
Result<std::string> FakeWindow::url()
{
    if (off_loop())
        return relay([&] { return url(); });
    std::lock_guard lock(m_mutex);
    if (m_fail_url)
        return make_error(*m_fail_url);
    return m_current_url;
}

// A failed load changes neither the recorded loads nor the current URL.
Result<void> FakeWindow::load_url(const std::string& url)
{
    if (off_loop())
        return relay([&] { return load_url(url); });
    std::lock_guard lock(m_mutex);
    if (m_fail_load)
        return make_error(*m_fail_load);
    m_loads.push_back(url);
    m_current_url = url;
    return {};
}

// A failed eval leaves the script out of the recorded evals.
Result<void> FakeWindow::eval(const std::string& script)
{
    if (off_loop())
        return relay([&] { return eval(script); });
    std::lock_guard lock(m_mutex);
    if (m_fail_eval)
        return make_error(*m_fail_eval);
    m_evals.push_back(script);
    return {};
}

// The print count rises before the hook runs and before a failure is checked, so a failed print
// still counts. The hook runs unlocked so it may call back into this window.
Result<void> FakeWindow::print()
{
    if (off_loop())
        return relay([&] { return print(); });
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_prints;
        hook = m_print_hook;
    }
    if (hook)
        hook();
    std::lock_guard lock(m_mutex);
    if (m_fail_print)
        return make_error(*m_fail_print);
    return {};
}

// Gives the flag that set_minimized sets; unminimize below clears it.
Result<bool> FakeWindow::is_minimized()
{
    if (off_loop())
        return relay([&] { return is_minimized(); });
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

Result<void> FakeWindow::unminimize()
{
    if (off_loop())
        return relay([&] { return unminimize(); });
    std::lock_guard lock(m_mutex);
    m_minimized = false;
    return {};
}

Result<void> FakeWindow::show()
{
    if (off_loop())
        return relay([&] { return show(); });
    std::lock_guard lock(m_mutex);
    m_shown = true;
    return {};
}

// Only a successful focus counts toward focus_count.
Result<void> FakeWindow::focus()
{
    if (off_loop())
        return relay([&] { return focus(); });
    std::lock_guard lock(m_mutex);
    if (m_fail_focus)
        return make_error(*m_fail_focus);
    ++m_focus_count;
    return {};
}

Result<void> FakeWindow::close()
{
    if (off_loop())
        return relay([&] { return close(); });
    std::lock_guard lock(m_mutex);
    m_closed = true;
    return {};
}

Result<void> FakeWindow::set_init_scripts(std::vector<std::string> scripts)
{
    if (off_loop())
        return relay([&] { return set_init_scripts(scripts); });
    std::lock_guard lock(m_mutex);
    m_spec.init_scripts = std::move(scripts);
    return {};
}

Result<void> FakeWindow::bring_back_page()
{
    if (off_loop())
        return relay([&] { return bring_back_page(); });
    std::lock_guard lock(m_mutex);
    ++m_bring_back_count;
    return {};
}

// These readers call settle before taking the lock; closed_now below does not.
std::vector<std::string> FakeWindow::loads() const { settle(); std::lock_guard lock(m_mutex); return m_loads; }
std::vector<std::string> FakeWindow::evals() const { settle(); std::lock_guard lock(m_mutex); return m_evals; }
std::vector<std::string> FakeWindow::init_scripts() const { settle(); std::lock_guard lock(m_mutex); return m_spec.init_scripts; }
int FakeWindow::prints() const { settle(); std::lock_guard lock(m_mutex); return m_prints; }
int FakeWindow::focus_count() const { settle(); std::lock_guard lock(m_mutex); return m_focus_count; }
int FakeWindow::bring_back_count() const { settle(); std::lock_guard lock(m_mutex); return m_bring_back_count; }
bool FakeWindow::shown() const { settle(); std::lock_guard lock(m_mutex); return m_shown; }
bool FakeWindow::closed() const { settle(); std::lock_guard lock(m_mutex); return m_closed; }

// Reads the flag without settle; FakeWindows calls it while holding its own mutex.
bool FakeWindow::closed_now() const { std::lock_guard lock(m_mutex); return m_closed; }

void FakeWindow::set_minimized(bool minimized) { std::lock_guard lock(m_mutex); m_minimized = minimized; }
void FakeWindow::set_current_url(std::string url) { std::lock_guard lock(m_mutex); m_current_url = std::move(url); }
void FakeWindow::fail_url(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_url = std::move(text); }
void FakeWindow::fail_load(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_load = std::move(text); }
void FakeWindow::fail_eval(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_eval = std::move(text); }
void FakeWindow::fail_print(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_print = std::move(text); }
void FakeWindow::fail_focus(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_focus = std::move(text); }
void FakeWindow::on_print(std::function<void()> hook) { std::lock_guard lock(m_mutex); m_print_hook = std::move(hook); }

// Asks the window's navigation handlers as a page would. A deferred handler wins when set, and no
// answer in time is read as a refusal; otherwise a missing handler allows everything. Only an
// allowed navigation moves the current URL.
bool FakeWindow::navigate(const std::string& url)
{
    bool allowed = false;
    if (m_spec.on_navigation_later) {
        allowed = awaited_answer(m_spec.on_navigation_later, url).value_or(false);
    } else {
        allowed = !m_spec.on_navigation || m_spec.on_navigation(url);
    }
    if (allowed)
        set_current_url(url);
    return allowed;
}

void FakeWindow::request_new_window(const std::string& url)
{
    if (m_spec.on_new_window)
        m_spec.on_new_window(url);
}

// Sets the URL first so a handler that reads url() sees the loaded page, then reports Started and
// Finished in that order.
void FakeWindow::finish_load(const std::string& url)
{
    set_current_url(url);
    if (m_spec.on_page_load) {
        m_spec.on_page_load(*this, {platform::PageLoadKind::Started, url});
        m_spec.on_page_load(*this, {platform::PageLoadKind::Finished, url});
    }
}

// FakeWindows

Result<std::shared_ptr<platform::Window>> FakeWindows::open(platform::WindowSpec spec)
{
    // As the GTK backend: built on the loop, at once when called there, else
    // carried there and awaited.
    if (m_loop && !m_loop->is_loop_thread()) {
        std::optional<Result<std::shared_ptr<platform::Window>>> opened;
        // call runs open_here on the loop and waits for it; false means the bound passed.
        if (!m_loop->call([&] { opened.emplace(open_here(std::move(spec))); }))
            return make_error("the event loop did not answer");
        return std::move(*opened);
    }
    return open_here(std::move(spec));
}

// The open hook gets the label before any failure is checked, so it also sees opens that fail, and
// it runs unlocked. Only a successful open is kept and counts toward opened_count.
Result<std::shared_ptr<platform::Window>> FakeWindows::open_here(platform::WindowSpec spec)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_on_open;
    }
    if (hook)
        hook(spec.label);
    std::lock_guard lock(m_mutex);
    if (m_fail_open)
        return make_error(*m_fail_open);
    auto window = std::make_shared<FakeWindow>(std::move(spec), m_loop);
    m_windows.push_back(window);
    ++m_opened;
    return std::shared_ptr<platform::Window>(window);
}

std::shared_ptr<platform::Window> FakeWindows::find(std::string_view label)
{
    return fake(label);
}

// Gives the first window with this label that is not closed. Closed windows stay in the list but
// are skipped, so a label can be opened again after its window closed.
std::shared_ptr<FakeWindow> FakeWindows::fake(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    for (auto& window : m_windows) {
        if (window->label() == label && !window->closed_now())
            return window;
    }
    return nullptr;
}

// Lists only the windows not yet closed, in the order they were opened.
std::vector<std::shared_ptr<platform::Window>> FakeWindows::all()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<platform::Window>> open;
    for (auto& window : m_windows) {
        if (!window->closed_now())
            open.push_back(window);
    }
    return open;
}

int FakeWindows::opened_count() const { std::lock_guard lock(m_mutex); return m_opened; }
void FakeWindows::fail_open(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_open = std::move(text); }

// Counts the call, then runs the hook outside the lock.
void FakeWindows::prewarm()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_prewarmed;
        hook = m_on_prewarm;
    }
    if (hook)
        hook();
}

int FakeWindows::prewarm_count() const { std::lock_guard lock(m_mutex); return m_prewarmed; }
void FakeWindows::on_prewarm(std::function<void()> hook) { std::lock_guard lock(m_mutex); m_on_prewarm = std::move(hook); }

void FakeWindows::on_open(std::function<void(const std::string& label)> hook)
{
    std::lock_guard lock(m_mutex);
    m_on_open = std::move(hook);
}

// FakeDialogs

namespace {

// Takes the oldest open dialog's callback out under the lock, so the caller
// answers or drops it without holding the lock.
template<typename Callback>
Callback take_oldest(std::mutex& mutex, std::deque<Callback>& open)
{
    // Gives an empty callback when none is open; callers test it before calling.
    std::lock_guard lock(mutex);
    if (open.empty())
        return {};
    auto callback = std::move(open.front());
    open.pop_front();
    return callback;
}

} // namespace

// Every message is recorded, even one without a close callback; only callbacks wait for
// close_messages.
void FakeDialogs::show_message(platform::MessageDialog dialog, std::function<void()> on_closed)
{
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(dialog));
    if (on_closed)
        m_open_message_callbacks.push_back(std::move(on_closed));
    m_changed.notify_all();
}

// A queued answer is used first-in-first-out and delivered at once, outside the lock. Otherwise
// the callback waits for answer_question or drop_question. Either way the dialog is recorded.
void FakeDialogs::show_question(platform::QuestionDialog dialog, std::function<void(platform::QuestionAnswer)> on_answer)
{
    std::unique_lock lock(m_mutex);
    m_questions.push_back(std::move(dialog));
    if (!m_queued_answers.empty()) {
        auto answer = m_queued_answers.front();
        m_queued_answers.pop_front();
        m_changed.notify_all();
        lock.unlock();
        if (on_answer)
            on_answer(answer);
        return;
    }
    m_open_questions.push_back(std::move(on_answer));
    m_changed.notify_all();
}

std::vector<platform::QuestionDialog> FakeDialogs::questions() const { std::lock_guard lock(m_mutex); return m_questions; }

// Queued answers are used only by questions shown later, never by questions already open.
void FakeDialogs::queue_question_answer(platform::QuestionAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_queued_answers.push_back(answer);
}

// Waits at most wait_bound until at least `count` questions are open and unanswered; false on
// time-out.
bool FakeDialogs::wait_for_open_questions(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait_bound, [&] { return m_open_questions.size() >= count; });
}

void FakeDialogs::answer_question(platform::QuestionAnswer answer)
{
    // Answers the oldest open question; with none open it does nothing.
    if (auto callback = take_oldest(m_mutex, m_open_questions))
        callback(answer);
}

// Destroys the oldest callback without calling it, as a question that is never answered.
void FakeDialogs::drop_question()
{
    (void)take_oldest(m_mutex, m_open_questions);
}

// fail_next_save_panel wins over queued answers and holds for one panel only; the panel is
// recorded in any case.
void FakeDialogs::show_save_panel(platform::SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen)
{
    std::unique_lock lock(m_mutex);
    m_panels.push_back(std::move(panel));
    if (m_fail_next) {
        m_fail_next = false;
        lock.unlock();
        return; // the callback is destroyed unanswered
    }
    if (!m_queued.empty()) {
        auto answer = std::move(m_queued.front());
        m_queued.pop_front();
        lock.unlock();
        on_chosen(std::move(answer));
        return;
    }
    m_open_panels.push_back(std::move(on_chosen));
    m_changed.notify_all();
}

std::vector<platform::MessageDialog> FakeDialogs::messages() const { std::lock_guard lock(m_mutex); return m_messages; }
std::vector<platform::SavePanel> FakeDialogs::save_panels() const { std::lock_guard lock(m_mutex); return m_panels; }

// Queued answers go, in order, to panels shown after this call; panels already open wait for
// answer_save_panel.
void FakeDialogs::queue_save_answer(std::optional<std::filesystem::path> answer)
{
    std::lock_guard lock(m_mutex);
    m_queued.push_back(std::move(answer));
}

void FakeDialogs::fail_next_save_panel() { std::lock_guard lock(m_mutex); m_fail_next = true; }

bool FakeDialogs::wait_for_open_panels(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait_bound, [&] { return m_open_panels.size() >= count; });
}

// Answers the oldest open panel; with none open it does nothing.
void FakeDialogs::answer_save_panel(std::optional<std::filesystem::path> answer)
{
    if (auto callback = take_oldest(m_mutex, m_open_panels))
        callback(std::move(answer));
}

void FakeDialogs::drop_save_panel()
{
    // Destroying the callback unanswered is how a panel that never answers looks.
    (void)take_oldest(m_mutex, m_open_panels);
}

// The callbacks are swapped out so they run unlocked; a callback that shows another message adds
// it for a later close.
void FakeDialogs::close_messages()
{
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        callbacks.swap(m_open_message_callbacks);
    }
    for (auto& callback : callbacks)
        callback();
}

bool FakeDialogs::wait_for_messages(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait_bound, [&] { return m_messages.size() >= count; });
}

// FakeKeychain

std::optional<std::string> FakeKeychain::failure(const std::string& operation) const
{
    // Called with m_mutex held. A fail_all text wins over a text set for the single operation.
    if (m_fail_all)
        return m_fail_all;
    auto it = m_fail_operation.find(operation);
    if (it != m_fail_operation.end())
        return it->second;
    return std::nullopt;
}

Result<std::optional<std::string>> FakeKeychain::get(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (auto text = failure("get"))
        return make_error(*text);
    // Items are keyed by the pair of service and account.
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end())
        return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<void> FakeKeychain::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    if (auto text = failure("set"))
        return make_error(*text);
    // Per-account failures apply to set only, for any service, and are checked after the
    // per-operation failure.
    if (auto it = m_fail_writes_to.find(std::string(account)); it != m_fail_writes_to.end())
        return make_error(it->second);
    // Writing the same service and account again replaces the secret.
    m_items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

Result<bool> FakeKeychain::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (auto text = failure("remove"))
        return make_error(*text);
    // True only when an item was there to remove.
    return m_items.erase({std::string(service), std::string(account)}) > 0;
}

void FakeKeychain::fail_all(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail_all = std::move(text); }

void FakeKeychain::fail_operation(std::string operation, std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    if (text)
        m_fail_operation[operation] = *text;
    else
        m_fail_operation.erase(operation);
}

void FakeKeychain::fail_writes_to(std::string account, std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    if (text)
        m_fail_writes_to[account] = *text;
    else
        m_fail_writes_to.erase(account);
}

// Reads an item without any injected failure, for the test's own checks; put below writes the same
// way.
std::optional<std::string> FakeKeychain::peek(std::string_view service, std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end())
        return std::nullopt;
    return it->second;
}

void FakeKeychain::put(std::string_view service, std::string_view account, std::string secret)
{
    std::lock_guard lock(m_mutex);
    m_items[{std::string(service), std::string(account)}] = std::move(secret);
}

std::size_t FakeKeychain::size() const { std::lock_guard lock(m_mutex); return m_items.size(); }

// FakeOpener

Result<void> FakeOpener::open_url(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    // A throw text wins over a failure text, and neither records the URL.
    if (m_throw)
        throw std::runtime_error(*m_throw);
    if (m_fail)
        return make_error(*m_fail);
    m_opened.push_back(url);
    return {};
}

Result<void> FakeOpener::open_path(const std::filesystem::path& path)
{
    std::lock_guard lock(m_mutex);
    if (m_throw)
        throw std::runtime_error(*m_throw);
    if (m_fail)
        return make_error(*m_fail);
    // Paths are recorded as their string form alongside the URLs.
    m_opened.push_back(path.string());
    return {};
}

std::vector<std::string> FakeOpener::opened() const { std::lock_guard lock(m_mutex); return m_opened; }
void FakeOpener::fail(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_fail = std::move(text); }
void FakeOpener::throw_on_open(std::optional<std::string> text) { std::lock_guard lock(m_mutex); m_throw = std::move(text); }

// FakeClock

bool FakeTaskRunner::spawn(std::function<void(std::stop_token)> work)
{
    // With m_fail_spawns set, spawn throws as starting a thread does when resources run out,
    // instead of returning false.
    if (m_fail_spawns)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread can be started");
    return TaskRunner::spawn(std::move(work));
}

FakeClock::FakeClock()
    : m_now(std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + 9h)
{
}

std::chrono::system_clock::time_point FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::chrono::steady_clock::time_point FakeClock::steady_now()
{
    std::lock_guard lock(m_mutex);
    return m_steady;
}

// Records the duration and wakes waiters, then blocks until fake time reaches the deadline, a stop
// is asked, or end_sleeps runs. True only when the time came. At 09:00, sleeping 30 s returns true
// once advance or set_now moves now to 09:00:30; a zero duration returns at once unless stopped.
bool FakeClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    // The deadline is fixed at the call, so moving now backwards with set_now makes the sleep last
    // longer.
    auto deadline = m_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    m_sleeps.push_back(duration);
    m_changed.notify_all();
    m_changed.wait(lock, stop, [&] { return m_ended || m_now >= deadline; });
    return !stop.stop_requested() && !m_ended;
}

void FakeClock::end_sleeps()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

// Moves only the wall clock; steady_now stays where it was.
void FakeClock::set_now(std::chrono::system_clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    m_now = now;
    m_changed.notify_all();
}

// Moves both clocks by the same amount and wakes sleepers so they check their deadlines.
void FakeClock::advance(std::chrono::nanoseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    m_steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    m_changed.notify_all();
}

// Counts every sleep ever begun, not only those still waiting.
bool FakeClock::wait_for_sleeps(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, wait_bound, [&] { return m_sleeps.size() >= count; });
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

// FakeApp

ShellConfig config_with_cloud(std::string origin)
{
    auto config = build_time_config();
    config.cloud_origin = std::move(origin);
    return config;
}

FakeApp::FakeApp(LoopMode mode)
    : FakeApp(build_time_config(), mode)
{
}

FakeApp::FakeApp(ShellConfig config, LoopMode mode, Wiring wiring)
    : App(std::move(config))
{
    // Only Thread mode gets a loop; without one FakeWindows opens windows at once on the calling
    // thread.
    if (mode == LoopMode::Thread) {
        m_loop = std::make_unique<FakeLoop>();
        m_windows.set_loop(m_loop.get());
    }
    // Every path sits under m_root's path; only the temp, downloads and home directories are
    // created here.
    auto root = m_root.path();
    m_paths.app_data_dir = root / "data" / "sk.tovek.shell";
    m_paths.config_dir = root / "data" / "sk.tovek.shell";
    m_paths.log_dir = root / "logs" / "sk.tovek.shell";
    m_paths.temp_dir = root / "tmp";
    m_paths.downloads_dir = root / "Downloads";
    m_paths.home_dir = root / "home";
    m_paths.resource_dir = root / "resources";
    m_paths.executable = root / "bin" / "tovek-shell";
    std::filesystem::create_directories(*m_paths.temp_dir);
    std::filesystem::create_directories(*m_paths.downloads_dir);
    std::filesystem::create_directories(*m_paths.home_dir);
    // The windows are wired as the shell's start-up wires them, so every part
    // under test builds the windows the program builds.
    if (wiring == Wiring::Shell)
        shell::register_window_wiring(*this);
}

FakeApp::~FakeApp()
{
    // A task that does not heed its stop still ends its fake sleeps, so a
    // faulty loop fails its test instead of hanging the teardown.
    m_clock.end_sleeps();
    m_tasks.stop_all();
    // Work still queued runs while the fakes it uses are alive.
    m_loop.reset();
}

// Records the code instead of ending the program; tests read the codes back with exit_requests.
void FakeApp::request_exit(int code)
{
    std::lock_guard lock(m_exit_mutex);
    m_exits.push_back(code);
}

std::vector<int> FakeApp::exit_requests() const
{
    std::lock_guard lock(m_exit_mutex);
    return m_exits;
}

// LogCapture

namespace {

// Gives "?" for a value outside the four named levels.
const char* level_word(log::Level level)
{
    switch (level) {
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return "INFO";
    case log::Level::Warn: return "WARN";
    case log::Level::Error: return "ERROR";
    }
    return "?";
}

} // namespace

LogCapture::LogCapture(log::Level min_level)
{
    // Each record becomes one line of level word, target and message joined by single spaces, so
    // an Info record with target "session" and message "ready" becomes "INFO session ready".
    log::configure({[this](const log::Record& record) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(fmt::format("{} {} {}", level_word(record.level), record.target, record.message));
    }}, min_level);
}

// Configures no sink, so records stop reaching m_lines before this object goes away.
LogCapture::~LogCapture() { log::configure({}); }

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(std::string_view text) const
{
    std::lock_guard lock(m_mutex);
    // True when any captured line holds `text` anywhere, not only as the whole line.
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

} // namespace tovek::testing
