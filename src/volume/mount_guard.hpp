// Which drive a folder lies on, and whether that drive is still there.
//
// A drive that is unmounted while a run writes to it (unplugged, lazily
// unmounted by the desktop, a bind mount removed) leaves its mount folder
// behind: a path below it would then lead to the disk that holds the mount
// folder. A run therefore holds each folder it works on open by its
// descriptor and never reaches it by path again; the guard answers, from
// that descriptor, whether the mount the folder lay on when it was opened is
// still mounted.
//
// Its answer compares the mount itself, not the device alone: a file system
// mounted below the folder is part of it, and a bind mount that is removed
// is a drive that left, though the files on both sides share a device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"
#include "volume/volume.hpp"

namespace korvel::volume {

// What a folder's drive is: the mount that holds the folder, the folder
// itself, and the name the file system gives itself.
struct DriveIdentity {
    // The mount's id (statx STATX_MNT_ID, the first field of a line of
    // /proc/self/mountinfo); 0 when the system does not tell it.
    std::uint64_t mount_id = 0;
    // The mount's device numbers as the mount table gives them.
    unsigned major = 0;
    unsigned minor = 0;
    // The folder's device and inode.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The file system's UUID (lowercase, hyphenated for 16 bytes) where the
    // system gives one; none for file systems without one.
    std::optional<std::string> fs_uuid;
    std::string fs_type;                // "ext4", "exfat", "nfs4", ...
    std::string mount_source;           // "/dev/sdb1", "server:/export", ...
    std::filesystem::path mount_point;  // where the drive is mounted

    // Whether `now` is the file system `recorded` names: the same UUID when
    // both have one (a drive plugged in again keeps it, whatever device or
    // mount it gets), otherwise the same kind of file system from the same
    // source.
    static bool same_file_system(const DriveIdentity& recorded, const DriveIdentity& now);
};

// The identity of the folder open as `fd` (any descriptor of it, O_PATH
// included), its mount looked up in `table`. Fails only when the folder
// itself cannot be queried.
Result<DriveIdentity> identify_drive(int fd, const std::vector<MountEntry>& table);
// The same with the current mount table.
Result<DriveIdentity> identify_drive(int fd);

// Where the file system `recorded` names is mounted now: the mount point
// of a mount (the file system's own root where there are several) whose
// file system has the UUID `recorded` gives. Only mounts of the same kind
// of file system are looked at. None when `recorded` has no UUID or no such
// file system is mounted.
std::optional<std::filesystem::path> mount_point_of(const DriveIdentity& recorded);

class MountGuard {
public:
    // The guard of the folder open as `fd` (the guard keeps a descriptor
    // of its own), named `folder` in messages. Fails when the folder
    // cannot be queried.
    static Result<MountGuard> of(int fd, std::filesystem::path folder);

    MountGuard(MountGuard&& other) noexcept;
    MountGuard& operator=(MountGuard&&) = delete;
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

    // Whether the folder's drive is still there: its mount is still in the
    // mount table (with the same device numbers) and the folder still
    // answers through its descriptor. False from the first time it is not.
    // Cheap when the mount table has not changed (one poll and one fstat).
    // Safe to call from several threads at once.
    bool still_there() const;
    // Lost before, without asking again.
    bool lost() const { return lost_.load(std::memory_order_acquire); }

    const DriveIdentity& identity() const { return identity_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The mount point of the drive (the folder itself when the mount
    // table did not name it).
    const std::filesystem::path& drive() const { return drive_; }

private:
    MountGuard(UniqueFd fd, std::filesystem::path folder, DriveIdentity identity);
    bool mark_lost() const;

    UniqueFd fd_;
    std::filesystem::path folder_;
    std::filesystem::path drive_;
    DriveIdentity identity_;
    mutable std::atomic<bool> lost_{false};
    // The mount table's generation last found holding the mount.
    mutable std::atomic<std::uint64_t> checked_generation_{0};
};

}  // namespace korvel::volume
