#pragma once

#include <filesystem>
#include <string>

namespace tovek::testing {

// A key pair made by the real `minisign` tool (without a password), and
// packages signed with it, all in `folder`.
class MinisignTool {
public:
    // Makes a new key pair named `name` in `folder`; check ok() afterwards.
    MinisignTool(std::filesystem::path folder, std::string name = "update");

    bool ok() const { return m_ok; }
    // The key line as the build takes it ("RWQ…").
    const std::string& public_key() const { return m_public_key; }
    const std::filesystem::path& public_key_file() const { return m_public_key_file; }

    // Signs `file` with the trusted comment `comment`; the text of the
    // .minisig file it wrote beside it, or empty on failure.
    std::string sign(const std::filesystem::path& file, const std::string& comment) const;

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_secret_key_file;
    std::filesystem::path m_public_key_file;
    std::string m_public_key;
    bool m_ok = false;
};

// Runs `minisign -V` on `file` against the signature beside it; true when
// the tool accepts it.
bool minisign_tool_verifies(const std::filesystem::path& public_key_file, const std::filesystem::path& file);

} // namespace tovek::testing
