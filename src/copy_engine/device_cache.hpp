// The system's cache of the block device under a FUSE driver (ntfs-3g,
// exfat-fuse), as the read-back of a copy must get past it.
//
// Such a driver reads and writes its device through the kernel's cache of
// that device. Dropping a copy's pages through the mount (what makes a
// read-back reach the drive on a kernel file system) only sends the next
// read to the driver, which then reads the device's cached pages: the copy
// it wrote, not the drive. So before a copy is read back, the device's own
// clean cached pages are dropped too, once for every copy made durable since
// the last drop (a verification of many copies drops once).
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace korvel::copy_engine {

class DeviceCache {
public:
    // The cache of the block device `device` (its node, as the mount table
    // names it), which must be the device `rdev`; null when this process
    // may not open it for reading (an ordinary user without access to the
    // device node) or it is not that device.
    static std::shared_ptr<DeviceCache> of(const std::filesystem::path& device, dev_t rdev);

    // A copy on the device is durable: the next read-back drops the cache.
    void copy_made_durable() { durable_.fetch_add(1, std::memory_order_acq_rel); }
    // Before a copy is read back: the device's clean cached pages dropped,
    // unless no copy became durable since the last drop. Never fails: a
    // device that cannot be opened now leaves the cache as it is.
    void before_read_back();

    DeviceCache(std::filesystem::path device, dev_t rdev) : device_(std::move(device)), rdev_(rdev) {}

private:
    bool drop() const;

    const std::filesystem::path device_;
    const dev_t rdev_;
    // Copies made durable, counting one for whatever an earlier run left
    // cached: the first read-back of a run always drops.
    std::atomic<std::uint64_t> durable_{1};
    std::mutex mutex_;
    std::uint64_t dropped_through_ = 0;  // durable copies covered by the last drop
};

// The cached pages of the file below the pool file open as `fd`, on a pool
// that names it (mergerfs): dropped, so the next read through the pool
// reaches the drive that holds it. Nothing where the pool names no file or
// the file cannot be opened.
void drop_branch_pages(int fd);

}  // namespace korvel::copy_engine
