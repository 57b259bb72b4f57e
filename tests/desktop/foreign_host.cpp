#include "foreign_host.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>

extern "C" char** environ;

namespace tovek::desktop {
namespace {

constexpr int port = 8080;
constexpr std::string_view namespace_prefix = "tovek-test-";

// Runs `ip` with `args`, its output dropped; true when it succeeded.
bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces an earlier test run made and could not remove (it was killed):
// their process is gone.
void remove_abandoned_namespaces()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(namespace_prefix))
            continue;
        auto owner = name.substr(namespace_prefix.size());
        if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!std::filesystem::exists("/proc/" + owner))
            ip({"netns", "del", name});
    }
}

} // namespace

ForeignHost::ForeignHost()
{
    // One /30 of 10.213.0.0/16 per test process, so tests that run at the
    // same time never share an address.
    auto pid = static_cast<unsigned>(::getpid());
    unsigned block = pid % 16384;
    std::string prefix = "10.213." + std::to_string(block / 64) + ".";
    m_outer_address = prefix + std::to_string((block % 64) * 4 + 1);
    m_inner_address = prefix + std::to_string((block % 64) * 4 + 2);
    m_namespace = std::string(namespace_prefix) + std::to_string(pid);
    m_outer = "tvo" + std::to_string(pid);
    m_inner = "tvi" + std::to_string(pid);
    m_available = make();
    if (!m_available)
        remove();
}

ForeignHost::~ForeignHost() { remove(); }

bool ForeignHost::make()
{
    remove_abandoned_namespaces();
    if (!ip({"netns", "add", m_namespace})) {
        m_why_not = "cannot make a network namespace here (ip netns add failed; the tests need root)";
        return false;
    }
    m_made = true;
    bool linked = ip({"link", "add", m_outer, "type", "veth", "peer", "name", m_inner, "netns", m_namespace})
        && ip({"addr", "add", m_outer_address + "/30", "dev", m_outer}) && ip({"link", "set", m_outer, "up"})
        && ip({"-n", m_namespace, "addr", "add", m_inner_address + "/30", "dev", m_inner})
        && ip({"-n", m_namespace, "link", "set", m_inner, "up"});
    if (!linked) {
        m_why_not = "cannot make a veth pair into the namespace";
        return false;
    }

    m_server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back("GET " + request.path);
        response.set_content("<!doctype html><title>elsewhere</title>", "text/html");
    });
    m_server.Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back("POST " + request.path);
        response.set_content("posted", "text/plain");
    });
    // The server's socket is made inside the namespace: its thread enters it
    // first (a thread may change its own network namespace).
    std::promise<bool> bound;
    auto bound_answer = bound.get_future();
    m_thread = std::thread([this, &bound] {
        int fd = ::open(("/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!entered || !m_server.bind_to_port(m_inner_address, port)) {
            bound.set_value(false);
            return;
        }
        bound.set_value(true);
        m_server.listen_after_bind();
    });
    if (bound_answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !bound_answer.get()) {
        m_why_not = "cannot serve inside the namespace";
        return false;
    }
    if (!answers("/reachable")) {
        m_why_not = "the namespace's server does not answer over the veth pair";
        return false;
    }
    return true;
}

void ForeignHost::remove()
{
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
    // Removing the namespace removes the pair with it.
    if (std::exchange(m_made, false))
        ip({"netns", "del", m_namespace});
}

std::string ForeignHost::origin() const { return "http://" + m_inner_address + ":" + std::to_string(port); }

std::vector<std::string> ForeignHost::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool ForeignHost::answers(const std::string& path)
{
    httplib::Client client(m_inner_address, port);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    auto result = client.Get(path);
    return result && result->status == 200;
}

} // namespace tovek::desktop
