#pragma once

#include <chrono>
#include <functional>

namespace tovek::testing {

// How long any test waits for something it expects: generous, because a CI
// machine busy with other builds may run a step many times slower than a
// quiet one; a passing test never waits for the bound.
inline constexpr std::chrono::milliseconds wait_bound = std::chrono::seconds(30);

// Asks `condition` again and again until it holds or `bound` has passed, and
// gives whether it held. Callers assert on the answer and say what they
// waited for:
//   ASSERT_TRUE(wait_until([&] { return sidecar_running(*sidecar); })) << "the sidecar to start";
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = wait_bound);

} // namespace tovek::testing
