#pragma once

#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tovek {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // empty when there is none
    std::string build;       // empty when there is none

    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with dot-separated identifiers of
// [0-9A-Za-z-] and numbers (the three, and the numeric identifiers of the
// pre-release) without leading zeros. Errors do not quote the text.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Semantic-version order (a pre-release is below its release), with the
// build part compared last as a tie-breaker, an empty build part lowest.
// Negative, zero or positive.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

} // namespace tovek
