#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one strict reader behind every JSON record of the shell (preferences,
// sessions, cloud answers, keychain records, sidecar answers).
namespace tovek::json {

using Value = nlohmann::json;

// Parses `text` as exactly one JSON value. Refused: a byte-order mark, anything
// but JSON white space (space, tab, line feed, carriage return) around the
// value, invalid UTF-8, an object that repeats a key at any depth, and arrays
// and objects nested more than 128 deep.
Result<Value> parse_strict(std::string_view text);

// A short English name of a value's kind for error texts ("string", "null").
std::string kind_name(const Value& value);

enum class Presence { Required, Optional };

struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
};

// The fields of one record read from its object form (keys in any order,
// unknown keys skipped) or its array form (fields in declared order; trailing
// optional fields may be left out, extra elements are refused). Errors name the
// record as "struct <Name>".
class RecordView {
public:
    static Result<RecordView> open(const Value& value, std::string_view struct_name, std::span<const Field> fields);

    // The value of field `index`, or null when it is absent.
    const Value* get(std::size_t index) const { return m_values[index]; }
    bool has(std::size_t index) const { return m_values[index] != nullptr; }

    // Typed readers; a required field that is absent has already been refused
    // by open(). Errors name the field.
    Result<std::string> string(std::size_t index) const;
    Result<std::optional<std::string>> optional_string(std::size_t index) const;
    Result<bool> boolean(std::size_t index) const;
    Result<std::optional<bool>> optional_boolean(std::size_t index) const;
    Result<std::uint64_t> unsigned_integer(std::size_t index, std::uint64_t max = UINT64_MAX) const;
    Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::size_t index, std::uint64_t max = UINT64_MAX) const;
    Result<std::int64_t> integer(std::size_t index) const;
    Value any(std::size_t index) const;

    std::string_view field_name(std::size_t index) const { return m_fields[index].name; }
    std::string_view struct_name() const { return m_struct_name; }

private:
    RecordView(std::string_view struct_name, std::span<const Field> fields, std::vector<const Value*> values);
    Error field_error(std::size_t index, std::string_view reason) const;

    std::string m_struct_name;
    std::span<const Field> m_fields;
    std::vector<const Value*> m_values;
};

// Unsigned integer of a JSON value, refusing negatives, fractions and values
// above `max`; the error text is the reader's reason ("invalid value: ...").
Result<std::uint64_t> to_unsigned(const Value& value, std::uint64_t max = UINT64_MAX);

} // namespace tovek::json
