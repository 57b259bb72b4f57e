// The outbox recovery's arguments and the outbox tool's request through
// their readers and writers: no crash; the two identifiers read as canonical
// UUIDs or not at all; the new file's path is made absolute and clean, and
// making it absolute again changes nothing; the request is one line of
// strict JSON that names exactly the paths given, or a refusal.
//
// The input is up to five lines: old device, company, new file's path,
// working folder, database path. The first byte of the input says whether a
// destination and a password go with the request (bits 0 and 1).
#include "common/json_record.h"
#include "common/utf8.h"
#include "calls/args.h"
#include "replica/recovery/outbox_recovery.h"
#include "replica/recovery/outbox_tool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tovek;

// Prints what failed before aborting, so the fuzzer's crash report names the broken rule.
void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "outbox tool: %s\n", what);
        std::abort();
    }
}

// Splits text into exactly count fields. The last field keeps the remaining text, line breaks
// included, and missing fields come back empty. Example: "a\nb" with count 5 gives {"a", "b", "",
// "", ""}.
std::vector<std::string> lines(std::string_view text, std::size_t count)
{
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        auto split = text.find('\n');
        if (split == std::string_view::npos)
            break;
        out.emplace_back(text.substr(0, split));
        text.remove_prefix(split + 1);
    }
    out.emplace_back(text);
    out.resize(count);
    return out;
}

// A refused text is acceptable. An accepted one must be lower-case 8-4-4-4-12 with hyphens at 8,
// 13, 18 and 23, and it must read back as itself.
void check_uuid(const std::string& text)
{
    auto parsed = calls::parse_uuid(text);
    if (!parsed)
        return;
    require(parsed->size() == 36, "a UUID of another length");
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        char c = (*parsed)[i];
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        require(hyphen_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a UUID not in canonical form");
    }
    require(calls::parse_uuid(*parsed) == parsed, "a canonical UUID reads as another");
}

// The segments a path names, "." and empty ones left out.
std::vector<std::string_view> segments(std::string_view path)
{
    // Example: "/a/./b//" gives {"a", "b"}. ".." is kept as a segment. Because the loop runs while
    // at <= size, the empty piece after a trailing slash is visited and dropped.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = std::min(path.find('/', at), path.size());
        auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            out.push_back(part);
        at = end + 1;
    }
    return out;
}

// Gives back the path made absolute, for use as the request's destination, or nullopt when the
// path is empty.
std::optional<std::string> check_absolute(const std::string& path, const std::string& cwd_text)
{
    // The working folder the system gives is absolute and clean.
    auto cwd = replica::absolute_export_path("/" + cwd_text, [] () -> Result<std::string> { return std::string("/"); });
    require(cwd.ok(), "an absolute working folder was refused");
    std::string working = *cwd;
    // Drops a trailing slash, but keeps "/" and "//" whole, since a doubled slash is allowed at
    // the very start.
    if (working.size() > 1 && working.ends_with('/') && working != "//")
        working.pop_back();

    // A relative path is resolved against the cleaned working folder that this callback returns.
    auto made = replica::absolute_export_path(path, [&]() -> Result<std::string> { return working; });
    if (path.empty()) {
        require(!made.ok(), "an empty path was made absolute");
        return std::nullopt;
    }
    require(made.ok(), "a path was refused");
    const std::string& result = *made;
    require(result.starts_with('/'), "the result is not absolute");
    require(result.find("/./") == std::string::npos && !result.ends_with("/."), "the result keeps a \".\" segment");
    auto doubled = result.find("//");
    // "//" may appear only at position 0, and only once; "///" is not allowed.
    require(doubled == std::string::npos || (doubled == 0 && result.find("//", 1) == std::string::npos && !result.starts_with("///")),
        "the result repeats a slash past its start");
    if (path.ends_with('/'))
        require(result.ends_with('/'), "a trailing slash was lost");

    // The path's own segments end the result, in order.
    auto named = segments(path);
    auto all = segments(result);
    require(all.size() >= named.size(), "segments were lost");
    // The path's segments, ".." included, must form the tail of the result in their order.
    for (std::size_t i = 0; i < named.size(); ++i)
        require(all[all.size() - named.size() + i] == named[i], "a segment changed");

    // This callback fails when called, so the result stays ok only if an absolute path is handled
    // without asking for a working folder.
    auto again = replica::absolute_export_path(result, [] () -> Result<std::string> { return make_error("not asked"); });
    require(again.ok() && *again == result, "an absolute path changed when made absolute again");
    return result;
}

// Writes a request for a fixed profile and key. It must refuse any database or destination path
// with invalid UTF-8 or a NUL byte, and must accept all other paths.
void check_request(const std::string& database, const std::optional<std::string>& destination, bool with_password)
{
    const replica::Profile profile{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
        "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};
    const std::string key(64, 'a');
    const std::optional<std::string> password = with_password ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt;
    std::optional<std::filesystem::path> to;
    if (destination)
        to = std::filesystem::path(*destination);
    auto line = replica::outbox_request_line(profile, database, key, to, password);

    bool writable = is_valid_utf8(database) && (!destination || is_valid_utf8(*destination));
    bool whole = database.find('\0') == std::string::npos && (!destination || destination->find('\0') == std::string::npos);
    if (!writable || !whole) {
        require(!line.ok(), "a path the request cannot carry whole was written");
        return;
    }
    require(line.ok(), "a request with UTF-8 paths was refused");
    // Exactly one line break, and it is the last character.
    require(line->ends_with('\n') && line->find('\n') == line->size() - 1, "the request is not one line");
    auto read = json::parse_strict(std::string_view(*line).substr(0, line->size() - 1));
    require(read.ok() && read->is_object() && read->size() == 7, "the request is not one object of seven keys");
    // Dumping the parsed object again must give back the same bytes. This proves the line is
    // compact and its keys are in the dump's order.
    require(read->dump() + "\n" == *line, "the request's keys are not in ascending order, or it is not compact");
    const auto& value = *read;
    require(value["databasePath"] == json::Value(database), "the database path changed");
    require(value["destination"] == (destination ? json::Value(*destination) : json::Value(nullptr)), "the destination changed");
    // A password only travels with a destination; otherwise the field is null.
    require(value["exportPassword"] == (destination && password ? json::Value(*password) : json::Value(nullptr)),
        "a password without a destination, or a lost one");
    require(value["companyId"] == json::Value(profile.company_id) && value["deviceId"] == json::Value(profile.device_id)
            && value["userId"] == json::Value(profile.user_id) && value["databaseKey"] == json::Value(key),
        "the profile or the key changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // Bit 0 asks for a destination, bit 1 for a password. The rest of the input is five lines.
    const bool with_destination = data[0] & 1;
    const bool with_password = data[0] & 2;
    auto fields = lines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 5);
    const auto& [old_device, company, new_file, working, database] = std::tie(fields[0], fields[1], fields[2], fields[3], fields[4]);

    check_uuid(old_device);
    check_uuid(company);
    auto destination = check_absolute(new_file, working);
    // An empty database line is replaced by a fixed path. The destination is present only when bit
    // 0 is set and the new file's path was non-empty.
    check_request(database.empty() ? "/home/jana/.local/share/sk.tovek.shell/replicas/db.sqlite" : database,
        with_destination ? destination : std::nullopt, with_password);
    return 0;
}
