#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tovek::testing {

// A tmpfs of `size` (as mount takes it: "64m") mounted over `where` for the
// object's life, so a test can run out of disk without filling the
// machine's. Mounting needs root; error() says why it failed.
class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path where, const std::string& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when mounted.
    const std::string& error() const { return m_error; }

    // What an unprivileged user may still write there.
    std::uint64_t free_bytes() const;

private:
    std::filesystem::path m_where;
    std::string m_error;
};

} // namespace tovek::testing
