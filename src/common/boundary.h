#pragma once

#include <string>
#include <string_view>
#include <utility>

// Where C code calls into the shell (GLib sources, GTK and WebKit signals,
// dialog callbacks, task and thread bodies) nothing may escape: an exception
// that unwinds into C ends the process. Each such entry runs its body through
// one of these guards, which catch everything and log what was thrown. The
// log names the kind of failure and the boundary, never the exception's
// message: messages of parsers and file calls quote their input, which may
// hold a token.
namespace tovek {

// The rejection a page call gets when its handler failed unexpectedly.
inline constexpr std::string_view command_failed_text = "the command failed with an internal error";

// The kind of the exception being handled ("std::bad_alloc", the parser's
// error type, ...), never its message. Call only inside a catch block.
std::string current_exception_kind() noexcept;

// Logs that an exception reached the boundary `where`. Call only inside a
// catch block.
void report_escaped_exception(std::string_view where) noexcept;

// Runs `body`; true when it returned, false when it threw (which is logged).
template<typename Body>
bool guard_boundary(std::string_view where, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        report_escaped_exception(where);
        return false;
    }
}

// For a boundary that answers C with a value: `body`'s answer, or `fallback`
// when it threw.
template<typename T, typename Body>
T guard_boundary_or(std::string_view where, T fallback, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        report_escaped_exception(where);
        return fallback;
    }
}

// For a page call: when `body` throws, the call is also rejected through
// `reject(text)` with command_failed_text, so the page's promise settles.
template<typename Body, typename Reject>
void guard_page_call(std::string_view where, Body&& body, Reject&& reject) noexcept
{
    if (guard_boundary(where, std::forward<Body>(body)))
        return;
    guard_boundary(where, [&] { reject(std::string(command_failed_text)); });
}

} // namespace tovek
