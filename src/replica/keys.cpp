#include "replica/keys.h"

#include "common/hex.h"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

namespace tovek::replica {
namespace {

constexpr const char* random_source_failed = "Zdroj náhodných kľúčov nie je dostupný.";
constexpr const char* damaged_key = "Poškodený šifrovací kľúč.";

} // namespace

Result<Key32> random_key32()
{
    Key32 key{};
    if (::getentropy(key.data(), key.size()) != 0)
        return make_error(random_source_failed);
    return key;
}

std::optional<std::string> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

Result<std::string> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES)
        return make_error(damaged_key);
    return protocol::hmac_sha256_hex(key, message);
}

std::string sha256_hex(std::string_view bytes)
{
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(digest);
}

DigestFields sha256_digest(std::string user_id, std::string device_id, std::string_view bytes)
{
    return DigestFields{std::move(user_id), std::move(device_id), sha256_hex(bytes)};
}

std::optional<std::string> rfc3339_utc(const OffsetDateTime& time)
{
    using namespace std::chrono;
    if (time.nanosecond > 999'999'999)
        return std::nullopt;
    // Whole seconds keep the range wide enough for any year the caller can
    // name; the calendar is consulted only inside 0000..9999.
    auto utc = sys_seconds((time.local - time.offset).time_since_epoch());
    constexpr sys_days first = year{0} / January / 1;
    constexpr sys_days last = year{9999} / December / 31;
    auto day = floor<days>(utc);
    if (day < first || day > last)
        return std::nullopt;
    year_month_day date{day};
    hh_mm_ss clock{utc - day};
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());
    if (time.nanosecond != 0) {
        auto fraction = fmt::format("{:09}", time.nanosecond);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + "Z";
}

std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto nanos = time_point_cast<nanoseconds>(time);
    auto seconds = floor<std::chrono::seconds>(nanos);
    return rfc3339_utc(OffsetDateTime{local_seconds(seconds.time_since_epoch()),
        static_cast<std::uint32_t>((nanos - seconds).count()), minutes{0}});
}

} // namespace tovek::replica
