#include "bridge/file_commands.h"
#include "bridge/unicode_text.h"

namespace tovek::bridge {
namespace {

bool is_reserved(char c)
{
    switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        return true;
    default:
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
}

// Drops C0 controls, DEL, the C1 controls (U+0080 to U+009F, written as
// 0xC2 0x80..0x9F) and the characters other systems reserve in file names.
std::string drop_reserved(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte == 0xC2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        if (!is_reserved(name[i]))
            out.push_back(name[i]);
    }
    return out;
}

std::string_view trim_dots(std::string_view text)
{
    auto begin = text.find_first_not_of('.');
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of('.');
    return text.substr(begin, end - begin + 1);
}

} // namespace

std::string sanitize_file_name(std::string_view name, std::optional<std::string_view> extension)
{
    auto separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos)
        name.remove_prefix(separator + 1);

    std::string kept = drop_reserved(name);
    std::string cleaned(trim_dots(trim_white_space(kept)));
    // Trimming the dots can uncover white space (". ." leaves " "); a name
    // with nothing else in it is no name.
    if (trim_white_space(cleaned).empty())
        cleaned = "dokument";

    if (extension) {
        std::string suffix = "." + std::string(*extension);
        if (!to_lower(cleaned).ends_with(suffix))
            cleaned += suffix;
    }
    return cleaned;
}

} // namespace tovek::bridge
