// Keeps two writers of one media root's history apart: a mutex per history
// folder (by device and inode) inside this process, and an advisory lock
// (flock) on the folder itself against other processes. File systems without flock (some network
// mounts) fall back to the in-process lock alone.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "files/folder.hpp"
#include "util/result.hpp"

namespace korvel::mhl {

class RootLock {
public:
    // Blocks until the history folder, held open as `history_dir`, is ours.
    static Result<RootLock> acquire(const files::Folder& history_dir);

    RootLock(RootLock&& other) noexcept;
    RootLock& operator=(RootLock&&) = delete;
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    ~RootLock();

private:
    RootLock(std::shared_ptr<std::mutex> mutex, int fd);

    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> held_;
    int fd_ = -1;
};

}  // namespace korvel::mhl
