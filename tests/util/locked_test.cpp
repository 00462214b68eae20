/*
 * Exercises Locked, which hands out its value under a lock and turns poisoned when a holder is
 * left by an exception. lock() answers a result holding either a guard or an error, so *g is the
 * guard and **g the value, while with() runs a function under the same lock and returns what it
 * gave. The later tests share one Locked between threads through a copied handle.
 */
#include "util/locked.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Locked, GuardGivesAccessAndKeepsChanges) {
    Locked<std::vector<int>> v(std::vector<int>{1, 2});
    {
        // The braces release this guard before the same thread locks again below.
        auto g = v.lock();
        ASSERT_TRUE(g.has_value());
        (*g)->push_back(3);
    }
    auto g = v.lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->get().size(), 3u);
    EXPECT_FALSE(v.is_poisoned());
}

TEST(Locked, AHolderThatThrowsPoisonsTheLock) {
    Locked<int> n(0);
    try {
        // The guard lives inside the try block, so its destructor runs while the exception
        // unwinds, and that is what poisons the lock.
        auto g = n.lock();
        **g = 41;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(n.is_poisoned());
    auto again = n.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().top_message(), "poisoned lock: another task failed inside");
    auto via_with = n.with([](int& x) { return x; });
    ASSERT_FALSE(via_with.has_value());
    EXPECT_EQ(via_with.error().top_message(), "poisoned lock: another task failed inside");
}

TEST(Locked, ALockTakenAndReleasedDuringUnwindingDoesNotPoison) {
    Locked<int> n(0);
    struct TouchOnUnwind {
        Locked<int>& n;
        ~TouchOnUnwind() {
            auto g = n.lock();  // taken and released inside the unwinding: a clean holder
            if (g) **g += 1;
        }
    };
    try {
        // Built before the throw, so its destructor locks and unlocks while an exception is
        // already in flight. Poisoning must therefore depend on an exception that began during the
        // hold, not on one merely being active.
        TouchOnUnwind t{n};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(n.is_poisoned());
    EXPECT_EQ(n.with([](int& x) { return x; }).value(), 1);
}

// The release hook sees the value as each clean holder leaves it, still
// under the lock; a holder being unwound poisons the lock instead, and no
// later holder runs the hook on what it left.
TEST(Locked, TheReleaseHookSeesEachCleanHoldersValue) {
    Locked<int> n(0);
    std::vector<int> seen;
    // The hook keeps a reference to seen, so no guard may be released once seen is gone.
    n.on_release([&seen](int& x) { seen.push_back(x); });
    {
        auto g = n.lock();
        **g = 1;
    }
    (void)n.with([](int& x) { x = 2; });
    {
        // The result holds an optional guard here, one layer more than lock() gives, hence the
        // three stars below.
        auto until = n.lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        ASSERT_TRUE(until && *until);
        ***until = 3;
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    try {
        auto g = n.lock();
        **g = 4;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(n.is_poisoned());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Locked, WithPassesResultsThrough) {
    Locked<std::string> s(std::string("a"));
    EXPECT_EQ(s.with([](std::string& v) { return v + "b"; }).value(), "ab");
    // A function that answers a Result is not wrapped again: its own error comes out directly.
    auto err = s.with([](std::string&) -> Result<int> { return fail("no"); });
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().top_message(), "no");
    EXPECT_TRUE(s.with([](std::string& v) { v = "c"; }).has_value());
    EXPECT_EQ(s.with([](std::string& v) { return v; }).value(), "c");
}

TEST(Locked, SharedHandleAcrossThreads) {
    SharedLocked<long> total = make_shared_locked<long>(0L);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([total] {
            for (int i = 0; i < 1000; ++i)
                if (auto g = total->lock()) **g += 1;
        });
    for (auto& t : threads) t.join();
    // The temporary guard lives to the end of the full expression, so the total is read under the
    // lock: 8 threads times 1000 steps.
    EXPECT_EQ(**total->lock(), 8000);
}

TEST(Locked, AThreadFailingInsidePoisonsForEveryone) {
    SharedLocked<int> state = make_shared_locked<int>(7);
    std::thread([state] {
        try {
            auto g = state->lock();
            // Caught within the thread, because an exception leaving a thread function ends the
            // whole process.
            throw std::logic_error("task failed");
        } catch (const std::logic_error&) {
        }
    }).join();
    EXPECT_FALSE(state->lock().has_value());
}

}  // namespace
}  // namespace korvel
