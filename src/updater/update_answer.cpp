/*
 * Turns the update endpoint's JSON answer into an UpdateOffer. read_update_answer bounds and
 * strictly parses the body and compares the offered version with the running one. Only for a newer
 * version does it go on to read the notes, the publication time and this platform's package entry.
 * Field errors name the record and the key, so each message says which part of the answer was
 * wrong. parse_publication_time reads the RFC 3339 date-time of pubDate by hand and converts any
 * offset to UTC.
 */
#include "updater/update_answer.h"

#include "common/json_record.h"
#include "common/semver.h"

#include <fmt/format.h>

namespace tovek::updater {
namespace {

// Limits for single fields, each well below max_update_answer_bytes for the whole answer.
constexpr std::size_t max_url_bytes = 8 * 1024;
constexpr std::size_t max_signature_bytes = 4 * 1024;
constexpr std::size_t max_notes_bytes = 64 * 1024;

// Returns a copy of the string at `key`. A missing, non-string or over-long value gives its own
// error, prefixed by `record`, as in "package: missing field `url`".
Result<std::string> string_field(const json::Value& object, const char* record, const char* key, std::size_t max_bytes)
{
    auto it = object.find(key);
    if (it == object.end())
        return make_error(fmt::format("{}: missing field `{}`", record, key));
    if (!it->is_string())
        return make_error(fmt::format("{}: `{}` is {}, expected a string", record, key, json::kind_name(*it)));
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > max_bytes)
        return make_error(fmt::format("{}: `{}` is longer than {} bytes", record, key, max_bytes));
    return text;
}

// Absent and JSON null both read as none. Any other value goes through string_field, so a number
// or an over-long text is still an error.
Result<std::optional<std::string>> optional_string_field(const json::Value& object, const char* record, const char* key, std::size_t max_bytes)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    ASSIGN_OR_RETURN(auto text, string_field(object, record, key, max_bytes));
    return std::optional<std::string>(std::move(text));
}

// Reads exactly `count` ASCII digits from `at`; "2026" at 0 with count 4 gives 2026. Returns false
// when the text is too short or a character is not a digit, and `out` may then hold a partial
// value.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_publication_time(std::string_view text)
{
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The fixed part is the 19 characters up to the seconds. At least one more character, a
    // fraction or the zone, must follow, hence the size of 20.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-'
        || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':'
        || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    std::size_t at = 19;
    nanoseconds fraction{0};
    // Any number of fraction digits is accepted, but only the first nine, the nanoseconds, are
    // kept. For "19.5", value 5 with kept 1 is scaled by ten eight more times to 500000000 ns.
    if (text[at] == '.') {
        ++at;
        std::size_t start = at;
        std::int64_t value = 0;
        int kept = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (kept < 9) {
                value = value * 10 + (text[at] - '0');
                ++kept;
            }
            ++at;
        }
        if (at == start)
            return std::nullopt;
        for (; kept < 9; ++kept)
            value *= 10;
        fraction = nanoseconds(value);
    }
    minutes offset{0};
    // The zone must end the text. A lone 'Z' or 'z' leaves the offset at zero; otherwise exactly
    // six characters, "+HH:MM" or "-HH:MM", must remain.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours(oh) + minutes(om);
        if (text[at] == '-')
            offset = -offset;
    } else {
        return std::nullopt;
    }
    // Ranges are checked only here. year_month_day::ok refuses days such as February 30, and a
    // seconds value of 60 is let through and carries into the next minute.
    year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    // The clock counts nanoseconds in 64 bits: years far from now do not fit.
    if (y < 1700 || y > 2200)
        return std::nullopt;
    // The offset is subtracted to reach UTC: "2026-12-10T18:26:19+02:00" gives 18:26:19 minus 120
    // minutes, which is 16:26:19Z.
    auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

Result<std::optional<UpdateOffer>> read_update_answer(std::string_view body, std::string_view current_version, std::string_view platform_key)
{
    if (body.size() > max_update_answer_bytes)
        return make_error("the update endpoint's answer is too large");
    auto parsed = json::parse_strict(body);
    if (!parsed)
        return make_error("the update endpoint's answer is not valid JSON");
    json::Value answer = std::move(parsed).value();
    if (!answer.is_object())
        return make_error(fmt::format("the update endpoint's answer is {}, expected an object", json::kind_name(answer)));

    // The version is compared before anything else is read. A version that is not newer yields
    // none even when the platform entry is missing or malformed; offered "1.2.0" against current
    // "1.2.0" compares as 0.
    ASSIGN_OR_RETURN(auto version_text, string_field(answer, "update answer", "version", 256));
    auto version = parse_semantic_version(version_text);
    if (!version)
        return make_error("the offered version does not parse: " + version.error());
    auto current = parse_semantic_version(current_version);
    if (!current)
        return make_error("the running version does not parse");
    if (compare_semantic_versions(*version, *current) <= 0)
        return std::optional<UpdateOffer>();

    UpdateOffer offer;
    offer.version = std::move(version_text);
    offer.current_version = std::string(current_version);
    ASSIGN_OR_RETURN(offer.notes, optional_string_field(answer, "update answer", "notes", max_notes_bytes));
    // When pubDate is present it must parse, so a malformed date refuses the whole offer rather
    // than being dropped.
    ASSIGN_OR_RETURN(auto pub_date, optional_string_field(answer, "update answer", "pubDate", 64));
    if (pub_date) {
        offer.pub_date = parse_publication_time(*pub_date);
        if (!offer.pub_date)
            return make_error("update answer: `pubDate` is not an RFC 3339 date-time");
    }

    auto platforms = answer.find("platforms");
    if (platforms == answer.end() || !platforms->is_object())
        return make_error("update answer: `platforms` is missing or not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end())
        return make_error(fmt::format("the update endpoint offers no package for {}", platform_key));
    if (!entry->is_object())
        return make_error(fmt::format("update answer: the entry of {} is {}, expected an object", platform_key, json::kind_name(*entry)));
    ASSIGN_OR_RETURN(offer.download_url, string_field(*entry, "package", "url", max_url_bytes));
    if (!is_web_url(offer.download_url))
        return make_error("package: `url` is not an http or https URL");
    ASSIGN_OR_RETURN(offer.signature, string_field(*entry, "package", "signature", max_signature_bytes));
    if (auto size = entry->find("size"); size != entry->end() && !size->is_null()) {
        auto bytes = json::to_unsigned(*size);
        if (!bytes)
            return make_error("package: `size` is not an unsigned integer");
        offer.size = *bytes;
    }
    // The answer is moved into the offer only after the last lookup through `platforms` and
    // `entry`, whose iterators point into it.
    offer.raw_json = std::move(answer);
    return std::optional<UpdateOffer>(std::move(offer));
}

} // namespace tovek::updater
