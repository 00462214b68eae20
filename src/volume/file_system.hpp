// What a destination's file system is, as far as the proof of a copy goes:
// how a written file is made durable there, whether the file system has
// rules of its own on names, and, for a driver that runs in a process over a
// block device, which device it reads.
//
// A `syncfs` reaches the device only where the file system sits on a block
// device of its own: the kernel then writes back its dirty pages and flushes
// that device. A FUSE file system without a device (a pool of drives, a
// network mount, an encrypted folder) is never asked anything by it: only an
// `fsync` of each file reaches its server. Network file systems are in the
// same case. So the kind decides between rounds of one `syncfs` for many
// files and an `fsync` of each file and folder.
//
// Pure: the classification reads nothing but its arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::volume {

enum class Durability {
    FileSystemSync,  // one syncfs writes back and flushes every file of the file system
    EachFile,        // every file, then its folder, synchronised on its own
};

struct FileSystemKind {
    Durability durability = Durability::EachFile;
    // The file system refuses names that other file systems take (a colon,
    // a question mark, a name too long for it): a create or a rename that
    // fails with EINVAL, EILSEQ, ENAMETOOLONG or ENOENT was refused for its
    // name.
    bool name_rules = false;
    // A FUSE driver over a block device (ntfs-3g, exfat-fuse): the device
    // node it reads, as the mount table names it. The driver reads through
    // the system's cache of that device, so a read-back reaches the drive
    // only once the device's cached pages are dropped too.
    std::optional<std::filesystem::path> device;
    // A pool that names the file below each of its files (mergerfs, in its
    // "user.mergerfs.fullpath" attribute): a read through the pool is served
    // from the cached pages of that file, so a read-back reaches the drive
    // only once they are dropped too.
    bool names_branch_files = false;
};

// The kind of a file system from the magic number statfs gives it, and the
// type and source the mount table gives its mount (either may be unknown:
// 0 and ""). Anything not known to sit on a device of its own is synchronised
// file by file.
FileSystemKind classify_file_system(unsigned long statfs_type, std::string_view mount_type,
                                    std::string_view mount_source);

// The statfs magic number of the file system that holds the open file `fd`
// (any descriptor, O_PATH included); 0 when it cannot be read.
unsigned long statfs_type_of(int fd);

}  // namespace korvel::volume
