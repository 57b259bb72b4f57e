// One shell per session: the guard in-process, and the real executable
// launched twice.
#include "harness.h"

#include "platform/gtk/single_instance.h"
#include "platform/launch_message.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace tovek::gtk {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, LaterLaunchesHandTheirArgumentsToTheFirst)
{
    testing::TempDir runtime;
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::claim(runtime.path(), "sk.tovek.test", {{"tovek-shell"}, "/"}, first).value(), SingleInstance::Outcome::First);
    ASSERT_TRUE(first);
    std::promise<platform::Launch> received;
    first->listen([&](platform::Launch launch) { received.set_value(std::move(launch)); });

    std::unique_ptr<SingleInstance> second;
    platform::Launch launch{{"/usr/bin/tovek-shell", "--recover-outbox", "a b", "čšž"}, "/home/uctovnik"};
    ASSERT_EQ(SingleInstance::claim(runtime.path(), "sk.tovek.test", launch, second).value(), SingleInstance::Outcome::HandedOver);
    EXPECT_FALSE(second);
    auto arrived = received.get_future();
    ASSERT_EQ(arrived.wait_for(desktop::wait_bound), std::future_status::ready);
    auto got = arrived.get();
    EXPECT_EQ(got.args, launch.args);
    EXPECT_EQ(got.cwd, launch.cwd);

    // Once the first instance has gone, the next launch is the first again.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(runtime / "sk.tovek.test.instance.sock"));
    ASSERT_EQ(SingleInstance::claim(runtime.path(), "sk.tovek.test", launch, second).value(), SingleInstance::Outcome::First);
}

TEST(SingleInstance, StaleSocketOfACrashedShellIsReplaced)
{
    testing::TempDir runtime;
    testing::write_file(runtime / "sk.tovek.test.instance.sock", "left behind");
    std::unique_ptr<SingleInstance> guard;
    ASSERT_EQ(SingleInstance::claim(runtime.path(), "sk.tovek.test", {{"tovek-shell"}, "/"}, guard).value(), SingleInstance::Outcome::First);
}

// A peer that connects and then trickles bytes without ever finishing must not
// keep the running shell from taking the next launch.
TEST(SingleInstance, TricklingPeerDoesNotBlockLaterLaunches)
{
    testing::TempDir runtime;
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::claim(runtime.path(), "sk.tovek.test", {{"tovek-shell"}, "/"}, first).value(), SingleInstance::Outcome::First);
    std::promise<platform::Launch> received;
    first->listen([&](platform::Launch launch) { received.set_value(std::move(launch)); });

    int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto socket_path = (runtime / "sk.tovek.test.instance.sock").string();
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A byte every 200 ms (the peer's pace, not a wait for anything) until
    // the later launch is through.
    std::mutex trickle_mutex;
    std::condition_variable_any paced;
    std::jthread trickle([&](std::stop_token stop) {
        std::unique_lock lock(trickle_mutex);
        while (!stop.stop_requested()) {
            if (::send(peer, "{", 1, MSG_NOSIGNAL) != 1)
                break;
            paced.wait_for(lock, stop, 200ms, [] { return false; });
        }
    });

    std::unique_ptr<SingleInstance> second;
    platform::Launch launch{{"tovek-shell", "--second"}, "/tmp"};
    auto outcome = SingleInstance::claim(runtime.path(), "sk.tovek.test", launch, second);
    trickle.request_stop();
    trickle.join();
    ::close(peer);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, SingleInstance::Outcome::HandedOver);
    auto arrived = received.get_future();
    ASSERT_EQ(arrived.wait_for(desktop::wait_bound), std::future_status::ready);
    EXPECT_EQ(arrived.get().args, launch.args);
}

// Another user who reaches the socket (loose permissions on the folder or the
// socket) cannot hand the shell a launch.
TEST(SingleInstance, LaunchesFromAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // A folder that the other user can reach (the test's own temporary
    // folder may sit inside a private one).
    char pattern[] = "/tmp/tovek-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path runtime(pattern);
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{runtime};
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::claim(runtime, "sk.tovek.test", {{"tovek-shell"}, "/"}, first).value(), SingleInstance::Outcome::First);
    std::atomic<int> launches{0};
    first->listen([&](platform::Launch) { ++launches; });
    auto socket_path = (runtime / "sk.tovek.test.instance.sock").string();
    ::chmod(runtime.c_str(), 0755);
    ::chmod(socket_path.c_str(), 0666);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    std::string message = platform::write_launch_message({{"tovek-shell", "--intruder"}, "/"});
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(3);
        (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1); // connected, but got no acknowledgement

    // Our own user's next launch still gets through, and only it arrives.
    std::unique_ptr<SingleInstance> second;
    ASSERT_EQ(SingleInstance::claim(runtime, "sk.tovek.test", {{"tovek-shell"}, "/"}, second).value(), SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(tovek::desktop::wait_until([&] { return launches == 1; }));
    EXPECT_EQ(launches, 1);
}

pid_t spawn(std::vector<std::string> args, const std::string& stdout_path)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* out = std::freopen(stdout_path.c_str(), "w", stdout);
        (void)out;
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SingleInstance, SecondShellHandsOverAndEndsAtOnceWithCodeZero)
{
    testing::TempDir out;
    std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    auto socket = runtime / (std::string("sk.tovek.shell") + ".instance.sock");
    pid_t first = spawn({TOVEK_SHELL_BINARY}, (out / "first.out").string());
    ASSERT_TRUE(desktop::wait_until([&] { return std::filesystem::exists(socket); }));

    auto started = std::chrono::steady_clock::now();
    pid_t second = spawn({TOVEK_SHELL_BINARY, "--recover-outbox", "a", "b", "c"}, (out / "second.out").string());
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // It ended before logging started: not one line on its standard output.
    EXPECT_EQ(testing::read_file(out / "second.out"), "");

    // The running shell tells the user the recovery has to wait.
    EXPECT_TRUE(desktop::wait_until([] {
        return desktop::command_output("xwininfo -root -tree").find("Obnova neodoslaných dokladov") != std::string::npos;
    })) << desktop::command_output("xwininfo -root -tree");

    // A request to end from outside (no exit code of the shell's own) ends it with 0.
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
}

} // namespace
} // namespace tovek::gtk
