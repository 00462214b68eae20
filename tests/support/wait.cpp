/*
 * Polls a condition against a steady-clock deadline; the condition is checked first, so one that
 * already holds succeeds even with a zero limit.
 */
#include "support/wait.hpp"

#include <thread>

namespace korvel::test {

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvel::test
