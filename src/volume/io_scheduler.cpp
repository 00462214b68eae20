/*
 * Builds the queue of a device and files it under its key. A key registered again gets a fresh
 * semaphore and lock, and permits taken from the old ones do not carry over.
 */
#include "volume/io_scheduler.hpp"

#include <algorithm>
#include <cstddef>

namespace korvel::io_scheduler {

DeviceQueue DeviceQueue::create(std::string key, DeviceQueueConfig config) {
    const auto max_permits = static_cast<std::size_t>(Semaphore::max());
    // Capped before the cast, so a huge limit cannot turn negative.
    const auto permits = static_cast<std::ptrdiff_t>(std::min(config.max_concurrent, max_permits));
    DeviceQueue q;
    q.key = std::move(key);
    q.config = config;
    q.semaphore = std::make_shared<Semaphore>(permits);
    q.lock = std::make_shared<GuardedCounter>();
    return q;
}

void IoScheduler::register_device(std::string key, DeviceQueueConfig config) {
    DeviceQueue q = DeviceQueue::create(key, config);
    queues_.insert_or_assign(std::move(key), std::move(q));
}

}  // namespace korvel::io_scheduler
