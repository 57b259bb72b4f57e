#include "common/posix_io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>

namespace tovek {
namespace {

constexpr std::size_t k_read_chunk = 64 * 1024;

// A hidden name beside `target` that no other writer picks: the target's
// name, eight random bytes in hex and ".part".
std::filesystem::path random_sibling(const std::filesystem::path& target)
{
    unsigned char random[8] = {};
    if (::getentropy(random, sizeof random) != 0) {
        // Never expected on Linux; the exclusive create below still keeps
        // two writers apart, one of them then failing.
        auto seed = reinterpret_cast<std::uintptr_t>(&target) ^ static_cast<std::uintptr_t>(::getpid());
        for (auto& byte : random) {
            byte = static_cast<unsigned char>(seed);
            seed >>= 8;
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : random) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return target.parent_path() / ("." + target.filename().string() + "." + hex + ".part");
}

// The open of the new file: exclusive for a random name, so we never write
// into someone else's file; a fixed name belongs to its one writer and a
// stale copy is truncated.
UniqueFd open_new_file(const std::filesystem::path& part, bool fixed)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fixed ? O_TRUNC : O_EXCL);
    return UniqueFd(::open(part.c_str(), flags, 0666));
}

void sync_folder(const std::filesystem::path& folder)
{
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

} // namespace

Result<void> UniqueFd::close()
{
    int result = ::close(release());
    if (result != 0)
        return make_error(system_error_text(errno));
    return {};
}

std::string system_error_text(int error) { return std::system_category().message(error); }

namespace {

Result<void> write_loop(int fd, std::string_view bytes, Channel channel)
{
    while (!bytes.empty()) {
        ssize_t written = channel == Channel::Socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                     : ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return make_error(system_error_text(errno));
        }
        if (written == 0)
            return make_error(system_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A pipe has no MSG_NOSIGNAL: SIGPIPE is blocked for this thread while it
// writes, and one it raised is taken before the old mask comes back.
Result<void> write_to_pipe(int fd, std::string_view bytes)
{
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    auto written = write_loop(fd, bytes, Channel::File);
    if (!written.ok() && !sigismember(&previous, SIGPIPE)) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

} // namespace

Result<void> write_all(int fd, std::string_view bytes, Channel channel)
{
    if (channel == Channel::Pipe)
        return write_to_pipe(fd, bytes);
    return write_loop(fd, bytes, channel);
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit, FollowLinks follow)
{
    // Not blocking, so a FIFO put in the file's place cannot hold us up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow == FollowLinks::No ? O_NOFOLLOW : 0)));
    if (!fd)
        return make_error(system_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return make_error(system_error_text(errno));
    if (S_ISDIR(info.st_mode))
        return make_error(system_error_text(EISDIR));
    if (!S_ISREG(info.st_mode))
        return make_error("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return make_error("larger than " + std::to_string(limit) + " bytes");

    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[k_read_chunk];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error(system_error_text(errno));
        }
        if (got == 0)
            return text;
        // The file may grow while we read it.
        if (text.size() + static_cast<std::size_t>(got) > limit)
            return make_error("larger than " + std::to_string(limit) + " bytes");
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, FollowLinks follow)
{
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (follow == FollowLinks::No)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd)
        return make_error(system_error_text(errno));
    RETURN_IF_ERROR(write_all(fd.get(), bytes));
    return fd.close();
}

Result<void> write_new_file_and_rename(const std::filesystem::path& path, std::string_view bytes, const TempName& temp)
{
    std::error_code ec;
    auto target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (ec)
            return write_whole_file(path, bytes, FollowLinks::Yes); // a dangling link: let the write create its target
        target = resolved;
    }

    bool fixed = !temp.fixed.empty();
    auto part = fixed ? target.parent_path() / temp.fixed : random_sibling(target);
    UniqueFd fd = open_new_file(part, fixed);
    if (!fd) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            return write_whole_file(target, bytes, FollowLinks::Yes);
        return make_error(system_error_text(errno));
    }

    auto fail = [&](const std::string& text) -> Result<void> {
        fd.reset();
        ::unlink(part.c_str());
        return make_error(text);
    };

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(fd.get(), existing.st_mode & 07777);
        [[maybe_unused]] int ignored = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    if (auto written = write_all(fd.get(), bytes); !written.ok())
        return fail(written.error());
    if (::fsync(fd.get()) != 0)
        return fail(system_error_text(errno));
    if (auto closed = fd.close(); !closed.ok())
        return fail(closed.error());
    if (::rename(part.c_str(), target.c_str()) != 0)
        return fail(system_error_text(errno));
    sync_folder(target.parent_path());
    return {};
}

} // namespace tovek
