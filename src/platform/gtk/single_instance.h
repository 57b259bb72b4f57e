#pragma once

#include "common/posix_io.h"
#include "common/result.h"
#include "platform/launch_message.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace tovek::gtk {

// One shell per user session. The first launch holds a lock file in the
// user's runtime folder and listens on a Unix socket beside it; a later
// launch finds the lock taken, hands its arguments and working directory over
// the socket and ends. The socket works with or without a session bus and
// keeps the hand-over independent of the toolkit's own application object.
class SingleInstance {
public:
    enum class Outcome { First, HandedOver };

    // Claims the instance, or hands `launch` to the running one. `guard` is
    // set for the first instance only.
    static Result<Outcome> claim(const std::filesystem::path& runtime_dir, const std::string& bundle_id,
        const platform::Launch& launch, std::unique_ptr<SingleInstance>& guard);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts the listener thread; `on_launch` runs on it, once per later
    // launch, one after another.
    void listen(std::function<void(platform::Launch)> on_launch);

private:
    SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path);
    void serve(std::stop_token stop, const std::function<void(platform::Launch)>& on_launch);

    UniqueFd m_lock_fd;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::filesystem::path m_socket_path;
    std::jthread m_thread;
};

// The runtime folder the guard uses ($XDG_RUNTIME_DIR, else GLib's fallback).
std::filesystem::path runtime_dir();

} // namespace tovek::gtk
