#include "util/runtime.hpp"

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnAnswersValuesErrorsAndFailures) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    EXPECT_EQ(rt.worker_threads(), 2u);
    EXPECT_EQ(rt.blocking_threads(), 2u);

    EXPECT_EQ(rt.spawn([] { return 6 * 7; }).join().value(), 42);
    EXPECT_EQ(rt.spawn_blocking([] { return std::string("file"); }).join().value(), "file");
    EXPECT_TRUE(rt.spawn([] {}).join().has_value());

    // A job answering a Result hands it through (not nested).
    auto own = rt.spawn_blocking([]() -> Result<int> { return fail("Cannot open {}", "x"); }).join();
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().top_message(), "Cannot open x");

    struct Case {
        const char* name;
        std::function<int()> job;
        const char* cause;
    };
    const Case throwing[] = {
        {"std::exception", []() -> int { throw std::runtime_error("boom"); }, "boom"},
        {"other", []() -> int { throw 17; }, nullptr},
    };
    for (const auto& c : throwing) {
        for (bool blocking : {false, true}) {
            auto r = blocking ? rt.spawn_blocking(c.job).join() : rt.spawn(c.job).join();
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().top_message(), "background task failed") << c.name;
            if (c.cause) {
                ASSERT_NE(r.error().cause(), nullptr);
                EXPECT_EQ(r.error().cause()->message(), c.cause);
            }
        }
    }
    // The pools survive failing jobs.
    EXPECT_EQ(rt.spawn([] { return 1; }).join().value(), 1);
}

TEST(Runtime, JoinTwiceFails) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto h = rt.spawn([] { return 1; });
    EXPECT_EQ(h.join().value(), 1);
    EXPECT_FALSE(h.join().has_value());
}

TEST(Runtime, WorkersWaitOnTheSeparateBlockingPool) {
    // One thread each: a worker job that waits for blocking work would hang
    // if both ran on the same pool.
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto outer = rt.spawn([&rt]() -> Result<int> {
        int v = KTRY(rt.spawn_blocking([] { return 20; }).join());
        return v + 1;
    });
    EXPECT_EQ(outer.join().value(), 21);
}

TEST(Runtime, BlockingPoolRunsItsThreadsTogether) {
    constexpr int kThreads = 4;
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = kThreads});
    std::latch all_in(kThreads);
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < kThreads; ++i) handles.push_back(rt.spawn_blocking([&] { all_in.arrive_and_wait(); }));
    for (auto& h : handles) EXPECT_TRUE(h.join().has_value());
}

TEST(Runtime, DestructionFinishesQueuedJobs) {
    std::atomic<int> done{0};
    {
        Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        for (int i = 0; i < 50; ++i) {
            (void)rt.spawn([&] { done.fetch_add(1); });
            (void)rt.spawn_blocking([&] { done.fetch_add(1); });
        }
    }
    EXPECT_EQ(done.load(), 100);
}

TEST(ThreadCache, JobsThatWaitOnEachOtherEachGetAThread) {
    // More jobs than threads kept idle, all waiting for each other: each
    // must have a thread of its own at once.
    ThreadCache cache(2, std::chrono::minutes(10), "test-cache");
    constexpr int kJobs = 6;
    std::latch all_in(kJobs);
    JobGroup group;
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(group.run(cache, [&] { all_in.arrive_and_wait(); }));
    group.wait();
    // Of the threads, at most the two kept wait for more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (cache.threads() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_LE(cache.threads(), 2u);
}

TEST(ThreadCache, ThreadsAreKeptForTheNextJobs) {
    ThreadCache cache(8, std::chrono::minutes(10), "test-cache");
    std::atomic<int> done{0};
    // Rounds of three jobs that run together: once the threads of the first
    // round wait idle, they serve every later one and no other is started.
    // A thread counts itself idle only after its job's group has heard the
    // end, so each round waits for that before the next starts (looked at
    // until it has, within a generous bound).
    for (int round = 0; round < 50; ++round) {
        {
            std::latch all_in(3);
            JobGroup group;
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(group.run(cache, [&] {
                    all_in.arrive_and_wait();
                    done.fetch_add(1);
                }));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (cache.idle_threads() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(cache.idle_threads(), 3u) << "round " << round;
    }
    EXPECT_EQ(done.load(), 150);
    EXPECT_EQ(cache.threads(), 3u);
}

TEST(ThreadCache, IdleThreadsEndAndThrowingJobsEndQuietly) {
    ThreadCache cache(4, std::chrono::milliseconds(1), "test-cache");
    {
        JobGroup group;
        ASSERT_TRUE(group.run(cache, [] { throw std::runtime_error("boom"); }));
        ASSERT_TRUE(group.run(cache, [] { throw 17; }));
    }
    // Idle past their limit, the threads end (looked at until they have,
    // within a generous bound).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (cache.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(cache.threads(), 0u);
    // The cache starts threads again.
    std::atomic<bool> ran{false};
    {
        JobGroup group;
        ASSERT_TRUE(group.run(cache, [&] { ran = true; }));
    }
    EXPECT_TRUE(ran.load());
}

TEST(ThreadCache, DestructionWaitsForTheJobsUnderWay) {
    std::atomic<int> done{0};
    std::latch started(3);
    {
        ThreadCache cache(4, std::chrono::minutes(10), "test-cache");
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(cache.run([&] {
                started.count_down();
                started.wait();
                done.fetch_add(1);
            }));
        started.wait();
    }
    EXPECT_EQ(done.load(), 3);
}

// ---------------------------------------------------------------------------

TEST(Channel, DeliversInOrderAndDrainsBeforeTheEnd) {
    auto [tx, rx] = channel<int>();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
    { auto gone = std::move(tx); }  // the only sender goes
    EXPECT_EQ(rx.recv(), 0);
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ClosesOnlyWhenTheLastSenderGoes) {
    auto [tx, rx] = channel<std::string>();
    auto copy = std::make_unique<Sender<std::string>>(tx);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
    EXPECT_FALSE(rx.is_closed());
    EXPECT_TRUE(copy->send("late"));
    copy.reset();
    EXPECT_EQ(rx.recv(), "late");
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, RecvWakesWhenTheLastSenderGoesElsewhere) {
    auto [tx, rx] = channel<int>();
    std::thread t([s = std::move(tx)]() mutable {
        s.send(5);
        Sender<int> dropped = std::move(s);
    });
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(Channel, SendsAfterTheReceiverIsGoneAreDiscarded) {
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(item));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(item.use_count(), 1);  // the queued copy was dropped with the receiver
    EXPECT_FALSE(tx.send(item));
    EXPECT_EQ(item.use_count(), 1);
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 4, kEach = 1000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([s = tx, p] {
            for (int i = 0; i < kEach; ++i) s.send({p, i});
        });
    { auto gone = std::move(tx); }
    std::map<int, int> next;
    int total = 0;
    while (auto v = rx.recv()) {
        EXPECT_EQ(v->second, next[v->first]++);
        ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
    for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace korvel::runtime
