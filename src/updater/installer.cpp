#include "updater/installer.h"

#include "common/log.h"
#include "common/posix_io.h"
#include "updater/start_check.h"

#include <archive.h>
#include <fmt/format.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

namespace tovek::updater {
namespace {

constexpr std::string_view target = "tovek_shell::updater";

// Bounds on what a package may unpack to, so a damaged or hostile archive
// cannot fill the disk or exhaust memory.
constexpr std::uint64_t max_unpacked_bytes = 4ull * 1024 * 1024 * 1024;
constexpr std::size_t max_entries = 100'000;
constexpr std::size_t max_path_bytes = 4096;
constexpr std::size_t max_depth = 32;
constexpr std::size_t max_version_file_bytes = 256;
// Room a package needs beyond its bytes: what the file system spends on each
// entry (a block's rounding, an inode), and a reserve, so that an update
// never leaves the disk full for everything else.
constexpr std::uint64_t room_per_entry = 4096;
constexpr std::uint64_t room_reserve = 32ull * 1024 * 1024;
// Files from this size on are reserved whole before they are written.
constexpr la_int64_t preallocate_from = 1024 * 1024;

constexpr std::array<std::pair<InstallStep, std::string_view>, 6> step_names{{
    {InstallStep::Unpacking, "unpacking"},
    {InstallStep::Unpacked, "unpacked"},
    {InstallStep::Checked, "checked"},
    {InstallStep::Exchanged, "exchanged"},
    {InstallStep::Committed, "committed"},
    {InstallStep::Cleaned, "cleaned"},
}};

Error system_error(std::string_view what, int error) { return make_error(std::string(what) + ": " + system_error_text(error)); }

// Takes the next component off the front of `path`; "" and "." are
// components too, which the callers skip.
std::string_view next_component(std::string_view& path)
{
    auto slash = path.find('/');
    auto component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    return component;
}

// The components of a relative path; none when it is absolute or climbs out.
std::optional<std::vector<std::string>> relative_components(std::string_view path)
{
    if (path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> components;
    while (!path.empty()) {
        auto component = next_component(path);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::nullopt;
        components.emplace_back(component);
    }
    return components;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A path inside the new folder as one text, for looking it up.
std::string joined(const std::vector<std::string>& components)
{
    std::string text;
    for (const auto& component : components) {
        text += component;
        text += '/';
    }
    return text;
}

std::string random_suffix()
{
    std::array<unsigned char, 6> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string text;
    for (unsigned char byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

Result<UniqueFd> open_dir_at(int dir, const std::string& name)
{
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return system_error("cannot open a folder of the package", errno);
    return fd;
}

// The process's umask, read without changing it (umask() would, for every
// thread at once); all bits when it cannot be read, so that every mode is set
// explicitly.
mode_t process_umask()
{
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status)
        return 07777;
    std::array<char, 4096> text{};
    auto read = ::read(status.get(), text.data(), text.size());
    if (read <= 0)
        return 07777;
    std::string_view view(text.data(), static_cast<std::size_t>(read));
    constexpr std::string_view key = "\nUmask:\t";
    auto at = view.find(key);
    if (at == std::string_view::npos)
        return 07777;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (auto pos = at + key.size(); pos < view.size() && view[pos] >= '0' && view[pos] <= '7' && digits < 4; ++pos, ++digits)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(view[pos] - '0'));
    return digits == 0 ? 07777 : mask;
}

Result<void> sync_fd(int fd, std::string_view what)
{
    if (::fsync(fd) != 0)
        return system_error(what, errno);
    return {};
}

// An install holds this lock on each folder it works on (the new one and
// the installation folder, which the swap moves to the new one's name) until
// it ends; the lock ends with its process, so only a live install holds one.
// Whether this process took it; an error when the lock cannot be asked for.
Result<bool> try_lock_folder(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    return system_error("cannot lock a folder of the installation", errno);
}

// Whether `name` in `parent` is still the folder open as `fd`.
bool still_named(int parent, const std::string& name, int fd)
{
    struct stat named{};
    struct stat open{};
    return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev
        && named.st_ino == open.st_ino;
}

InstallError refused(Error error) { return {InstallFailure::Refused, std::move(error.text)}; }

// What the file system holding the new folder has left for it.
struct Room {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> inodes; // none where the file system does not count them
};

Result<Room> room_at(int fd)
{
    struct statvfs fs{};
    if (::fstatvfs(fd, &fs) != 0)
        return system_error("cannot inspect the installation's file system", errno);
    Room room;
    auto block = static_cast<std::uint64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    auto blocks = static_cast<std::uint64_t>(fs.f_bavail);
    room.bytes = block != 0 && blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
    if (fs.f_files != 0)
        room.inodes = static_cast<std::uint64_t>(fs.f_favail);
    return room;
}

std::uint64_t room_needed(std::uint64_t bytes, std::uint64_t entries) { return bytes + entries * room_per_entry + room_reserve; }

bool room_for_any_package(const Room& room)
{
    return room.bytes >= room_needed(max_unpacked_bytes, max_entries) && (!room.inodes || *room.inodes >= max_entries);
}

// What a package declares it unpacks to, added up from its headers alone.
struct Declared {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    bool fits = true; // whether the file system has room for it
};

struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

Result<ArchiveHandle> open_package(std::string_view package)
{
    ArchiveHandle reader(archive_read_new());
    if (!reader)
        return make_error("cannot read the package: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return make_error("the package is not a gzip tar archive");
    return reader;
}

Error damaged_at(std::size_t index) { return make_error(fmt::format("the package is damaged at entry {}", index)); }

// Adds up the sizes the package's headers declare, refusing a package beyond
// the bounds before any byte of it is written, and tells whether `room`
// holds it with the reserve. Stops at the first header that no longer fits,
// so a header declaring a terabyte is not read past.
Result<Declared> declared_size(std::string_view package, const Room& room)
{
    ASSIGN_OR_RETURN(auto reader, open_package(package));
    Declared declared;
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return declared;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return damaged_at(index);
        if (index >= max_entries)
            return make_error("the package holds too many entries");
        ++declared.entries;
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry)) {
            auto size = archive_entry_size(entry);
            if (size < 0 || static_cast<std::uint64_t>(size) > max_unpacked_bytes - declared.bytes)
                return make_error("the package unpacks to too many bytes");
            declared.bytes += static_cast<std::uint64_t>(size);
        }
        if (room_needed(declared.bytes, declared.entries) > room.bytes || (room.inodes && declared.entries > *room.inodes)) {
            declared.fits = false;
            return declared;
        }
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
            return damaged_at(index);
    }
}

// Writes the package's application folder below `root`, a new empty folder.
// Every file is created new (never through a link, never over another file);
// the caller flushes the whole tree once it is written.
class Unpacker {
public:
    Unpacker(int root, std::vector<std::string> app_dir, const InstallStepHook& hook)
        : m_root(root)
        , m_app_dir(std::move(app_dir))
        , m_hook(hook)
    {
    }

    Result<void, InstallError> unpack(std::string_view package)
    {
        auto room = room_at(m_root);
        if (!room)
            return refused(std::move(room).take_error());
        // On a disk with room for the largest tree the bounds admit, every
        // package they admit fits, and the bounds are checked entry by entry
        // as it is written; only a fuller disk needs the pass over the
        // headers (a second decompression) before anything is written.
        if (!room_for_any_package(*room)) {
            auto declared = declared_size(package, *room);
            if (!declared)
                return refused(std::move(declared).take_error());
            if (!declared->fits)
                return InstallError{InstallFailure::NoRoom, "the installation's file system has no room for the new version"};
        }
        if (auto written = write_entries(package); !written)
            return refused(std::move(written).take_error());
        return {};
    }

private:
    Result<void> write_entries(std::string_view package)
    {
        ASSIGN_OR_RETURN(auto reader, open_package(package));
        for (std::size_t index = 0;; ++index) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return damaged_at(index);
            if (index >= max_entries)
                return make_error("the package holds too many entries");
            RETURN_IF_ERROR(unpack_entry(reader.get(), entry, index));
        }
        if (!m_found_app_dir)
            return make_error("the package holds no application folder");
        return {};
    }

    Result<void> unpack_entry(archive* reader, archive_entry* entry, std::size_t index)
    {
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name)
            return make_error(fmt::format("entry {} of the package has no readable name", index));
        std::string_view name(raw_name);
        if (name.size() > max_path_bytes)
            return make_error(fmt::format("entry {} of the package has too long a name", index));
        auto components = relative_components(name);
        if (!components)
            return make_error(fmt::format("entry {} of the package points outside its folder", index));
        // Everything outside the application folder (the link in bin/, the
        // folders above) stays as the installed tree has it.
        if (!starts_with(*components, m_app_dir))
            return {};
        m_found_app_dir = true;
        std::vector<std::string> inside(components->begin() + static_cast<std::ptrdiff_t>(m_app_dir.size()), components->end());
        if (inside.empty())
            return {};
        if (inside.size() > max_depth)
            return make_error(fmt::format("entry {} of the package lies too deep", index));

        if (archive_entry_hardlink(entry))
            return make_error(fmt::format("entry {} of the package is a hard link", index));
        auto mode = archive_entry_perm(entry) & 0755;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            return make_dir(inside, mode | 0700);
        case AE_IFREG:
            return write_file(reader, entry, inside, mode | 0600, index);
        case AE_IFLNK:
            return make_link(entry, inside, index);
        default:
            return make_error(fmt::format("entry {} of the package is neither a file, a folder nor a link", index));
        }
    }

    // Opens the folder of the first `count` components (inside the new
    // folder), creating the missing ones; no link is followed on the way.
    // The descriptor is lent: it stays open until the next call. Entries of
    // one folder follow each other in a package, so the folders of the last
    // path stay open and are reused while each is still the one under its
    // name (a folder replaced meanwhile, by a link or anything else, is
    // opened anew, which refuses a link); that costs one lookup per folder
    // instead of a creation, an open and a close.
    Result<int> open_path(const std::vector<std::string>& components, std::size_t count)
    {
        count = std::min(count, components.size());
        std::size_t kept = 0;
        while (kept < count && kept < m_open.size() && m_open[kept].name == components[kept] && still_open_here(kept))
            ++kept;
        m_open.resize(kept);
        for (std::size_t i = kept; i < count; ++i) {
            int parent = i == 0 ? m_root : m_open[i - 1].fd.get();
            if (::mkdirat(parent, components[i].c_str(), 0755) != 0 && errno != EEXIST)
                return system_error("cannot create a folder of the package", errno);
            ASSIGN_OR_RETURN(auto next, open_dir_at(parent, components[i]));
            struct stat info{};
            if (::fstat(next.get(), &info) != 0)
                return system_error("cannot open a folder of the package", errno);
            m_open.push_back(OpenFolder{components[i], std::move(next), info.st_dev, info.st_ino});
        }
        return count == 0 ? m_root : m_open[count - 1].fd.get();
    }

    // Whether the open folder at `depth` is still the folder under its name.
    bool still_open_here(std::size_t depth) const
    {
        int parent = depth == 0 ? m_root : m_open[depth - 1].fd.get();
        const auto& folder = m_open[depth];
        struct stat named{};
        return ::fstatat(parent, folder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) && named.st_dev == folder.dev
            && named.st_ino == folder.ino;
    }

    Result<void> make_dir(const std::vector<std::string>& inside, mode_t mode)
    {
        ASSIGN_OR_RETURN(int parent, open_path(inside, inside.size() - 1));
        const auto& name = inside.back();
        if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
            return system_error("cannot create a folder of the package", errno);
        // A folder named twice, or after a file in it, is fine; anything else
        // in its place (a file, a link) is refused by the open.
        ASSIGN_OR_RETURN(auto dir, open_dir_at(parent, name));
        if (::fchmod(dir.get(), mode) != 0)
            return system_error("cannot set the permissions of a folder", errno);
        return {};
    }

    Result<void> write_file(archive* reader, archive_entry* entry, const std::vector<std::string>& inside, mode_t mode, std::size_t index)
    {
        // The header's size is the package's word, not yet a byte written: a
        // size beyond what the bound has left is refused before the file is
        // made.
        la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > max_unpacked_bytes - m_bytes)
            return make_error("the package unpacks to too many bytes");
        ASSIGN_OR_RETURN(int parent, open_path(inside, inside.size() - 1));
        // Made with its mode at once; only where the process's umask takes
        // bits away are they set afterwards.
        UniqueFd file(::openat(parent, inside.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) {
            if (errno == EEXIST)
                return make_error(fmt::format("entry {} of the package names a file twice", index));
            return system_error("cannot create a file of the package", errno);
        }
        // A large file is reserved whole to keep it in one piece, never beyond
        // what the bound has left (checked above).
        if (declared >= preallocate_from)
            (void)::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(declared));

        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
            if (read < 0)
                return damaged_at(index);
            if (read == 0)
                break;
            m_bytes += static_cast<std::uint64_t>(read);
            if (m_bytes > max_unpacked_bytes)
                return make_error("the package unpacks to too many bytes");
            RETURN_IF_ERROR(write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read))));
        }
        if ((mode & m_umask) != 0 && ::fchmod(file.get(), mode) != 0)
            return system_error("cannot set the permissions of a file", errno);
        RETURN_IF_ERROR(file.close());
        if (!m_wrote_a_file) {
            m_wrote_a_file = true;
            if (m_hook)
                RETURN_IF_ERROR(m_hook(InstallStep::Unpacking));
        }
        return {};
    }

    Result<void> make_link(archive_entry* entry, const std::vector<std::string>& inside, std::size_t index)
    {
        const char* raw_target = archive_entry_symlink(entry);
        std::vector<std::string> link_dir(inside.begin(), inside.end() - 1);
        if (!raw_target || std::string_view(raw_target).size() > max_path_bytes)
            return make_error(fmt::format("entry {} of the package links outside its folder", index));
        auto path = joined(inside);
        if (m_passed.contains(path))
            return make_error(fmt::format("entry {} of the package links through another link", index));
        std::vector<std::string> passed;
        switch (follow_link(link_dir, raw_target, passed)) {
        case LinkPath::Inside:
            break;
        case LinkPath::Outside:
            return make_error(fmt::format("entry {} of the package links outside its folder", index));
        case LinkPath::ThroughALink:
            return make_error(fmt::format("entry {} of the package links through another link", index));
        }
        ASSIGN_OR_RETURN(int parent, open_path(inside, inside.size() - 1));
        if (::symlinkat(raw_target, parent, inside.back().c_str()) != 0) {
            if (errno == EEXIST)
                return make_error(fmt::format("entry {} of the package names a file twice", index));
            return system_error("cannot create a link of the package", errno);
        }
        m_links.insert(std::move(path));
        m_passed.insert(std::make_move_iterator(passed.begin()), std::make_move_iterator(passed.end()));
        return {};
    }

    enum class LinkPath { Inside, Outside, ThroughALink };

    // Follows a link at `link_dir` to `target` as the system will: a ".."
    // after a link leaves the link's target, not the link, so the text alone
    // says where a link leads only while every component it passes (all but
    // its last) is a folder. A target may therefore pass no link written so
    // far, and `passed` receives the paths it passes, where no later link
    // may be written. The last component may be a link: that link was judged
    // on its own.
    LinkPath follow_link(std::vector<std::string> at, std::string_view target, std::vector<std::string>& passed) const
    {
        if (target.empty() || target.starts_with('/'))
            return LinkPath::Outside;
        while (!target.empty()) {
            auto component = next_component(target);
            if (component.empty() || component == ".")
                continue;
            if (component == "..") {
                if (at.empty())
                    return LinkPath::Outside;
                at.pop_back();
                continue;
            }
            at.emplace_back(component);
            if (target.empty())
                break;
            auto path = joined(at);
            if (m_links.contains(path))
                return LinkPath::ThroughALink;
            passed.push_back(std::move(path));
        }
        return LinkPath::Inside;
    }

    struct OpenFolder {
        std::string name;
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    int m_root;
    std::vector<std::string> m_app_dir;
    const InstallStepHook& m_hook;
    mode_t m_umask = process_umask();
    // The folders of the last path opened, from the new folder down.
    std::vector<OpenFolder> m_open;
    // Paths inside the new folder (joined): the links written, and the
    // components their targets pass through.
    std::unordered_set<std::string> m_links;
    std::unordered_set<std::string> m_passed;
    std::uint64_t m_bytes = 0;
    bool m_found_app_dir = false;
    bool m_wrote_a_file = false;
};

class FolderInstaller final : public Installer {
public:
    FolderInstaller(std::filesystem::path executable, InstallLayout layout, InstallStepHook hook)
        : m_app_dir(executable.parent_path())
        , m_layout(std::move(layout))
        , m_hook(std::move(hook))
    {
    }

    Result<void> check_place() override
    {
        RETURN_IF_ERROR(check_layout());
        struct statvfs fs{};
        if (::statvfs(m_app_dir.c_str(), &fs) != 0)
            return system_error("cannot inspect the installation's file system", errno);
        if (fs.f_flag & ST_RDONLY)
            return make_error("the installation lies on a read-only file system");
        for (const auto& dir : {m_app_dir.parent_path(), m_app_dir}) {
            if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
                return system_error("the installation folder cannot be replaced by this user", errno);
        }
        return {};
    }

    Result<void, InstallError> install(std::string_view package, std::string_view version, std::stop_token stop) override
    {
        if (auto layout = check_layout(); !layout)
            return refused(std::move(layout).take_error());
        auto parent_path = m_app_dir.parent_path();
        UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            return refused(system_error("cannot open the installation's parent folder", errno));

        // Held until the install ends: after the swap the old folder lies
        // under the new one's name, and no clean-up may take it from here.
        UniqueFd installed(::openat(parent.get(), m_app_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!installed)
            return refused(system_error("cannot open the installation folder", errno));
        auto installed_locked = try_lock_folder(installed.get());
        if (!installed_locked)
            return refused(std::move(installed_locked).take_error());
        if (!*installed_locked)
            return refused(make_error("another process is installing an update of this installation"));

        auto staged_folder = make_staging_folder(parent.get());
        if (!staged_folder)
            return refused(std::move(staged_folder).take_error());
        const auto& [staging, root] = *staged_folder;
        auto staged = unpack_and_check(root.get(), parent_path / staging, package, version, stop);
        if (!staged) {
            remove_at(parent_path / staging);
            return staged;
        }

        // Both names exist before and after: the installation folder is
        // always whole, the old or the new one.
        if (::renameat2(parent.get(), staging.c_str(), parent.get(), m_app_dir.filename().c_str(), RENAME_EXCHANGE) != 0) {
            auto error = refused(system_error("cannot swap the new version in", errno));
            remove_at(parent_path / staging);
            return error;
        }
        // From here on the new version is in place and the install has
        // succeeded; what fails later only leaves the old folder behind for
        // the next start to remove.
        step_after_swap(InstallStep::Exchanged);
        if (auto synced = sync_fd(parent.get(), "cannot flush the swap"); !synced)
            log::warn(target, "the new version is in place, but the swap may not be on disk yet: {}", synced.error());
        step_after_swap(InstallStep::Committed);
        remove_at(parent_path / staging);
        (void)::fsync(parent.get());
        step_after_swap(InstallStep::Cleaned);
        return {};
    }

    void remove_leftovers() override
    {
        if (!check_layout())
            return;
        auto parent_path = m_app_dir.parent_path();
        UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            return;
        std::error_code error;
        std::filesystem::directory_iterator it(parent_path, error);
        if (error)
            return;
        auto prefix = leftover_prefix();
        std::vector<std::string> leftovers;
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            auto name = it->path().filename().string();
            if (name.starts_with(prefix))
                leftovers.push_back(std::move(name));
        }
        for (const auto& name : leftovers) {
            UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder) {
                // Installs make only folders there: anything else is nobody's.
                if (errno == ENOTDIR || errno == ELOOP)
                    remove_at(parent_path / name);
                continue;
            }
            auto locked = try_lock_folder(folder.get());
            if (!locked || !*locked) {
                log::info(target, "an update install of another process is under way here; its folder stays");
                continue;
            }
            // Removed while locked, so no install can take it up meanwhile.
            if (still_named(parent.get(), name, folder.get()))
                remove_at(parent_path / name);
        }
    }

private:
    Result<void> check_layout() const
    {
        auto wanted = relative_components(m_layout.package_app_dir);
        verify(wanted && !wanted->empty());
        std::vector<std::string> tail;
        auto path = m_app_dir;
        for (std::size_t i = 0; i < wanted->size(); ++i) {
            if (!path.has_filename() || path == path.root_path())
                return make_error("the shell does not run from an installed tree");
            tail.insert(tail.begin(), path.filename().string());
            path = path.parent_path();
        }
        if (tail != *wanted)
            return make_error("the shell does not run from an installed tree");
        return {};
    }

    // Names beside the installation folder that only installs use.
    std::string leftover_prefix() const { return "." + m_app_dir.filename().string() + ".update-"; }

    Result<void> step(InstallStep reached) const
    {
        if (m_hook)
            return m_hook(reached);
        return {};
    }

    // Past the swap nothing can undo the install any more.
    void step_after_swap(InstallStep reached) const
    {
        if (m_hook)
            (void)m_hook(reached);
    }

    // A new folder for the package beside the installation, locked for this
    // install: its name and the open folder. A clean-up in another process
    // may find it between its creation and the lock; then it is made anew.
    Result<std::pair<std::string, UniqueFd>> make_staging_folder(int parent) const
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto name = leftover_prefix() + random_suffix();
            if (::mkdirat(parent, name.c_str(), 0755) != 0)
                return system_error("cannot create the folder for the new version", errno);
            UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder)
                continue;
            ASSIGN_OR_RETURN(bool locked, try_lock_folder(folder.get()));
            if (locked && still_named(parent, name, folder.get()))
                return std::pair{std::move(name), std::move(folder)};
        }
        return make_error("cannot create the folder for the new version: another process keeps removing it");
    }

    Result<void, InstallError> unpack_and_check(int root, const std::filesystem::path& root_path, std::string_view package, std::string_view version,
        const std::stop_token& stop)
    {
        Unpacker unpacker(root, *relative_components(m_layout.package_app_dir), m_hook);
        RETURN_IF_ERROR(unpacker.unpack(package));
        if (auto checked = flush_and_check(root, root_path, version, stop); !checked)
            return refused(std::move(checked).take_error());
        return {};
    }

    // The new folder and its name beside the installation reach the disk in
    // one flush of their file system (the swap is a rename on the same one),
    // rather than a flush per file, which takes minutes for a tree of many
    // small files.
    Result<void> flush_and_check(int root, const std::filesystem::path& root_path, std::string_view version, const std::stop_token& stop) const
    {
        if (::syncfs(root) != 0)
            return system_error("cannot flush the new folder", errno);
        RETURN_IF_ERROR(step(InstallStep::Unpacked));
        RETURN_IF_ERROR(check_tree(root, version));
        // Last, as it runs what the package brings: only a tree that passed
        // every other check gets that far.
        RETURN_IF_ERROR(check_version_answer(root_path / m_layout.shell, m_layout.product_name + " " + std::string(version) + "\n", m_layout.start_deadline, stop));
        return step(InstallStep::Checked);
    }

    Result<void> check_tree(int root, std::string_view version) const
    {
        for (const auto& name : m_layout.executables) {
            struct stat info{};
            if (::fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
                return make_error("the package lacks the executable " + name);
        }
        UniqueFd file(::openat(root, m_layout.version_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) {
            if (errno == ENOENT)
                return {};
            return system_error("cannot read the package's version file", errno);
        }
        std::string text(max_version_file_bytes + 1, '\0');
        auto read = ::read(file.get(), text.data(), text.size());
        if (read < 0)
            return system_error("cannot read the package's version file", errno);
        text.resize(static_cast<std::size_t>(read));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (text != version)
            return make_error("the package holds another version than the one offered");
        return {};
    }

    static void remove_at(const std::filesystem::path& path)
    {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            log::warn(target, "could not remove a folder left by an update: {}", error.message());
    }

    std::filesystem::path m_app_dir;
    InstallLayout m_layout;
    InstallStepHook m_hook;
};

} // namespace

std::string_view install_step_name(InstallStep step)
{
    for (const auto& [value, name] : step_names) {
        if (value == step)
            return name;
    }
    return "unknown";
}

std::optional<InstallStep> install_step_from_name(std::string_view name)
{
    for (const auto& [value, step_name] : step_names) {
        if (step_name == name)
            return value;
    }
    return std::nullopt;
}

std::shared_ptr<Installer> make_installer(std::filesystem::path executable, InstallLayout layout, InstallStepHook hook)
{
    return std::make_shared<FolderInstaller>(std::move(executable), std::move(layout), std::move(hook));
}

} // namespace tovek::updater
