#include "mhl/root_lock.hpp"

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvel::mhl {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<std::mutex> mutex_for(files::FolderId key) {
    static std::mutex registry_mutex;
    static std::map<files::FolderId, std::shared_ptr<std::mutex>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

}  // namespace

RootLock::RootLock(std::shared_ptr<std::mutex> mutex, int fd) : mutex_(std::move(mutex)), held_(*mutex_), fd_(fd) {}

RootLock::RootLock(RootLock&& other) noexcept
    : mutex_(std::move(other.mutex_)), held_(std::move(other.held_)), fd_(std::exchange(other.fd_, -1)) {}

RootLock::~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

Result<RootLock> RootLock::acquire(const files::Folder& history_dir) {
    const files::FolderId key = history_dir.id();
    if (key == files::FolderId{}) return fail(os_error(EBADF));

    // The in-process lock first, so threads of this process queue on the
    // mutex instead of on the file lock.
    RootLock lock(mutex_for(key), -1);

    const int fd = ::openat(history_dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lock;  // unreadable folder: the writes will report it
    int r;
    do {
        r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return lock;  // no flock on this file system
    }
    lock.fd_ = fd;
    return lock;
}

}  // namespace korvel::mhl
