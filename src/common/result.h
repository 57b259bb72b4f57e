#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovek {

// Code broke one of its own invariants (asked a failed result for its value,
// say). Checked in every build: the boundary guards log it and reject the
// page call, where an unchecked access would read the wrong member.
class BrokenInvariant : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void broken_invariant(const char* file, int line)
{
    throw BrokenInvariant(std::string("broken invariant at ") + file + ":" + std::to_string(line));
}

// The call site comes from the compiler builtins rather than
// std::source_location, which clang 14 cannot use with libstdc++ 12 (the fuzz
// build).
inline void verify(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (!holds)
        broken_invariant(file, line);
}

// The error side of a fallible operation: the finished text that the page or
// the user sees (Slovak for user-facing failures, English for diagnostics).
struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

// An error a caller decides on: a kind from the module's own small enum beside
// the finished text, so no decision ever compares the text. The enum's first
// value (zero) must be the module's plain failure: any Error passed up from a
// step below becomes that kind.
template<typename Kind>
struct KindedError {
    Kind kind{};
    std::string text;

    KindedError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
    KindedError(Error error) : text(std::move(error.text)) {}
    Error plain() const& { return Error{text}; }
    Error plain() && { return Error{std::move(text)}; }
};

// A value or what went wrong: by default the text of it (Error); where
// callers branch on the cause, an error type of its own that carries the
// kind (session::RefreshError, say). g++ 12 has no std::expected.
template<typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_storage(std::in_place_index<1>, std::move(error)) {}
    // A plain error passed up into a result whose error has kinds.
    Result(Error error) requires(!std::is_same_v<E, Error>)
        : m_storage(std::in_place_index<1>, E(std::move(error)))
    {
    }

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { verify(ok()); return std::get<0>(m_storage); }
    const T& value() const& { verify(ok()); return std::get<0>(m_storage); }
    T&& value() && { verify(ok()); return std::get<0>(std::move(m_storage)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The text for Error, else the error itself.
    decltype(auto) error() const
    {
        verify(!ok());
        if constexpr (std::is_same_v<E, Error>)
            return (std::get<1>(m_storage).text);
        else
            return (std::get<1>(m_storage));
    }
    E take_error() && { verify(!ok()); return std::get<1>(std::move(m_storage)); }

private:
    std::variant<T, E> m_storage;
};

template<typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}
    Result(Error error) requires(!std::is_same_v<E, Error>)
        : m_error(E(std::move(error)))
    {
    }

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    // The text for Error, else the error itself.
    decltype(auto) error() const
    {
        verify(!ok());
        if constexpr (std::is_same_v<E, Error>)
            return (m_error->text);
        else
            return (*m_error);
    }
    E take_error() && { verify(!ok()); return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

} // namespace tovek

#define TOVEK_CONCAT_INNER(a, b) a##b
#define TOVEK_CONCAT(a, b) TOVEK_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, which must return
// a Result of any type.
#define RETURN_IF_ERROR(expr)                                              \
    do {                                                                   \
        auto&& tovek_result_ = (expr);                                     \
        if (!tovek_result_.ok())                                           \
            return std::move(tovek_result_).take_error();                  \
    } while (false)

// Declares `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
    ASSIGN_OR_RETURN_IMPL(TOVEK_CONCAT(tovek_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                              \
    auto tmp = (expr);                                                     \
    if (!tmp.ok())                                                         \
        return std::move(tmp).take_error();                                \
    lhs = std::move(tmp).value()
