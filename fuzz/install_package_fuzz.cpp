// Any tar archive, gzip-compressed as a package is, installed over a real
// installed tree: no crash, no hang; whatever the outcome nothing is left
// beside the installation, and every link of an installed tree that leads
// anywhere leads inside the application folder.
#include "updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

la_ssize_t append(archive*, void* user, const void* data, size_t length)
{
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
    return static_cast<la_ssize_t>(length);
}

std::string gzip(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_raw(writer.get());
    archive_write_open(writer.get(), &out, nullptr, append, nullptr);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_write_header(writer.get(), entry.get());
    archive_write_data(writer.get(), data, size);
    archive_write_close(writer.get());
    return out;
}

void write_executable(const fs::path& path, const std::string& content)
{
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0755);
}

// The installed tree, made once per process on a memory file system where
// there is one, so that each run's flush costs nothing; removed at exit.
struct InstalledTree {
    InstalledTree()
    {
        std::error_code error;
        fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "tovek-install-fuzz-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            std::abort();
        root = name;
        auto app_dir = root / "prefix" / "lib" / "tovek-shell";
        fs::create_directories(app_dir);
        write_executable(app_dir / "tovek-shell", "#!/bin/sh\n");
        write_executable(app_dir / "tovek-replica", "#!/bin/sh\n");
    }
    ~InstalledTree()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

fs::path prefix()
{
    static const InstalledTree tree;
    return tree.root / "prefix";
}

bool inside(const fs::path& path, const fs::path& folder)
{
    auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::updater;
    auto lib = prefix() / "lib";
    auto app_dir = lib / "tovek-shell";
    auto installer = make_installer(app_dir / "tovek-shell", InstallLayout{});
    auto installed = installer->install(gzip(data, size), "0.2.2");

    for (const auto& entry : fs::directory_iterator(lib)) {
        if (entry.path().filename() != "tovek-shell")
            std::abort();
    }
    if (!installed)
        return 0;
    auto real_app_dir = fs::canonical(app_dir);
    for (const auto& entry : fs::recursive_directory_iterator(app_dir)) {
        std::error_code error;
        if (!entry.is_symlink(error))
            continue;
        auto leads_to = fs::canonical(entry.path(), error);
        if (!error && !inside(leads_to, real_app_dir) && leads_to != real_app_dir)
            std::abort();
    }
    return 0;
}
