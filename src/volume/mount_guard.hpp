// The file system a folder lay on when a run began, and whether it still
// does.
//
// A drive that is unmounted while a run writes to it (unplugged, or lazily
// unmounted by the desktop) leaves its mount folder behind on the disk that
// holds the mount root: every path below it would then create folders and
// files on the system disk. A guard records the folder's device and the
// mount that holds it at the start, and every step that creates, opens,
// renames, reads back or seals below the folder asks it first. Once lost, a
// guard stays lost for the rest of the run, so copies under way drop out at
// once.
//
// A guard is asked from several threads at once (the copy workers); its
// answers need no lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "volume/volume.hpp"

namespace korvel::volume {

class MountGuard {
public:
    // Records the device of `folder` (of its nearest existing ancestor when
    // it does not exist yet) and the mount point of the file system that
    // holds it in `table`.
    MountGuard(std::filesystem::path folder, const std::vector<MountEntry>& table);
    // The same with the current mount table.
    explicit MountGuard(std::filesystem::path folder);
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

    // Whether the folder still lies on the recorded file system: its
    // device is the recorded one, or (when the folder itself was removed)
    // the recorded mount is still there with that device. False from the
    // first time it is not.
    bool still_there() const;
    // Whether the open file `fd` lies on the recorded file system (a file
    // opened just as the drive left may have been made elsewhere); a miss
    // makes the guard lost as well.
    bool holds(int fd) const;
    // Lost before, without asking again.
    bool lost() const { return lost_.load(std::memory_order_acquire); }

    const std::filesystem::path& folder() const { return folder_; }
    // The mount point of the drive (the folder itself when nothing was
    // known about it).
    const std::filesystem::path& drive() const { return drive_; }

private:
    bool mark_lost() const;

    std::filesystem::path folder_;
    std::filesystem::path drive_;
    dev_t device_ = 0;
    bool known_ = false;  // the device could be read at the start
    mutable std::atomic<bool> lost_{false};
};

}  // namespace korvel::volume
