// Waiting in tests for a state, never for a duration.
#pragma once

#include <chrono>
#include <functional>

namespace korvel::test {

// Looks at `done` every 10 ms until it holds; false when it has not held
// within `limit` (a generous bound, for a machine busy with other work).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace korvel::test
