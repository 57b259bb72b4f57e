#include "platform/gtk/single_instance.h"

#include "platform/gtk/gtk_compat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovek::gtk {
namespace {

constexpr std::size_t k_max_message = 1 << 20;
constexpr char k_ack = '\n';

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof(address.sun_path))
        return make_error("the runtime folder's path is too long for a socket: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Hands the launch to the running instance, which may still be binding its
// socket: retried for a short while.
Result<void> hand_over(const std::filesystem::path& socket_path, const platform::Launch& launch)
{
    ASSIGN_OR_RETURN(auto address, socket_address(socket_path));
    std::string message = platform::write_launch_message(launch);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string last_error;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return make_error(errno_text("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // The running shell answers at once; one that does not within a
            // few seconds is stuck, and this launch must not wait on it forever.
            timeval patience{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
            bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
            char ack = 0;
            bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1 && ack == k_ack;
            ::close(fd);
            if (acknowledged)
                return {};
            return make_error("the running shell did not take the launch");
        }
        last_error = errno_text("connect");
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return make_error("the running shell cannot be reached (" + last_error + ")");
}

} // namespace

std::filesystem::path runtime_dir() { return std::filesystem::path(g_get_user_runtime_dir()); }

Result<SingleInstance::Outcome> SingleInstance::claim(const std::filesystem::path& runtime_dir, const std::string& bundle_id,
    const platform::Launch& launch, std::unique_ptr<SingleInstance>& guard)
{
    std::error_code ignored;
    std::filesystem::create_directories(runtime_dir, ignored);
    auto lock_path = runtime_dir / (bundle_id + ".instance.lock");
    auto socket_path = runtime_dir / (bundle_id + ".instance.sock");

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return make_error(errno_text("open the instance lock"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        RETURN_IF_ERROR(hand_over(socket_path, launch));
        return Outcome::HandedOver;
    }

    // We hold the lock, so a socket file left here is stale.
    ::unlink(socket_path.c_str());
    ASSIGN_OR_RETURN(auto address, socket_address(socket_path));
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        ::close(lock_fd);
        return make_error(errno_text("socket"));
    }
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_fd, 8) != 0) {
        auto text = errno_text("listen on the instance socket");
        ::close(listen_fd);
        ::close(lock_fd);
        return make_error(text);
    }
    ::chmod(socket_path.c_str(), 0600);
    guard.reset(new SingleInstance(lock_fd, listen_fd, socket_path));
    return Outcome::First;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(lock_fd)
    , m_listen_fd(listen_fd)
    , m_socket_path(std::move(socket_path))
{
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
}

SingleInstance::~SingleInstance()
{
    if (m_thread.joinable()) {
        m_thread.request_stop();
        if (m_wake[1] >= 0)
            (void)!::write(m_wake[1], "x", 1);
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    for (int fd : {m_listen_fd, m_wake[0], m_wake[1], m_lock_fd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void SingleInstance::listen(std::function<void(platform::Launch)> on_launch)
{
    m_thread = std::jthread([this, on_launch = std::move(on_launch)](std::stop_token stop) { serve(stop, on_launch); });
}

void SingleInstance::serve(std::stop_token stop, const std::function<void(platform::Launch)>& on_launch)
{
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, m_wake[0] >= 0 ? 2 : 1, m_wake[0] >= 0 ? -1 : 200) < 0 && errno != EINTR)
            return;
        if (stop.stop_requested())
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            continue;
        // Only our own user may hand us a launch, however loose the folder's
        // or the socket's permissions turn out to be.
        ucred peer{};
        socklen_t peer_size = sizeof(peer);
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid()) {
            ::close(client);
            continue;
        }
        // A client gets two seconds in all to send its launch, so neither a
        // silent nor a trickling one can hold up later launches or shutdown.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string message;
        char buffer[4096];
        bool complete = false;
        while (message.size() <= k_max_message && !stop.stop_requested()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd wait[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(wait, m_wake[0] >= 0 ? 2 : 1, static_cast<int>(m_wake[0] >= 0 ? left : std::min<long long>(left, 200))) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (!(wait[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(got));
        }
        auto launch = complete ? platform::read_launch_message(message) : Result<platform::Launch>(make_error("incomplete"));
        if (launch.ok())
            (void)!write_all(client, std::string_view(&k_ack, 1));
        ::close(client);
        if (launch.ok() && on_launch)
            on_launch(std::move(launch).value());
    }
}

} // namespace tovek::gtk
