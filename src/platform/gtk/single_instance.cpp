/*
 * Keeps one shell per user session: an exclusive flock on a lock file in the runtime folder
 * decides the first instance, which binds a Unix socket beside it, while any later launch connects
 * to that socket and sends its launch message. claim sorts a process into one side or the other
 * and builds the guard only for the first. listen starts a jthread whose serve loop accepts one
 * connection at a time, checks the peer's uid, reads one message within two seconds, answers with
 * a single newline byte and hands the parsed launch to the callback. The destructor stops that
 * thread through a self-pipe, then removes the socket file.
 */
#include "platform/gtk/single_instance.h"

#include "platform/gtk/gtk_compat.h"

#include "common/boundary.h"
#include "common/posix_io.h"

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

// Reading stops once the message grows past this size; it then counts as incomplete and is refused
// without an answer.
constexpr std::size_t k_max_message = 1 << 20;
// The listener writes this byte only after it has parsed a launch, and hand_over counts the launch
// as delivered only when it reads exactly this byte.
constexpr char k_ack = '\n';

// Reads errno, so it has to be called right after the call that failed, before anything else can
// change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // sun_path must also hold the terminating NUL, so a path exactly as long as the field is
    // refused; the memcpy below copies size() + 1 bytes to include that NUL.
    if (text.size() >= sizeof(address.sun_path))
        return make_error("the runtime folder's path is too long for a socket: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Hands the launch to the running instance, which may still be binding its
// socket: retried for a short while.
Result<void> hand_over(const std::filesystem::path& socket_path, const platform::Launch& launch)
{
    ASSIGN_OR_RETURN(auto address, socket_address(socket_path));
    std::string message = platform::write_launch_message(launch);
    // Retries run 50 ms apart for five seconds, about a hundred connect attempts, which covers the
    // time between the other instance taking the lock and calling listen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string last_error;
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket)
            return make_error(errno_text("socket"));
        int fd = socket.get();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // The running shell answers at once; one that does not within a
            // few seconds is stuck, and this launch must not wait on it forever.
            timeval patience{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
            // shutdown(SHUT_WR) sends end-of-file, and the listener parses the message only after
            // it sees that end-of-file.
            bool sent = write_all(fd, message, Channel::Socket).ok() && ::shutdown(fd, SHUT_WR) == 0;
            char ack = 0;
            bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1 && ack == k_ack;
            if (acknowledged)
                return {};
            // There is no retry once connected: a send failure or a missing acknowledgement is
            // reported at once.
            return make_error("the running shell did not take the launch");
        }
        // Only the most recent connect failure is kept, for the final error message.
        last_error = errno_text("connect");
        socket.reset();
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
    // Errors are ignored here; if the folder is missing, the open of the lock file fails and
    // reports it.
    std::filesystem::create_directories(runtime_dir, ignored);
    auto lock_path = runtime_dir / (bundle_id + ".instance.lock");
    auto socket_path = runtime_dir / (bundle_id + ".instance.sock");

    UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_fd)
        return make_error(errno_text("open the instance lock"));
    // LOCK_NB makes a held lock fail at once instead of blocking, and any failure is taken to mean
    // another instance is running. The kernel drops the lock when its holder's descriptor closes,
    // so a lock file left by a dead process does not block a new first instance.
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Closed before the hand-over so this process does not keep the file open through up to
        // five seconds of retries.
        lock_fd.reset();
        RETURN_IF_ERROR(hand_over(socket_path, launch));
        return Outcome::HandedOver;
    }

    // We hold the lock, so a socket file left here is stale.
    ::unlink(socket_path.c_str());
    ASSIGN_OR_RETURN(auto address, socket_address(socket_path));
    UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd)
        return make_error(errno_text("socket"));
    // bind fails on an existing path, which is why the stale file is unlinked first.
    if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_fd.get(), 8) != 0)
        return make_error(errno_text("listen on the instance socket"));
    ::chmod(socket_path.c_str(), 0600);
    // The constructor is private, so the guard is built with new rather than make_unique.
    guard.reset(new SingleInstance(std::move(lock_fd), std::move(listen_fd), socket_path));
    return Outcome::First;
}

SingleInstance::SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path)
    : m_lock_fd(std::move(lock_fd))
    , m_listen_fd(std::move(listen_fd))
    , m_socket_path(std::move(socket_path))
{
    // Self-pipe used to wake serve's poll. If pipe2 fails, the wake descriptors stay empty and
    // serve polls with a 200 ms timeout instead, checking the stop token after each timeout.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wake_read.reset(wake[0]);
        m_wake_write.reset(wake[1]);
    }
}

SingleInstance::~SingleInstance()
{
    // Request stop, write the wake byte, then join, in that order; without the byte, a listener
    // blocked in poll(-1) would never return and join would hang.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        if (m_wake_write)
            (void)write_all(m_wake_write.get(), "x");
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
}

void SingleInstance::listen(std::function<void(platform::Launch)> on_launch)
{
    m_thread = std::jthread([this, on_launch = std::move(on_launch)](std::stop_token stop) {
        guard_boundary("the launch listener", [&] { serve(stop, on_launch); });
    });
}

void SingleInstance::serve(std::stop_token stop, const std::function<void(platform::Launch)>& on_launch)
{
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{m_listen_fd.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
        // With the pipe, poll blocks until a connection or the wake byte arrives; without it, poll
        // returns every 200 ms. Any error other than EINTR ends the listener.
        if (::poll(fds, m_wake_read.get() >= 0 ? 2 : 1, m_wake_read.get() >= 0 ? -1 : 200) < 0 && errno != EINTR)
            return;
        if (stop.stop_requested())
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // The connection is non-blocking, so recv never waits past the client's deadline.
        UniqueFd connection(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection)
            continue;
        int client = connection.get();
        // Only our own user may hand us a launch, however loose the folder's
        // or the socket's permissions turn out to be.
        ucred peer{};
        socklen_t peer_size = sizeof(peer);
        // A rejected peer's connection is closed when the loop continues, and it gets no
        // acknowledgement.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid())
            continue;
        // A client gets two seconds in all to send its launch, so neither a
        // silent nor a trickling one can hold up later launches or shutdown.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string message;
        char buffer[4096];
        bool complete = false;
        // With 4096-byte reads, after 257 full reads the message holds 1052672 bytes, more than
        // 1048576, so the loop ends and the message counts as incomplete.
        while (message.size() <= k_max_message && !stop.stop_requested()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd wait[2] = {{client, POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
            // The timeout is the time left before the deadline, capped at 200 ms when there is no
            // wake pipe so that a stop request is still noticed.
            if (::poll(wait, m_wake_read.get() >= 0 ? 2 : 1, static_cast<int>(m_wake_read.get() >= 0 ? left : std::min<long long>(left, 200))) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // POLLHUP and POLLERR also lead on to recv, which then reports end-of-file or the
            // error.
            if (!(wait[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // Only an orderly end-of-file (0) marks the message complete; a read error leaves it
            // incomplete.
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            message.append(buffer, static_cast<std::size_t>(got));
        }
        auto launch = complete ? platform::read_launch_message(message) : Result<platform::Launch>(make_error("incomplete"));
        // The acknowledgement is sent and the connection closed before the callback runs, so the
        // launching process can exit without waiting on the callback.
        if (launch.ok())
            (void)write_all(client, std::string_view(&k_ack, 1), Channel::Socket);
        connection.reset();
        if (launch.ok() && on_launch)
            guard_boundary("a second launch", [&] { on_launch(std::move(launch).value()); });
    }
}

} // namespace tovek::gtk
