#include "volume/file_system.hpp"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace korvel::volume {

namespace {

// statfs magic numbers (linux/magic.h and the file systems' own).
constexpr unsigned long kExt = 0xEF53;  // ext2, ext3, ext4
constexpr unsigned long kXfs = 0x58465342;
constexpr unsigned long kBtrfs = 0x9123683E;
constexpr unsigned long kF2fs = 0xF2F52010;
constexpr unsigned long kMsdos = 0x4d44;  // vfat, msdos
constexpr unsigned long kExfat = 0x2011BAB0;
constexpr unsigned long kNtfs3 = 0x7366746e;
constexpr unsigned long kNtfs = 0x5346544e;
constexpr unsigned long kHfsplus = 0x482b;
constexpr unsigned long kFuse = 0x65735546;

// Mount types of file systems on a block device of their own, whose syncfs
// writes their data to it.
constexpr std::array<std::string_view, 13> kBlockTypes = {"ext2", "ext3",    "ext4",   "xfs",   "btrfs",
                                                          "f2fs", "vfat",    "msdos",  "exfat", "ntfs3",
                                                          "ntfs", "hfsplus", "fuseblk"};
constexpr std::array<unsigned long, 9> kBlockMagics = {kExt,   kXfs,   kBtrfs, kF2fs,   kMsdos,
                                                       kExfat, kNtfs3, kNtfs,  kHfsplus};

// File systems with rules on names beyond "no slash, no NUL".
constexpr std::array<std::string_view, 14> kNameRuleTypes = {"vfat",      "msdos",       "exfat",   "ntfs",
                                                             "ntfs3",     "fuseblk",     "hfsplus", "hfs",
                                                             "cifs",      "smb3",        "smbfs",   "fuse.exfat",
                                                             "fuse.ntfs", "fuse.ntfs-3g"};
constexpr std::array<unsigned long, 5> kNameRuleMagics = {kMsdos, kExfat, kNtfs3, kNtfs, kHfsplus};

template <class List, class T>
bool among(const List& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

FileSystemKind classify_file_system(unsigned long statfs_type, std::string_view mount_type,
                                    std::string_view mount_source) {
    FileSystemKind kind;
    if (!mount_type.empty()) {
        kind.durability = among(kBlockTypes, mount_type) ? Durability::FileSystemSync : Durability::EachFile;
        kind.name_rules = among(kNameRuleTypes, mount_type);
    } else {
        // Without the mount table only the magic tells; a FUSE file system
        // is then not known to have a device.
        kind.durability = among(kBlockMagics, statfs_type) ? Durability::FileSystemSync : Durability::EachFile;
        kind.name_rules = among(kNameRuleMagics, statfs_type);
    }
    // A FUSE file system has a device of its own only where the mount table
    // says "fuseblk".
    if (statfs_type == kFuse && mount_type != "fuseblk") kind.durability = Durability::EachFile;
    if (mount_type == "fuseblk" && mount_source.starts_with("/dev/")) kind.device = std::filesystem::path(mount_source);
    kind.names_branch_files = mount_type == "fuse.mergerfs";
    return kind;
}

unsigned long statfs_type_of(int fd) {
    struct statfs st {};
    int r;
    do r = ::fstatfs(fd, &st);
    while (r != 0 && errno == EINTR);
    return r == 0 ? static_cast<unsigned long>(st.f_type) : 0;
}

}  // namespace korvel::volume
