/*
 * Drives the real minisign command. The constructor makes a password-free key pair in the folder
 * and reads its key line, sign() uses the secret key file, and minisign_tool_verifies checks a
 * file against the signature beside it; each command runs through the shell and passes only on
 * exit status zero.
 */
#include "support/minisign_tool.h"

#include "support/temp_dir.h"

#include <cstdlib>

namespace tovek::testing {
namespace {

std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Output and errors are discarded, so callers see only whether std::system reported a clean exit.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

} // namespace

MinisignTool::MinisignTool(std::filesystem::path folder, std::string name)
    : m_folder(std::move(folder))
    , m_secret_key_file(m_folder / (name + ".key"))
    , m_public_key_file(m_folder / (name + ".pub"))
{
    if (!run("minisign -G -W -f -p " + shell_quoted(m_public_key_file) + " -s " + shell_quoted(m_secret_key_file)))
        return;
    auto text = read_file(m_public_key_file);
    auto newline = text.find('\n');
    if (newline == std::string::npos)
        return;
    // The .pub file starts with a comment line; the key is whatever follows the first newline,
    // with trailing line breaks stripped.
    m_public_key = text.substr(newline + 1);
    while (!m_public_key.empty() && (m_public_key.back() == '\n' || m_public_key.back() == '\r'))
        m_public_key.pop_back();
    m_ok = !m_public_key.empty();
}

std::string MinisignTool::sign(const std::filesystem::path& file, const std::string& comment) const
{
    if (!run("minisign -S -s " + shell_quoted(m_secret_key_file) + " -m " + shell_quoted(file) + " -t " + shell_quoted(comment)))
        return {};
    return read_file(file.string() + ".minisig");
}

bool minisign_tool_verifies(const std::filesystem::path& public_key_file, const std::filesystem::path& file)
{
    return run("minisign -V -q -p " + shell_quoted(public_key_file) + " -m " + shell_quoted(file));
}

} // namespace tovek::testing
