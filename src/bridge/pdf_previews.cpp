#include "bridge/file_commands.h"

#include "common/log.h"
#include "common/posix_io.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tovek::bridge {
namespace {

constexpr std::string_view log_target = "tovek_shell::bridge";

// Makes the preview folder. On a shared temporary folder another user could
// have put a folder or a link there first, so the folder is made private and
// anything that is not this user's own real folder is refused.
Result<void> ensure_preview_dir(const std::filesystem::path& dir)
{
    auto failed = [](std::string reason) { return make_error("Dočasný priečinok sa nepodarilo vytvoriť: " + reason); };
    std::error_code ec;
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
        return failed(system_error_text(ec.value()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failed(system_error_text(errno));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return failed(system_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return failed(dir.string() + " is not a folder of this user");
    // An existing folder open to others would let them swap a preview
    // before the viewer reads it.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return failed(system_error_text(errno));
    return {};
}

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point now)
{
    auto since = now.time_since_epoch();
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The second name of a preview whose first write failed: the stem, a hyphen,
// the current milliseconds and the cleaned name's own extension.
std::string second_preview_name(const std::string& name, std::uint64_t milliseconds)
{
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "pdf" : name.substr(dot + 1);
    return stem + "-" + std::to_string(milliseconds) + "." + extension;
}

bool has_pdf_extension(const std::string& file_name)
{
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string_view extension(file_name.c_str() + dot + 1);
    if (extension.size() != 3)
        return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(extension[0]) == 'p' && lower(extension[1]) == 'd' && lower(extension[2]) == 'f';
}

// Whole seconds since the epoch from `modified` to `now`, or none when
// `modified` lies after `now`. The file's time stays in the file system's own
// seconds and nanoseconds: a clock duration in nanoseconds cannot hold every
// time a file may carry (past the year 2262, before 1678).
std::optional<std::uint64_t> age_in_seconds(const struct timespec& modified, std::chrono::system_clock::time_point now)
{
    auto since_epoch = now.time_since_epoch();
    auto now_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    std::int64_t now_sec = now_seconds.count();
    std::int64_t now_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - now_seconds).count();
    if (modified.tv_sec > now_sec || (modified.tv_sec == now_sec && modified.tv_nsec > now_nsec))
        return std::nullopt;
    // Both are 64-bit signed and now >= modified, so the difference fits an
    // unsigned 64-bit value; the unsigned subtraction gives it exactly.
    auto age = static_cast<std::uint64_t>(now_sec) - static_cast<std::uint64_t>(modified.tv_sec);
    if (now_nsec < modified.tv_nsec)
        --age;
    return age;
}

bool is_due(const struct stat& info, std::uint64_t max_age_seconds, std::chrono::system_clock::time_point now)
{
    if (!S_ISREG(info.st_mode))
        return false;
    if (max_age_seconds == 0)
        return true;
    // The entry was read, so its modification time is known; one in the future stays.
    auto age = age_in_seconds(info.st_mtim, now);
    return age && *age >= max_age_seconds;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The preview folder opened for listing, only when it is this user's own real
// folder: a link put in its place (the temporary folder may be shared) is not
// followed, so the sweep never reaches into another folder.
std::unique_ptr<DIR, DirCloser> open_own_folder(const std::filesystem::path& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid())
        return nullptr;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.get()));
    if (listing)
        fd.release(); // the listing owns it now
    return listing;
}

} // namespace

std::filesystem::path preview_dir(platform::App& app)
{
    auto temp = app.paths().temp_dir;
    if (!temp) {
        std::error_code ec;
        temp = std::filesystem::temp_directory_path(ec);
        if (ec)
            temp = "/tmp";
    }
    return *temp / app.config().bundle_id;
}

Result<std::string> open_pdf(platform::App& app, std::string name, platform::PayloadText data)
{
    RETURN_IF_ERROR(decode_file_data_in_place(data));
    std::string_view bytes = data.view();
    auto dir = preview_dir(app);
    RETURN_IF_ERROR(ensure_preview_dir(dir));

    std::string file_name = sanitize_file_name(name, "pdf");
    auto path = dir / file_name;
    if (!write_whole_file(path, bytes, FollowLinks::No).ok()) {
        path = dir / second_preview_name(file_name, milliseconds_since_epoch(app.clock().now()));
        if (auto written = write_whole_file(path, bytes, FollowLinks::No); !written.ok())
            return make_error("Dočasný súbor sa nepodarilo zapísať: " + written.error());
    }

    if (auto opened = app.opener().open_path(path); !opened.ok())
        return make_error("PDF sa nepodarilo otvoriť: " + opened.error());
    return std::string(R"({"opened":true})");
}

void sweep_pdf_previews(platform::App& app, std::uint64_t max_age_seconds)
{
    auto now = app.clock().now();
    auto listing = open_own_folder(preview_dir(app));
    if (!listing)
        return;

    // Entries are judged and removed relative to the opened folder, so
    // nothing outside it is touched even when its path changes meanwhile.
    int dir_fd = ::dirfd(listing.get());
    std::size_t removed = 0;
    while (auto* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !has_pdf_extension(std::string(name)))
            continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
            || !is_due(info, max_age_seconds, now))
            continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0)
            ++removed;
    }
    if (removed > 0)
        log::info(log_target, "removed {} PDF preview(s) from the temp folder", removed);
}

} // namespace tovek::bridge
