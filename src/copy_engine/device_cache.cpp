#include "copy_engine/device_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace korvel::copy_engine {

namespace {

UniqueFd open_device(const std::filesystem::path& device, dev_t rdev) {
    int fd;
    do fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    UniqueFd out(fd);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev) return UniqueFd();
    return out;
}

}  // namespace

std::shared_ptr<DeviceCache> DeviceCache::of(const std::filesystem::path& device, dev_t rdev) {
    if (open_device(device, rdev).get() < 0) return nullptr;
    return std::make_shared<DeviceCache>(device, rdev);
}

bool DeviceCache::drop() const {
    const UniqueFd fd = open_device(device_, rdev_);
    if (fd.get() < 0) return false;
    // The driver's writes reached the device (the copy's sync wrote them
    // back): what is cached now is clean and goes.
    return ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

void DeviceCache::before_read_back() {
    const std::uint64_t durable = durable_.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    if (dropped_through_ >= durable) return;
    if (drop()) dropped_through_ = durable;
}

void drop_branch_pages(int fd) {
    char path[4096];
    const ssize_t n = ::fgetxattr(fd, "user.mergerfs.fullpath", path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return;
    path[n] = '\0';
    // Only looked at, never read or written: its pages are dropped.
    const UniqueFd below(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (below.get() >= 0) (void)::posix_fadvise(below.get(), 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace korvel::copy_engine
