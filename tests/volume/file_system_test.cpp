#include "volume/file_system.hpp"

#include <gtest/gtest.h>

namespace korvel::volume {
namespace {

struct Case {
    const char* name;
    unsigned long magic;
    const char* mount_type;
    const char* source;
    Durability durability;
    bool name_rules;
    const char* device;  // "" for none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Classify : public ::testing::TestWithParam<Case> {};

// A syncfs reaches the device only on a file system of a block device of its
// own; a FUSE daemon without one, a network share and anything unknown are
// synchronised file by file. The mount table's type decides, the magic
// number where the table is silent, and "fuseblk" must really be FUSE.
TEST_P(Classify, ByTheMountTableAndTheMagicNumber) {
    const Case& c = GetParam();
    const FileSystemKind kind = classify_file_system(c.magic, c.mount_type, c.source);
    EXPECT_EQ(kind.durability, c.durability);
    EXPECT_EQ(kind.name_rules, c.name_rules);
    EXPECT_EQ(kind.device.value_or(std::filesystem::path()), std::filesystem::path(c.device));
    // Only mergerfs names the file below each of its files.
    EXPECT_EQ(kind.names_branch_files, std::string_view(c.mount_type) == "fuse.mergerfs");
}

constexpr unsigned long kFuse = 0x65735546;
constexpr auto kRounds = Durability::FileSystemSync;
constexpr auto kEach = Durability::EachFile;

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Classify,
    ::testing::Values(Case{"ext4", 0xEF53, "ext4", "/dev/sdb1", kRounds, false, ""},
                      Case{"xfs", 0x58465342, "xfs", "/dev/md0", kRounds, false, ""},
                      Case{"btrfs", 0x9123683E, "btrfs", "/dev/sdc", kRounds, false, ""},
                      Case{"vfat", 0x4d44, "vfat", "/dev/mmcblk0p1", kRounds, true, ""},
                      Case{"exfat_kernel", 0x2011BAB0, "exfat", "/dev/sdd1", kRounds, true, ""},
                      Case{"ntfs3", 0x7366746e, "ntfs3", "/dev/sde1", kRounds, true, ""},
                      Case{"ntfs3g", kFuse, "fuseblk", "/dev/sde1", kRounds, true, "/dev/sde1"},
                      Case{"fuseblk_not_a_device", kFuse, "fuseblk", "image.img", kRounds, true, ""},
                      Case{"mergerfs", kFuse, "fuse.mergerfs", "/mnt/disk1:/mnt/disk2", kEach, false, ""},
                      Case{"sshfs", kFuse, "fuse.sshfs", "host:/footage", kEach, false, ""},
                      Case{"nfs", 0x6969, "nfs4", "server:/export", kEach, false, ""},
                      Case{"smb", 0xFF534D42, "cifs", "//nas/footage", kEach, true, ""},
                      Case{"tmpfs", 0x01021994, "tmpfs", "tmpfs", kEach, false, ""},
                      Case{"unknown_type", 0x12345678, "zfs", "pool/footage", kEach, false, ""},
                      Case{"magic_only_ext4", 0xEF53, "", "", kRounds, false, ""},
                      Case{"magic_only_exfat", 0x2011BAB0, "", "", kRounds, true, ""},
                      Case{"magic_only_fuse", kFuse, "", "", kEach, false, ""},
                      Case{"nothing_known", 0, "", "", kEach, false, ""},
                      Case{"fuseblk_says_table_magic_unknown", 0, "fuseblk", "/dev/sdf1", kRounds, true, "/dev/sdf1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::volume
