// A registry of per-device queues, keyed by mount point.
//
// Each queue stores a device's class, how many operations it should serve at
// once and its read-buffer size, with a counting semaphore sized to that
// limit and a one-permit lock. The registry lives in AppState behind its own
// mutex and is only filled and read by the device commands: no copy, hash or
// verification step takes a permit, so registering a device does not change
// how an offload runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "volume/volume.hpp"

namespace korvel::io_scheduler {

struct DeviceQueueConfig {
    std::size_t max_concurrent = 2;
    std::size_t buffer_size = 2097152;
    volume::DeviceType device_type = volume::DeviceType::Unknown;
    bool operator==(const DeviceQueueConfig&) const = default;
};

using Semaphore = std::counting_semaphore<>;

// A counter behind a one-permit lock.
struct GuardedCounter {
    std::mutex mutex;
    std::uint64_t value = 0;
};

struct DeviceQueue {
    std::string key;
    DeviceQueueConfig config;
    // Shared handles: a holder of a copy keeps them alive after the queue is
    // replaced.
    std::shared_ptr<Semaphore> semaphore;
    std::shared_ptr<GuardedCounter> lock;

    // A queue whose semaphore holds exactly `config.max_concurrent` permits
    // (capped at the semaphore's maximum).
    static DeviceQueue create(std::string key, DeviceQueueConfig config);
};

class IoScheduler {
public:
    IoScheduler() = default;

    // Stores a new queue under `key`, replacing any queue already there.
    void register_device(std::string key, DeviceQueueConfig config);

    // Every registered queue (the map's order carries no meaning).
    const std::map<std::string, DeviceQueue>& queues() const { return queues_; }
    // The configuration the registry was created with (2, 2 MiB, Unknown);
    // registration always uses the caller's configuration.
    const DeviceQueueConfig& default_config() const { return default_config_; }

private:
    std::map<std::string, DeviceQueue> queues_;
    DeviceQueueConfig default_config_{2, 2097152, volume::DeviceType::Unknown};
};

}  // namespace korvel::io_scheduler
