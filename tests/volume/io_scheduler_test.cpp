/*
 * Checks the table of device queues: registering a folder stores its configuration under the exact
 * key text, with a semaphore sized to the configured limit and a lock value that starts at zero.
 */
#include "volume/io_scheduler.hpp"

#include <gtest/gtest.h>

namespace korvel::io_scheduler {
namespace {

using volume::DeviceType;

TEST(IoScheduler, StartsEmptyWithDefaultConfig) {
    IoScheduler s;
    EXPECT_TRUE(s.queues().empty());
    EXPECT_EQ(s.default_config(), (DeviceQueueConfig{2, 2097152, DeviceType::Unknown}));
}

TEST(IoScheduler, SecondRegistrationReplacesTheFirst) {
    IoScheduler s;
    s.register_device("/media/ana/CARD", {1, 1048576, DeviceType::HDD});
    // Copied before the entry is replaced, so the old semaphore outlives its queue and can be
    // compared with the new one.
    auto old_semaphore = s.queues().at("/media/ana/CARD").semaphore;
    s.register_device("/media/ana/CARD", {8, 8388608, DeviceType::SSD});
    s.register_device("/media/ana/CARD/", {2, 2097152, DeviceType::SD});  // another key text

    ASSERT_EQ(s.queues().size(), 2u);
    const DeviceQueue& q = s.queues().at("/media/ana/CARD");
    EXPECT_EQ(q.key, "/media/ana/CARD");
    EXPECT_EQ(q.config, (DeviceQueueConfig{8, 8388608, DeviceType::SSD}));
    EXPECT_NE(q.semaphore, old_semaphore);
    // A holder of the old handle keeps a working semaphore.
    EXPECT_TRUE(old_semaphore->try_acquire());
}

TEST(IoScheduler, SemaphoreHoldsExactlyTheLimit) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
        IoScheduler s;
        s.register_device("/mnt/raid", {limit, 4194304, DeviceType::RAID});
        const DeviceQueue& q = s.queues().at("/mnt/raid");
        // Takes permits without giving them back: with a limit of 3, three attempts succeed and
        // the fourth must fail. The lock value stays 0 because these permits bypass it.
        for (std::size_t i = 0; i < limit; ++i) EXPECT_TRUE(q.semaphore->try_acquire()) << limit;
        EXPECT_FALSE(q.semaphore->try_acquire()) << limit;
        EXPECT_EQ(q.lock->value, 0u);
    }
}

}  // namespace
}  // namespace korvel::io_scheduler
