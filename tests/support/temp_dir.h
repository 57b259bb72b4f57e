#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovek::testing {

// A fresh folder under the system temporary folder, removed with everything in
// it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The names in `folder` other than `except`, in no particular order.
std::vector<std::string> names_in_folder_except(const std::filesystem::path& folder, const std::string& except);

} // namespace tovek::testing
