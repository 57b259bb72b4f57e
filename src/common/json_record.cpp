/*
 * Reads JSON text strictly, then lets callers pull typed fields out of one record. parse_strict
 * screens the raw text for a byte-order mark, NUL bytes and nesting depth before nlohmann parses
 * it. During the parse, a callback keeps the keys of each open object to catch repeats, and syntax
 * faults become reasons that give only a position. RecordView::open maps a record's object or
 * array form onto a field list as pointers into the parsed value, so that value must outlive the
 * view. The typed readers then check each field's kind and name the field and struct in their
 * errors.
 */
#include "common/json_record.h"

#include "common/json_depth.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace tovek::json {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Where a syntax error lies, as "line L column C": nlohmann counts the bytes
// read, the last of them being the one that failed.
std::string position_of(std::string_view text, std::size_t bytes_read)
{
    std::size_t end = std::min(bytes_read, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

// The reasons name the kind and the place of a fault and never quote the
// text: a cloud answer or a keychain record that fails to read may hold a
// token, and the reason goes to the log.
Error syntax_error(std::string_view text, const Value::exception& e)
{
    // Only a parse_error carries a byte offset, so every other nlohmann exception gets a reason
    // without a position.
    const auto* parse = dynamic_cast<const Value::parse_error*>(&e);
    if (!parse)
        return make_error("invalid JSON value (a number out of range or broken text)");
    // An offset beyond the last byte means the parser ran out of input inside a value.
    if (parse->byte > text.size())
        return make_error("EOF while parsing a value at " + position_of(text, parse->byte));
    return make_error("syntax error at " + position_of(text, parse->byte));
}

// Copying, comparing and writing a value recurse once per level, so a value
// nested deeply enough ends the process on its stack; no record of the shell
// comes near this depth.
constexpr std::size_t max_nesting = 128;

} // namespace

// Signed and unsigned integers share one name, and arrays and objects read as "sequence" and "map"
// in every reason.
std::string kind_name(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unknown value";
    }
}

Result<Value> parse_strict(std::string_view text)
{
    // A leading mark gets the same text as any unexpected first character.
    if (text.starts_with(utf8_bom))
        return make_error("expected value at line 1 column 1");
    // Valid JSON never holds a raw NUL byte, and nlohmann's lexer would take
    // one for the end of the input and ignore what follows it.
    if (text.find('\0') != std::string_view::npos)
        return make_error("invalid character NUL in JSON text");
    // Depth is measured on the raw text, so a value that is too deep is refused before the
    // recursive parse runs.
    if (auto at = too_deep_at(text, max_nesting))
        return make_error(fmt::format("nesting deeper than {} at {}", max_nesting, position_of(text, *at)));

    // Each open object keeps the keys seen so far; nlohmann's map would
    // otherwise keep only the last of a repeated key without telling us.
    std::vector<std::unordered_set<std::string>> open_objects;
    // Depth of the first object found with a repeated key, counting the top-level object as 1; 0
    // means none was found. For {"a":{"b":1,"b":2}} it becomes 2.
    std::size_t duplicate_depth = 0;
    // The callback always returns true, so it never filters anything out of the result; it only
    // records what it sees.
    auto callback = [&](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
        case Value::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case Value::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Value::parse_event_t::key:
            // A false .second means this object already held the key. The depth is set only while
            // it is 0, so the first repeat is the one reported.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && duplicate_depth == 0)
                duplicate_depth = open_objects.size();
            break;
        default:
            break;
        }
        return true;
    };

    try {
        Value value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        // This check follows a successful parse because nlohmann has already merged the repeated
        // key into one.
        if (duplicate_depth != 0)
            return make_error(fmt::format("duplicate key in an object at depth {}", duplicate_depth));
        return value;
    } catch (const Value::exception& e) {
        // A repeat found before a later syntax fault is reported in place of that fault.
        if (duplicate_depth != 0)
            return make_error(fmt::format("duplicate key in an object at depth {}", duplicate_depth));
        return syntax_error(text, e);
    }
}

// nlohmann stores non-negative integers as unsigned, so checking unsigned first leaves only
// negatives for the integer branch. For example, 5 with max 3 fails as "at most 3", -1 as
// negative, and 1.5 as "invalid type: floating point".
Result<std::uint64_t> to_unsigned(const Value& value, std::uint64_t max)
{
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max)
            return make_error(fmt::format("invalid value: integer, expected an integer at most {}", max));
        return n;
    }
    if (value.is_number_integer())
        return make_error("invalid value: negative integer, expected a non-negative integer");
    return make_error(fmt::format("invalid type: {}, expected an unsigned integer", kind_name(value)));
}

RecordView::RecordView(std::string_view struct_name, std::span<const Field> fields, std::vector<const Value*> values)
    : m_struct_name(struct_name)
    , m_fields(fields)
    , m_values(std::move(values))
{
}

Result<RecordView> RecordView::open(const Value& value, std::string_view struct_name, std::span<const Field> fields)
{
    // One slot per field; a slot stays null when its field is absent.
    std::vector<const Value*> values(fields.size(), nullptr);

    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Only the declared names are looked up, so unknown keys are never visited.
            auto it = value.find(std::string(fields[i].name));
            if (it != value.end())
                values[i] = &*it;
            else if (fields[i].presence == Presence::Required)
                return make_error(fmt::format("missing field `{}`", fields[i].name));
        }
        return RecordView(struct_name, fields, std::move(values));
    }

    if (value.is_array()) {
        // Becomes one past the last required field, so optional fields placed before a required
        // one still need their elements. For fields {Required, Optional, Required, Optional},
        // required is 3 and the lengths 3 to 4 pass.
        std::size_t required = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].presence == Presence::Required)
                required = i + 1;
        }
        if (value.size() < required || value.size() > fields.size()) {
            auto expected = required == fields.size()
                ? fmt::format("struct {} with {} elements", struct_name, fields.size())
                : fmt::format("struct {} with {} to {} elements", struct_name, required, fields.size());
            return make_error(fmt::format("invalid length {}, expected {}", value.size(), expected));
        }
        // Slots past the array's end stay null, so the readers treat those trailing fields as
        // absent.
        for (std::size_t i = 0; i < value.size(); ++i)
            values[i] = &value[i];
        return RecordView(struct_name, fields, std::move(values));
    }

    return make_error(fmt::format("invalid type: {}, expected struct {}", kind_name(value), struct_name));
}

// Produces reasons such as "missing value for field `x` of struct <Name>".
Error RecordView::field_error(std::size_t index, std::string_view reason) const
{
    return make_error(fmt::format("{} for field `{}` of struct {}", reason, m_fields[index].name, m_struct_name));
}

// `index` is not range-checked, so it must be below the number of fields passed to open().
Result<std::string> RecordView::string(std::size_t index) const
{
    const Value* v = m_values[index];
    // Only an optional field that is absent reaches this branch, when it is read with a required
    // reader.
    if (!v)
        return field_error(index, "missing value");
    if (!v->is_string())
        return field_error(index, fmt::format("invalid type: {}, expected a string", kind_name(*v)));
    return v->get<std::string>();
}

Result<std::optional<std::string>> RecordView::optional_string(std::size_t index) const
{
    const Value* v = m_values[index];
    // An absent field and an explicit null both give an empty optional.
    if (!v || v->is_null())
        return std::optional<std::string>();
    if (!v->is_string())
        return field_error(index, fmt::format("invalid type: {}, expected a string or null", kind_name(*v)));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> RecordView::boolean(std::size_t index) const
{
    const Value* v = m_values[index];
    if (!v)
        return field_error(index, "missing value");
    if (!v->is_boolean())
        return field_error(index, fmt::format("invalid type: {}, expected a boolean", kind_name(*v)));
    return v->get<bool>();
}

Result<std::optional<bool>> RecordView::optional_boolean(std::size_t index) const
{
    const Value* v = m_values[index];
    if (!v || v->is_null())
        return std::optional<bool>();
    if (!v->is_boolean())
        return field_error(index, fmt::format("invalid type: {}, expected a boolean or null", kind_name(*v)));
    return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> RecordView::unsigned_integer(std::size_t index, std::uint64_t max) const
{
    const Value* v = m_values[index];
    if (!v)
        return field_error(index, "missing value");
    auto n = to_unsigned(*v, max);
    // to_unsigned's reason is kept and wrapped with the field's name.
    if (!n)
        return field_error(index, n.error());
    return *n;
}

Result<std::optional<std::uint64_t>> RecordView::optional_unsigned_integer(std::size_t index, std::uint64_t max) const
{
    const Value* v = m_values[index];
    if (!v || v->is_null())
        return std::optional<std::uint64_t>();
    auto n = to_unsigned(*v, max);
    if (!n)
        return field_error(index, n.error());
    return std::optional<std::uint64_t>(*n);
}

Result<std::int64_t> RecordView::integer(std::size_t index) const
{
    const Value* v = m_values[index];
    if (!v)
        return field_error(index, "missing value");
    // Signed values pass as they are. Unsigned ones pass only up to INT64_MAX, and larger ones
    // fall through to the error below with floats and non-numbers.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return field_error(index, fmt::format("invalid type: {}, expected an integer", kind_name(*v)));
}

Value RecordView::any(std::size_t index) const
{
    const Value* v = m_values[index];
    // Returns a copy of the value; an absent field gives a default Value, which is JSON null.
    return v ? *v : Value();
}

} // namespace tovek::json
