/*
 * Gives access to the replica's single state object and turns a page's screen path into a window
 * URL. The operation lock is handed out either by waiting or by trying only, and the running
 * sidecar is read and replaced through its guarded slot. screen_url checks the path and splits off
 * the query and fragment. It percent-encodes each part with its own extra characters, resolves dot
 * segments in the path, then reparses the result to confirm it stays on the base's origin.
 */
#include "replica/replica_state.h"

#include "common/url.h"
#include "replica/sidecar.h"

#include <array>
#include <vector>

namespace tovek::replica {

ReplicaOpsGuard lock_replica_ops(platform::App& app)
{
    // The shared pointer is copied and moved into the guard along with the held lock, so the guard
    // keeps its own reference to the mutex.
    auto lock = app.state<ReplicaState>().op_lock;
    std::unique_lock held(*lock);
    return ReplicaOpsGuard(std::move(lock), std::move(held));
}

std::optional<ReplicaOpsGuard> try_lock_replica_ops(platform::App& app)
{
    auto lock = app.state<ReplicaState>().op_lock;
    // Never blocks: when another operation holds the lock, this returns none at once.
    std::unique_lock held(*lock, std::try_to_lock);
    if (!held.owns_lock())
        return std::nullopt;
    return ReplicaOpsGuard(std::move(lock), std::move(held));
}

std::shared_ptr<Sidecar> current_sidecar(ReplicaState& state)
{
    // A copy of the pointer: the caller keeps that sidecar alive even if the slot is replaced or
    // cleared afterwards.
    return state.running_sidecar.copy();
}

void set_current_sidecar(ReplicaState& state, std::shared_ptr<Sidecar> sidecar)
{
    state.running_sidecar.set(std::move(sidecar));
}

std::optional<std::string> replica_window_label(ReplicaState& state)
{
    auto sidecar = current_sidecar(state);
    if (!sidecar)
        return std::nullopt;
    return sidecar->window_label;
}

namespace {

constexpr const char* invalid_screen_path = "Neplatná cesta obrazovky.";

// Decodes one UTF-8 code point at `at`; none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at)
{
    auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte gives the UTF-8 sequence length. A stray continuation byte or a length running
    // past the end gives none. For example, 0xC3 0xA9 decodes to U+00E9 and advances `at` by 2.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size())
        return std::nullopt;
    char32_t value = length == 1 ? byte : byte & (0xff >> (length + 1));
    for (int i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (next & 0x3f);
    }
    at += static_cast<std::size_t>(length);
    return value;
}

// Non-empty, one leading "/", no backslash, no C0 or C1 control and no
// malformed UTF-8.
bool acceptable_screen_path(std::string_view path)
{
    // "//" is refused as well, since a second leading slash would read as an authority rather than
    // a path.
    if (path.empty() || path.front() != '/' || path.starts_with("//"))
        return false;
    for (std::size_t at = 0; at < path.size();) {
        auto code = next_code_point(path, at);
        if (!code || *code == '\\' || *code <= 0x1f || (*code >= 0x7f && *code <= 0x9f))
            return false;
    }
    return true;
}

// Percent-encodes what the URL rules encode in a path, query or fragment:
// every byte outside printable ASCII, and the characters of `also`.
std::string encode(std::string_view text, std::string_view also)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Space and every byte from 0x7f up are always escaped in uppercase hex: a space becomes
        // "%20" and the bytes of "é" become "%C3%A9".
        if (byte <= 0x20 || byte >= 0x7f || also.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_dot(std::string_view segment, bool two)
{
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    auto text = lower(segment);
    if (!two)
        return text == "." || text == "%2e";
    // The comparison ignores case, so "%2E" and ".%2E" count as dot segments just like their
    // literal forms.
    return text == ".." || text == ".%2e" || text == "%2e." || text == "%2e%2e";
}

// The path with "." and ".." segments resolved, as the URL rules do.
std::string remove_dot_segments(std::string_view path)
{
    std::vector<std::string_view> kept;
    // Starts past the leading "/", which acceptable_screen_path requires; empty segments are kept,
    // so "/a//b" stays as it is.
    std::size_t at = 1;
    bool ends_in_dir = false;
    while (at <= path.size()) {
        auto next = path.find('/', at);
        if (next == std::string_view::npos)
            next = path.size();
        auto segment = path.substr(at, next - at);
        bool last = next == path.size();
        if (is_dot(segment, true)) {
            if (!kept.empty())
                kept.pop_back();
            // A dot segment in last place leaves a trailing slash: "/a/b/../c/." keeps a and then
            // c, giving "/a/c/"; "/.." pops nothing and gives "/".
            ends_in_dir = last;
        } else if (is_dot(segment, false)) {
            ends_in_dir = last;
        } else {
            kept.push_back(segment);
            ends_in_dir = false;
        }
        at = next + 1;
    }
    std::string out;
    for (auto segment : kept)
        out.append("/").append(segment);
    if (out.empty() || ends_in_dir)
        out.push_back('/');
    return out;
}

} // namespace

Result<std::string> screen_url(std::string_view base, std::string_view path)
{
    ASSIGN_OR_RETURN(auto parsed_base, url::parse(base));
    if (!acceptable_screen_path(path))
        return make_error(invalid_screen_path);

    auto fragment_at = path.find('#');
    auto before_fragment = path.substr(0, fragment_at);
    auto query_at = before_fragment.find('?');
    auto path_part = before_fragment.substr(0, query_at);

    // The base contributes only its origin; its own path, query and fragment are dropped.
    std::string resolved = url::origin(parsed_base) + remove_dot_segments(encode(path_part, "\"<>`{}"));
    if (query_at != std::string_view::npos)
        resolved += "?" + encode(before_fragment.substr(query_at + 1), "\"<>'");
    if (fragment_at != std::string_view::npos)
        resolved += "#" + encode(path.substr(fragment_at + 1), "\"<>`");

    auto parsed = url::parse(resolved);
    if (!parsed.ok())
        return std::move(parsed).take_error();
    // The reparsed URL must keep the base's origin; any difference is reported as an invalid
    // screen path, not as a parse error.
    if (url::origin(*parsed) != url::origin(parsed_base))
        return make_error(invalid_screen_path);
    return resolved;
}

} // namespace tovek::replica
