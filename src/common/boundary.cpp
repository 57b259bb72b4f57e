/*
 * Gives the type name of the exception being handled by rethrowing it inside nested try blocks and
 * demangling the name, and logs the boundary with that kind and never the message.
 */
#include "common/boundary.h"

#include "common/log.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace tovek {
namespace {

std::string demangled(const char* name)
{
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which free releases; any nonzero status falls back
    // to the mangled name.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

} // namespace

std::string current_exception_kind() noexcept
{
    try {
        try {
            // Rethrowing the current exception lets typeid report the dynamic type of a
            // std::exception caught by reference.
            throw;
        } catch (const std::exception& error) {
            return demangled(typeid(error).name());
        } catch (...) {
            // A thrown value not derived from std::exception has its type asked of the runtime,
            // which may give none.
            const auto* type = abi::__cxa_current_exception_type();
            return type ? demangled(type->name()) : std::string("unknown exception");
        }
    } catch (...) {
        // Demangling or building the string may throw; the noexcept function gives an empty kind,
        // which the report logs as "exception".
        return {};
    }
}

void report_escaped_exception(std::string_view where) noexcept
{
    try {
        auto kind = current_exception_kind();
        log::error("tovek_shell", "{} failed: unexpected {}", where, kind.empty() ? std::string_view("exception") : std::string_view(kind));
    } catch (...) {
        // Logging itself failed (out of memory): say it where it cannot fail.
        std::fputs("tovek-shell: an unexpected exception reached a callback\n", stderr);
    }
}

} // namespace tovek
