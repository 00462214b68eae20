#include "workflow/copy_slots.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::workflow::detail {
namespace {

// A copy that gave up waiting (the run was cancelled) leaves the line: the
// slot handed back afterwards goes to the next copy that asks.
TEST(CopySlots, ACopyThatGaveUpWaitingHoldsUpNoOther) {
    CopySlots slots(1);
    CopySlots::Hold first(slots, nullptr);
    ASSERT_TRUE(first);
    const auto cancelled = std::make_shared<std::atomic<bool>>(true);
    {
        CopySlots::Hold gave_up(slots, cancelled);
        EXPECT_FALSE(gave_up);
    }
    first.release();
    CopySlots::Hold next(slots, nullptr);
    EXPECT_TRUE(next);
}

// A slot handed back goes to the waiting copies in the order they asked,
// one at a time, past a copy that gave up while it waited in the line.
TEST(CopySlots, SlotsGoInTheOrderAskedPastACopyThatGaveUpInTheLine) {
    CopySlots slots(1);
    auto first = std::make_unique<CopySlots::Hold>(slots, nullptr);
    ASSERT_TRUE(*first);
    const auto until = [&](std::size_t waiting) {
        while (slots.waiting() != waiting) std::this_thread::yield();
    };
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex m;
    std::vector<int> served;
    std::vector<std::thread> copies;
    for (int id = 0; id < 4; ++id) {
        copies.emplace_back([&, id] {
            CopySlots::Hold hold(slots, id == 1 ? cancel : nullptr);
            std::lock_guard lock(m);
            served.push_back(hold ? id : -id);
        });
        until(static_cast<std::size_t>(id) + 1);
    }
    cancel->store(true);
    until(3);
    // The copy that gave up has left the line; it tells so once it is out.
    const auto told = [&] {
        std::lock_guard lock(m);
        return served.size();
    };
    while (told() == 0) std::this_thread::yield();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(served, (std::vector<int>{-1}));
    }
    first.reset();
    for (std::thread& t : copies) t.join();
    EXPECT_EQ(served, (std::vector<int>{-1, 0, 2, 3}));
    EXPECT_EQ(slots.waiting(), 0u);
    // The slot came back once the last copy ended: it is free again.
    EXPECT_TRUE(CopySlots::Hold(slots, cancel));
}

// Many copies asking at once all get a slot in the end, never more of
// them holding one than there are slots.
TEST(CopySlots, ManyWaitingCopiesAllGetASlotWithinTheLimit) {
    constexpr std::size_t kSlots = 3;
    constexpr int kCopies = 64;
    constexpr int kRounds = 50;
    CopySlots slots(kSlots);
    std::atomic<std::size_t> holding{0};
    std::atomic<std::size_t> most{0};
    std::atomic<int> served{0};
    std::vector<std::thread> copies;
    for (int c = 0; c < kCopies; ++c)
        copies.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                CopySlots::Hold hold(slots, nullptr);
                ASSERT_TRUE(hold);
                const std::size_t now = holding.fetch_add(1) + 1;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                holding.fetch_sub(1);
                served.fetch_add(1);
            }
        });
    for (std::thread& t : copies) t.join();
    EXPECT_EQ(served.load(), kCopies * kRounds);
    EXPECT_LE(most.load(), kSlots);
    EXPECT_EQ(holding.load(), 0u);
}

}  // namespace
// Small files take slots of their own: a large copy holding every large
// slot leaves them free, and a small copy leaves the large ones free.
TEST(StepSlots, SmallAndLargeCopiesTakeSlotsOfTheirOwn) {
    const StepSlots slots(1);
    CopySlots::Hold large(*slots.of_size(kSmallCopy + 1), nullptr);
    ASSERT_TRUE(large);
    std::vector<std::unique_ptr<CopySlots::Hold>> small;
    for (std::size_t k = 0; k < kSmallCopiesAtOnce; ++k) {
        small.push_back(std::make_unique<CopySlots::Hold>(*slots.of_size(k % 2 ? kSmallCopy : 1), nullptr));
        ASSERT_TRUE(*small.back());
    }
    // Both kinds are full now: one more of either waits (and, cancelled, gives up).
    const auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_FALSE(CopySlots::Hold(*slots.of_size(0), cancelled));
    EXPECT_FALSE(CopySlots::Hold(*slots.of_size(kSmallCopy + 1), cancelled));
    large.release();
    EXPECT_TRUE(CopySlots::Hold(*slots.of_size(kSmallCopy + 1), nullptr));
}

}  // namespace korvel::workflow::detail
