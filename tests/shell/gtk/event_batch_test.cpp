#include "shell/gtk/event_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvel::shell::gtk {
namespace {

using std::chrono::milliseconds;
using Clock = EventBatch::Clock;

TEST(EventBatch, FirstEventStartsADeliveryAndTheRestWaitForIt) {
    EventBatch batch(milliseconds(100));
    const Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(batch.add("a;"));
    // While that delivery is under way, later events join the next batch.
    EXPECT_FALSE(batch.add("b;"));
    EXPECT_FALSE(batch.add("c;"));
    EXPECT_EQ(batch.take(t0), "a;b;c;");
    EXPECT_FALSE(batch.add("d;"));
    EXPECT_EQ(batch.take(t0 + milliseconds(100)), "d;");
    // Nothing left: the delivery ends, and the next event starts a new one.
    EXPECT_EQ(batch.take(t0 + milliseconds(150)), "");
    EXPECT_TRUE(batch.add("e;"));
    EXPECT_EQ(batch.take(t0 + milliseconds(400)), "e;");
    EXPECT_EQ(batch.take(t0 + milliseconds(400)), "");
}

TEST(EventBatch, DeliveriesStartTheSpacingApartAndAfterAQuietSpellAtOnce) {
    EventBatch batch(milliseconds(100));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(batch.wait(t0), milliseconds(0));  // the first delivery ever
    ASSERT_TRUE(batch.add("a;"));
    EXPECT_EQ(batch.take(t0), "a;");
    ASSERT_FALSE(batch.add("b;"));
    struct Case {
        milliseconds since_last_start;
        milliseconds wait;
    };
    const Case cases[] = {
        {milliseconds(0), milliseconds(100)},  {milliseconds(30), milliseconds(70)},
        {milliseconds(99), milliseconds(1)},   {milliseconds(100), milliseconds(0)},
        {milliseconds(2500), milliseconds(0)},
    };
    for (const Case& c : cases) EXPECT_EQ(batch.wait(t0 + c.since_last_start), c.wait) << c.since_last_start.count();
    // Part of a millisecond still to go waits a whole one.
    EXPECT_EQ(batch.wait(t0 + std::chrono::microseconds(99'500)), milliseconds(1));
    // The next delivery's start is the one the wait counts from.
    EXPECT_EQ(batch.take(t0 + milliseconds(130)), "b;");
    EXPECT_EQ(batch.wait(t0 + milliseconds(130)), milliseconds(100));
}

// A run's end does not wait for the spacing: the delivery that takes it, and
// the events kept before it in their order, is due at once.
TEST(EventBatch, AnEventToGoAtOnceMakesTheNextDeliveryDueAtOnce) {
    EventBatch batch(milliseconds(250));
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(batch.add("a;"));
    EXPECT_EQ(batch.take(t0), "a;");
    EXPECT_FALSE(batch.add("p;", "job#1"));
    EXPECT_EQ(batch.wait(t0 + milliseconds(10)), milliseconds(240));
    EXPECT_FALSE(batch.add_at_once("end;"));
    EXPECT_EQ(batch.wait(t0 + milliseconds(10)), milliseconds(0));
    EXPECT_EQ(batch.take(t0 + milliseconds(10)), "p;end;");
    // Taken, it no longer hurries the delivery after it.
    EXPECT_FALSE(batch.add("b;"));
    EXPECT_EQ(batch.wait(t0 + milliseconds(20)), milliseconds(240));
    EXPECT_EQ(batch.take(t0 + milliseconds(260)), "b;");
    EXPECT_EQ(batch.take(t0 + milliseconds(270)), "");
    // With nothing under way, it starts a delivery as any event does.
    EXPECT_TRUE(batch.add_at_once("end2;"));
    EXPECT_EQ(batch.wait(t0 + milliseconds(280)), milliseconds(0));
    EXPECT_EQ(batch.take(t0 + milliseconds(280)), "end2;");
}

// A figure that only states where something stands gives way to a later one
// under its key while both wait: in its place, the others untouched.
TEST(EventBatch, ALaterEventUnderTheSameKeyTakesTheWaitingOnesPlace) {
    EventBatch batch(milliseconds(100));
    const Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(batch.add("p1;", "job#1"));
    EXPECT_FALSE(batch.add("f;"));
    EXPECT_FALSE(batch.add("q1;", "other#1"));
    EXPECT_FALSE(batch.add("p2;", "job#1"));
    EXPECT_FALSE(batch.add("p3;", "job#1"));
    EXPECT_FALSE(batch.add("p4;", "job#2"));
    EXPECT_EQ(batch.take(t0), "p3;f;q1;p4;");
    // Once delivered, an event stays delivered: the next one under the key
    // goes in the next batch.
    EXPECT_FALSE(batch.add("p5;", "job#2"));
    EXPECT_EQ(batch.take(t0 + milliseconds(100)), "p5;");
    EXPECT_EQ(batch.take(t0 + milliseconds(200)), "");
    // After the end of a delivery, a keyed event starts the next one.
    EXPECT_TRUE(batch.add("p6;", "job#2"));
    EXPECT_EQ(batch.take(t0 + milliseconds(300)), "p6;");
}

// Senders on several threads and one deliverer: every event reaches the
// page exactly once, each sender's in its order, and no event is left kept
// without a delivery to take it.
TEST(EventBatch, EveryEventIsDeliveredOnceInOrderWhateverTheThreads) {
    constexpr int kSenders = 4, kEach = 5000;
    EventBatch batch(milliseconds(0));
    std::atomic<int> deliveries_started{0};
    std::atomic<bool> senders_done{false};
    // The main loop: each delivery started runs, taking batches until none
    // is kept, until the senders are done and every delivery has run.
    std::string delivered;
    std::thread main_loop([&] {
        for (int run = 0;;) {
            if (run < deliveries_started.load()) {
                ++run;
                for (std::string part; !(part = batch.take(Clock::now())).empty();) delivered += part;
            } else if (senders_done.load()) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                if (batch.add(std::to_string(s) + ":" + std::to_string(i) + ";")) ++deliveries_started;
        });
    for (std::thread& t : senders) t.join();
    senders_done = true;
    main_loop.join();

    std::vector<int> next(kSenders, 0);
    std::size_t at = 0, events = 0;
    while (at < delivered.size()) {
        const std::size_t colon = delivered.find(':', at), end = delivered.find(';', at);
        ASSERT_NE(end, std::string::npos);
        const int sender = std::stoi(delivered.substr(at, colon - at));
        const int index = std::stoi(delivered.substr(colon + 1, end - colon - 1));
        EXPECT_EQ(index, next[sender]) << "sender " << sender;
        next[sender] = index + 1;
        ++events;
        at = end + 1;
    }
    EXPECT_EQ(events, static_cast<std::size_t>(kSenders * kEach));
    EXPECT_EQ(batch.take(Clock::now()), "");
}

}  // namespace
}  // namespace korvel::shell::gtk
