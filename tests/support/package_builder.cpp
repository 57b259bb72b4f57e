/*
 * Builds gzip tar packages in memory with libarchive, writes the installed part of an entry list
 * to disk, and renders a folder as sorted text. make_package streams the writer's bytes into an
 * Output through append_bytes; a package with a lying size is written uncompressed, stopped after
 * that entry and passed through gzip(). installed_tree_entries feeds both make_package and
 * write_installed_tree, so an unpacked package and a written tree can be compared through
 * describe_tree.
 */
#include "support/package_builder.h"

#include "support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tovek::testing {
namespace {

struct WriterDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Where the writer's bytes go; once `closed`, nothing more is taken (the
// writer of a cut-short archive would pad the declared size with zeros).
struct Output {
    std::string bytes;
    bool closed = false;
};

// libarchive's write callback: appends each chunk to the Output given as user data and reports the
// whole length taken; once closed it returns -1, so any later write counts as failed and adds no
// bytes.
la_ssize_t append_bytes(archive*, void* user, const void* data, size_t length)
{
    auto& out = *static_cast<Output*>(user);
    if (out.closed)
        return -1;
    out.bytes.append(static_cast<const char*>(data), length);
    return static_cast<la_ssize_t>(length);
}

// Any status other than ARCHIVE_OK becomes a runtime_error carrying the writer's libarchive
// message.
void check(int status, archive* writer)
{
    if (status != ARCHIVE_OK)
        throw std::runtime_error(std::string("libarchive: ") + archive_error_string(writer));
}

// The raw format writes one entry's data with no tar headers, so the result is just `bytes` under
// gzip; the filter flushes on close, which is why close is checked before returning.
std::string gzip(const std::string& bytes)
{
    Output out;
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    check(archive_write_add_filter_gzip(writer.get()), writer.get());
    check(archive_write_set_format_raw(writer.get()), writer.get());
    check(archive_write_open(writer.get(), &out, nullptr, append_bytes, nullptr), writer.get());
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    check(archive_write_header(writer.get(), entry.get()), writer.get());
    archive_write_data(writer.get(), bytes.data(), bytes.size());
    check(archive_write_close(writer.get()), writer.get());
    return out.bytes;
}

} // namespace

std::string make_package(const std::vector<PackageEntry>& entries)
{
    // A package is cut short when any entry declares its own size; only then is the tar written
    // without compression.
    bool cut_short = std::any_of(entries.begin(), entries.end(), [](const PackageEntry& item) { return item.declared_size.has_value(); });
    Output out;
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    // A cut-short archive is written plain and unblocked, taken as it stands
    // after the lying entry, and compressed afterwards.
    if (cut_short)
        check(archive_write_set_bytes_per_block(writer.get(), 0), writer.get());
    else
        check(archive_write_add_filter_gzip(writer.get()), writer.get());
    check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
    check(archive_write_open(writer.get(), &out, nullptr, append_bytes, nullptr), writer.get());
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.kind) {
        case PackageEntry::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A declared size wins over the content's length: 10 bytes of content with
            // declared_size 1000 give a header promising 1000 bytes of which only 10 follow.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.declared_size.value_or(item.content.size())));
            break;
        case PackageEntry::Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case PackageEntry::Kind::Link:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        case PackageEntry::Kind::HardLink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A hard link is a regular entry that names, through content, the path it shares data
            // with; no data is written for it.
            archive_entry_set_hardlink(entry.get(), item.content.c_str());
            break;
        case PackageEntry::Kind::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        case PackageEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            archive_entry_set_rdevmajor(entry.get(), 1);
            archive_entry_set_rdevminor(entry.get(), 3);
            break;
        }
        check(archive_write_header(writer.get(), entry.get()), writer.get());
        // Only files carry data; folders, links, fifos and devices write nothing after the header,
        // and an empty file needs no write.
        if (item.kind == PackageEntry::Kind::File && !item.content.empty())
            archive_write_data(writer.get(), item.content.data(), item.content.size());
        // The lying entry ends the archive: its header and content are already in out.bytes, later
        // entries are never written, and marking the Output closed keeps whatever the writer emits
        // when it is freed on return out of the result.
        if (item.declared_size) {
            out.closed = true;
            return gzip(out.bytes);
        }
    }
    // Closing writes the tar end marker and flushes the gzip filter into out.bytes.
    check(archive_write_close(writer.get()), writer.get());
    return cut_short ? gzip(out.bytes) : out.bytes;
}

std::vector<PackageEntry> installed_tree_entries(const std::string& version, const std::string& marker)
{
    using Kind = PackageEntry::Kind;
    std::string script = "#!/bin/sh\necho " + marker + "\n";
    // The shell answers `--version` as the real one does.
    std::string shell = "#!/bin/sh\necho Tovek " + version + "\n";
    // Folders precede their contents, and the link in bin/ reaches the shell by a path relative to
    // bin/.
    return {
        {"./", Kind::Folder, 0755, ""},
        {"./bin/", Kind::Folder, 0755, ""},
        {"./bin/tovek-shell", Kind::Link, 0777, "../lib/tovek-shell/tovek-shell"},
        {"./lib/", Kind::Folder, 0755, ""},
        {"./lib/tovek-shell/", Kind::Folder, 0755, ""},
        {"./lib/tovek-shell/tovek-shell", Kind::File, 0755, shell},
        {"./lib/tovek-shell/tovek-replica", Kind::File, 0755, script},
        {"./lib/tovek-shell/version", Kind::File, 0644, version + "\n"},
        {"./lib/tovek-shell/replica/", Kind::Folder, 0755, ""},
        {"./lib/tovek-shell/replica/index.html", Kind::File, 0644, "<p>" + marker + "</p>"},
    };
}

// Only entries below ./lib/tovek-shell/ are written, so the root, bin/ and its link are skipped;
// of those, folders and files are made and any other kind is ignored.
void write_installed_tree(const std::filesystem::path& prefix, const std::vector<PackageEntry>& entries)
{
    for (const auto& item : entries) {
        if (!item.path.starts_with("./lib/tovek-shell/"))
            continue;
        // Dropping the leading "./" puts "./lib/tovek-shell/version" under prefix /p at
        // /p/lib/tovek-shell/version.
        auto path = prefix / item.path.substr(2);
        if (item.kind == PackageEntry::Kind::Folder) {
            std::filesystem::create_directories(path);
        } else if (item.kind == PackageEntry::Kind::File) {
            std::filesystem::create_directories(path.parent_path());
            // Parent folders are made first since the list need not name them; the mode is set
            // after writing so the file carries the entry's mode rather than one the umask left.
            write_file(path, item.content);
            ::chmod(path.c_str(), item.mode);
        }
    }
}

// Each line is a path relative to folder: a link as "path -> target", a file as "path mode
// content" with the permission bits in octal (a 0755 file holding "x" gives "lib/a 755 x"), a
// folder as "path/".
std::string describe_tree(const std::filesystem::path& folder)
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto relative = std::filesystem::relative(entry.path(), folder).string();
        // The link test comes first because the file and folder tests look through a link to its
        // target.
        if (entry.is_symlink())
            lines.push_back(relative + " -> " + std::filesystem::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            lines.push_back(fmt::format("{} {:o} {}", relative, static_cast<unsigned>(entry.status().permissions()) & 0777u, read_file(entry.path())));
        else if (entry.is_directory())
            lines.push_back(relative + "/");
    }
    // Sorting makes the text independent of the order in which the walk visits entries.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

} // namespace tovek::testing
