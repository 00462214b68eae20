/*
 * Follows the way from a mounted folder to a decision about its drive. Mount table text is parsed
 * into entries, an entry is found by path, its device numbers lead into a sysfs tree, and the
 * facts gathered there are classified into a device type. Around this stand checks on mount
 * guards, on drives that are expected but not mounted, on free space and on write speed. Parsers
 * and classifiers mostly get literal text or hand-built structures, so their results do not depend
 * on the machine; tests on real mounts compare values with one another, and skip where mounting is
 * not possible.
 */
#include "volume/volume.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/loop_mount.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "volume/mount_guard.hpp"

namespace korvel::volume {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(DeviceType, FromStrLooseAndText) {
    struct Case {
        const char* text;
        DeviceType want;
    };
    // Letter case is ignored but blanks are not trimmed, so " SSD" is Unknown. "usb" names a bus
    // and not a medium, and it is Unknown too.
    const Case cases[] = {
        {"HDD", DeviceType::HDD},      {"hdd", DeviceType::HDD},     {"SSD", DeviceType::SSD},
        {"nvme", DeviceType::SSD},     {"NVMe", DeviceType::SSD},    {"sd", DeviceType::SD},
        {"CF", DeviceType::SD},        {"sdcard", DeviceType::SD},   {"cfexpress", DeviceType::SD},
        {"CFexpress", DeviceType::SD}, {"raid", DeviceType::RAID},   {"Network", DeviceType::Network},
        {" SSD", DeviceType::Unknown}, {"usb", DeviceType::Unknown}, {"", DeviceType::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceType::from_str_loose(c.text), c.want) << c.text;

    // Several spellings parse to one type, but each type prints one text: "nvme" is read as SSD
    // and comes back as "SSD". A default-constructed value prints as Unknown.
    EXPECT_EQ(DeviceType(DeviceType::HDD).text(), "HDD");
    EXPECT_EQ(DeviceType(DeviceType::SSD).text(), "SSD");
    EXPECT_EQ(DeviceType(DeviceType::SD).text(), "SD");
    EXPECT_EQ(DeviceType(DeviceType::RAID).text(), "RAID");
    EXPECT_EQ(DeviceType(DeviceType::Network).text(), "Network");
    EXPECT_EQ(DeviceType(DeviceType::Unknown).text(), "Unknown");
    EXPECT_EQ(DeviceType().text(), "Unknown");
}

TEST(DeviceClassifier, Table) {
    struct Case {
        const char* name;
        DeviceFacts facts;
        DeviceType want;
        // Empty when the facts carry no file system type; an empty string in the facts must not
        // come back as an empty name.
        std::optional<std::string> fs;
    };
    // Baseline for a local disk: it has a node and a size, while the RAID, NVMe, removable and
    // solid-state facts keep their defaults. A row then sets just the facts it is about.
    auto block = [](std::string fs_type, std::string protocol) {
        DeviceFacts f;
        f.fs_type = std::move(fs_type);
        f.source = "/dev/sdx1";
        f.protocol = std::move(protocol);
        f.has_device_node = true;
        f.has_size = true;
        return f;
    };
    // Takes the facts by value, so a change made for one row cannot leak into another.
    auto with = [](DeviceFacts f, auto change) {
        change(f);
        return f;
    };
    // Network and virtual mounts have no device node and no protocol here, so the answer has to
    // come from the file system type and the source alone.
    auto net = [](std::string fs_type, std::string source) {
        DeviceFacts f;
        f.fs_type = std::move(fs_type);
        f.source = std::move(source);
        return f;
    };

    // Where facts compete, the rows fix which one wins. A network protocol counts even with a
    // device node and a size present, and a RAID set stays RAID whatever its disks say about being
    // solid state.
    const Case cases[] = {
        // The rules in order, as a disk-information tool reports them.
        {"protocol SMB", with(block("", "SMB"), [](auto&) {}), DeviceType::Network, std::nullopt},
        {"protocol NFS", with(block("", "NFS"), [](auto&) {}), DeviceType::Network, std::nullopt},
        {"RAID set",
         with(block("apfs", "PCI-Express"),
              [](auto& f) {
                  // Both are set on purpose: solid_state alone would give SSD, so this row fails
                  // if the RAID rule is moved below the solid-state rule.
                  f.raid = true;
                  f.solid_state = true;
              }),
         DeviceType::RAID, "apfs"},
        {"solid state", with(block("apfs", "SATA"), [](auto& f) { f.solid_state = true; }), DeviceType::SSD, "apfs"},
        {"nvme without solid-state answer", with(block("", "PCI-Express"), [](auto& f) { f.nvme = true; }),
         DeviceType::SSD, std::nullopt},
        {"secure digital", with(block("exfat", "Secure Digital"), [](auto&) {}), DeviceType::SD, "exfat"},
        {"usb removable", with(block("exfat", "USB"), [](auto& f) { f.removable = true; }), DeviceType::SD, "exfat"},
        {"usb fixed", with(block("exfat", "USB"), [](auto& f) { f.solid_state = false; }), DeviceType::HDD, "exfat"},
        {"not solid state, PCI-Express", with(block("hfs", "PCI-Express"), [](auto& f) { f.solid_state = false; }),
         DeviceType::HDD, "hfs"},
        {"device node without size", with(block("", ""), [](auto& f) { f.has_size = false; }), DeviceType::Unknown,
         std::nullopt},
        {"nothing known", DeviceFacts{}, DeviceType::Unknown, std::nullopt},

        // Linux inputs.
        {"USB hard disk", with(block("ext4", "USB"), [](auto& f) { f.solid_state = false; }), DeviceType::HDD, "ext4"},
        {"USB SSD", with(block("exfat", "USB"), [](auto& f) { f.solid_state = true; }), DeviceType::SSD, "exfat"},
        {"NVMe",
         with(block("ext4", "NVMe"),
              [](auto& f) {
                  f.nvme = true;
                  f.solid_state = true;
              }),
         DeviceType::SSD, "ext4"},
        {"SATA SSD", with(block("xfs", "SATA"), [](auto& f) { f.solid_state = true; }), DeviceType::SSD, "xfs"},
        {"SATA HDD", with(block("ext4", "SATA"), [](auto& f) { f.solid_state = false; }), DeviceType::HDD, "ext4"},
        {"USB SD card reader", with(block("exfat", "USB"), [](auto& f) { f.removable = true; }), DeviceType::SD,
         "exfat"},
        {"built-in SD slot", with(block("vfat", "Secure Digital"), [](auto&) {}), DeviceType::SD, "vfat"},
        {"eMMC", with(block("ext4", "MMC"), [](auto& f) { f.solid_state = true; }), DeviceType::SSD, "ext4"},
        {"md RAID",
         with(block("ext4", ""),
              [](auto& f) {
                  // Without the RAID flag, solid_state = false would make this an HDD.
                  f.raid = true;
                  f.solid_state = false;
              }),
         DeviceType::RAID, "ext4"},
        {"NFS mount", net("nfs4", "server:/export/media"), DeviceType::Network, "NFS"},
        {"NFSv3 mount", net("nfs", "server:/export"), DeviceType::Network, "NFS"},
        {"CIFS mount", net("cifs", "//nas/share"), DeviceType::Network, "CIFS"},
        {"SMB3 mount", net("smb3", "//nas/share"), DeviceType::Network, "SMB"},
        {"smbfs mount", net("smbfs", "//nas/share"), DeviceType::Network, "SMB"},
        {"AFP mount", net("afpfs", "afp://nas/share"), DeviceType::Network, "AFP"},
        {"davfs mount", net("davfs", "https://dav.example/remote.php"), DeviceType::Network, "WebDAV"},
        {"davfs2 through FUSE", net("fuse", "https://dav.example/files"), DeviceType::Network, "WebDAV"},
        {"sshfs", net("fuse.sshfs", "user@host:/media"), DeviceType::Network, "SSHFS"},
        {"tmpfs", net("tmpfs", "tmpfs"), DeviceType::Unknown, "tmpfs"},
    };
    for (const auto& c : cases) {
        // For network mounts the reported name is a family name and not the raw type: "nfs" and
        // "nfs4" both become "NFS", and "smb3" and "smbfs" become "SMB". Local types such as
        // "ext4" pass through unchanged.
        const DeviceInfo got = classify_device(c.facts);
        EXPECT_EQ(got.type, c.want) << c.name << ": got " << got.type.text();
        EXPECT_EQ(got.file_system, c.fs) << c.name;
    }
}

// A small sysfs tree: /sys/dev/block/<maj:min> links to the partition or
// disk folder under /sys/devices, /sys/block/<disk> links to the disk.
class FakeSysfs {
public:
    FakeSysfs() : root_(dir_.path() / "sys") {}

    const fs::path& root() const { return root_; }

    // Adds a disk at `device_path` (below /sys/devices) with `files`
    // relative to the disk folder; `partition` adds <disk><suffix> as
    // partition `minor + 1`.
    void add_disk(const std::string& device_path, const std::string& disk, unsigned major, unsigned minor,
                  const std::vector<std::pair<std::string, std::string>>& files, const std::string& part_name = "") {
        // The bus shows up as a component of this path, such as usb2 or ata1, so device_path is an
        // input to the detection and not just a place to put files.
        const fs::path disk_dir = root_ / "devices" / device_path / "block" / disk;
        fs::create_directories(disk_dir);
        // The newline imitates sysfs, whose attributes end with one, so the reader has to cope
        // with "1\n" as a value. Names such as queue/rotational hold a subfolder that is not
        // created here; this relies on write_file making it.
        for (const auto& [name, content] : files) write_file(disk_dir / name, content + "\n");
        fs::create_directories(root_ / "block");
        fs::create_directories(root_ / "dev" / "block");
        fs::create_directory_symlink(disk_dir, root_ / "block" / disk);
        fs::create_directory_symlink(disk_dir, root_ / "dev" / "block" / fmt::format("{}:{}", major, minor));
        // The partition gets the next minor number: sdb at 8:16 puts sdb1 at 8:17. Its folder
        // holds only the partition file, so size, removable and rotational can be found only by
        // going up to the disk's folder.
        if (!part_name.empty()) {
            write_file(disk_dir / part_name / "partition", "1\n");
            fs::create_directory_symlink(disk_dir / part_name,
                                         root_ / "dev" / "block" / fmt::format("{}:{}", major, minor + 1));
        }
    }

private:
    // Must stay declared before root_: members are initialised in declaration order, and root_ is
    // built from dir_.path().
    TempDir dir_;
    fs::path root_;
};

TEST(BlockDeviceFacts, LinuxDevicesFromSysfs) {
    FakeSysfs sys;
    // USB card reader with a card in it (removable; rotational as the
    // reader's default).
    sys.add_disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", 8, 16,
                 {{"removable", "1"}, {"size", "62521344"}, {"queue/rotational", "1"}}, "sdb1");
    // USB hard disk.
    sys.add_disk("pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0", "sdc", 8, 32,
                 {{"removable", "0"}, {"size", "3907029168"}, {"queue/rotational", "1"}}, "sdc1");
    // SATA SSD.
    sys.add_disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", 8, 0,
                 {{"removable", "0"}, {"size", "1000215216"}, {"queue/rotational", "0"}}, "sda1");
    // NVMe.
    sys.add_disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", 259, 0,
                 {{"removable", "0"}, {"size", "2000409264"}, {"queue/rotational", "0"}}, "nvme0n1p1");
    // Built-in SD slot.
    sys.add_disk("pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", 179, 0,
                 {{"removable", "0"}, {"size", "124735488"}, {"queue/rotational", "0"}, {"device/type", "SD"}},
                 "mmcblk0p1");
    // md RAID.
    sys.add_disk("virtual", "md0", 9, 0, {{"size", "7814037168"}, {"queue/rotational", "1"}, {"md/level", "raid5"}});
    // An encrypted volume on top of the md RAID.
    sys.add_disk("virtual/dm", "dm-0", 253, 0, {{"size", "7814000000"}, {"dm/name", "crypt"}});
    // Has to follow add_disk, which makes block/dm-0 a link; this call then creates slaves inside
    // the real disk folder. Run earlier, it would create block/dm-0 as a plain folder, and making
    // the link would fail.
    fs::create_directories(sys.root() / "block" / "dm-0" / "slaves");
    // dm-0 has no md folder of its own. This link to md0 is what lets the encrypted volume be
    // recognised as RAID, so the lookup has to follow slaves.
    fs::create_directory_symlink(sys.root() / "block" / "md0", sys.root() / "block" / "dm-0" / "slaves" / "md0");

    struct Case {
        const char* name;
        unsigned major, minor;
        DeviceType want;
    };
    // Most rows ask for a partition number, 17 being sdb1, while md0 and dm-0 are asked for as
    // whole disks. 8:99 has no link under dev/block and must give Unknown, not a failure.
    const Case cases[] = {
        {"card in USB reader", 8, 17, DeviceType::SD}, {"USB hard disk", 8, 33, DeviceType::HDD},
        {"SATA SSD", 8, 1, DeviceType::SSD},           {"NVMe partition", 259, 1, DeviceType::SSD},
        {"SD slot partition", 179, 1, DeviceType::SD}, {"md RAID", 9, 0, DeviceType::RAID},
        {"dm over md", 253, 0, DeviceType::RAID},      {"no such device", 8, 99, DeviceType::Unknown},
    };
    for (const auto& c : cases) {
        // Only the device numbers go in, so no file system type or mount source can help the
        // classification here.
        const DeviceFacts facts = block_device_facts(sys.root(), c.major, c.minor);
        EXPECT_EQ(classify_device(facts).type, c.want) << c.name;
    }

    const DeviceFacts reader = block_device_facts(sys.root(), 8, 17);
    // No attribute file in this tree names the bus; it is taken from the usb2 component of the
    // device path.
    EXPECT_EQ(reader.protocol, "USB");
    EXPECT_TRUE(reader.removable);
    // The tree says rotational = 1, yet the answer stays unset: on a removable reader that flag
    // describes the reader's default and not the card. Taken at its word, it would suggest a hard
    // disk.
    EXPECT_FALSE(reader.solid_state.has_value());
    EXPECT_TRUE(block_device_facts(sys.root(), 259, 1).nvme);
    // Asked for the partition 179:1, while device/type with the value "SD" sits in the folder of
    // the disk mmcblk0.
    EXPECT_EQ(block_device_facts(sys.root(), 179, 1).protocol, "Secure Digital");
}

TEST(MountInfo, ParsesEscapesAndOptionalFields) {
    // The number of optional fields before the lone "-" varies: one, two or none in these lines.
    // The type and the source can therefore be found only by looking for the separator, not by a
    // fixed position.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        "95 22 8:17 / /media/ana/CARD\\040A001 rw,nosuid,nodev shared:50 master:3 - exfat /dev/sdb1 rw,uid=1000\n"
        "96 22 0:55 / /mnt/nas rw,relatime - nfs4 server:/export/media rw,vers=4.2\n"
        "97 22 0:56 /sub /mnt/tab\\011and\\134slash rw - cifs //nas/share\\040x rw\n"
        "garbage line\n"
        "98 22 8:33 / /mnt/short rw - ext4\n";
    const auto table = parse_mountinfo(text);
    // Six lines give four entries. The garbage line and the last one, which has a type but no
    // source after the separator, are dropped without spoiling the rest.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].mount_point, fs::path("/"));
    EXPECT_EQ(table[0].fs_type, "ext4");
    EXPECT_EQ(table[0].source, "/dev/sda1");
    EXPECT_EQ(table[0].major, 8u);
    EXPECT_EQ(table[0].minor, 1u);
    EXPECT_EQ(table[1].mount_point, fs::path("/media/ana/CARD A001"));
    EXPECT_EQ(table[1].fs_type, "exfat");
    EXPECT_EQ(table[1].minor, 17u);
    EXPECT_EQ(table[2].fs_type, "nfs4");
    EXPECT_EQ(table[2].source, "server:/export/media");
    // Escapes are three octal digits: \011 is 9, a tab, and \134 is 64 + 24 + 4 = 92, a backslash.
    // The source field is decoded the same way, as the \040 below shows.
    EXPECT_EQ(table[3].mount_point, fs::path("/mnt/tab\tand\\slash"));
    EXPECT_EQ(table[3].root, "/sub");
    EXPECT_EQ(table[3].source, "//nas/share x");
}

TEST(MountInfo, MountPointMatchesExactlyNeverAsSubstring) {
    const auto table = parse_mountinfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /mnt/ab rw - exfat /dev/sdb1 rw\n"
        "3 1 0:40 / /mnt/a-nas rw - nfs4 srv:/x rw\n"
        "4 1 8:33 / /mnt/stack rw - ext4 /dev/sdc1 rw\n"
        "5 4 0:41 / /mnt/stack rw - cifs //srv/y rw\n");

    EXPECT_EQ(find_mount(table, "/mnt/a"), nullptr);  // neither /mnt/ab nor /mnt/a-nas
    ASSERT_NE(find_mount(table, "/mnt/ab"), nullptr);
    EXPECT_EQ(find_mount(table, "/mnt/ab")->fs_type, "exfat");
    ASSERT_NE(find_mount(table, "/mnt/ab/"), nullptr);  // a trailing separator names the same folder
    EXPECT_EQ(find_mount(table, "/mnt/ab/")->fs_type, "exfat");
    // find_mount answers only for a mount point itself. A folder inside the mount needs
    // find_containing_mount.
    EXPECT_EQ(find_mount(table, "/mnt/ab/DCIM"), nullptr);
    // Two entries share this mount point. The later line covers the earlier one, so the cifs entry
    // must be returned and not the ext4 one beneath it.
    ASSERT_NE(find_mount(table, "/mnt/stack"), nullptr);
    EXPECT_EQ(find_mount(table, "/mnt/stack")->fs_type, "cifs");  // the top of a stack

    // The mount that holds a folder: whole components only.
    ASSERT_NE(find_containing_mount(table, "/mnt/ab/DCIM/100"), nullptr);
    EXPECT_EQ(find_containing_mount(table, "/mnt/ab/DCIM/100")->fs_type, "exfat");
    // "/mnt/abc" begins with the text "/mnt/ab" but is another folder, so the search falls back to
    // the mount at "/".
    ASSERT_NE(find_containing_mount(table, "/mnt/abc/x"), nullptr);
    EXPECT_EQ(find_containing_mount(table, "/mnt/abc/x")->mount_point, fs::path("/"));
}

TEST(MountInfo, RealTableHasRoot) {
    const auto table = read_mount_table();
    ASSERT_FALSE(table.empty());
    EXPECT_NE(find_mount(table, "/"), nullptr);
    // Whatever is behind "/" here, detection answers without failing.
    (void)detect_device_info("/");
}

// A loop device keeps its blocks in a file: its bus and its medium are
// those of the device that holds the file, whatever rotation flag the loop
// driver gives it (the run reads and copies on it as that device allows).
TEST(DeviceFacts, LoopDeviceIsTakenForTheDeviceHoldingItsFile) {
    test::TempDir dir;
    test::LoopMount loop(dir / "card.img", dir / "CARD");
    // Mounting a loop device may be impossible on the machine running the tests; that is reported
    // as a skip with its reason and not as a failure.
    if (loop.problem()) GTEST_SKIP() << *loop.problem();
    const auto table = read_mount_table();
    const MountEntry* on_loop = find_containing_mount(table, loop.folder());
    const MountEntry* holding = find_containing_mount(table, dir.path());
    ASSERT_NE(on_loop, nullptr);
    ASSERT_NE(holding, nullptr);
    // If both lookups ended at the same mount, the comparisons below would hold trivially and
    // prove nothing.
    ASSERT_NE(on_loop->mount_point, holding->mount_point);
    const DeviceFacts on_loop_facts = mount_device_facts(*on_loop);
    const DeviceFacts holding_facts = mount_device_facts(*holding);
    EXPECT_TRUE(on_loop_facts.has_device_node);
    // The file system is the loop device's own. Only the facts about bus and medium are taken from
    // the holding device.
    EXPECT_EQ(on_loop_facts.fs_type, "ext4");
    // Compared with the holding device and not with fixed values, because the temporary folder may
    // lie on any kind of drive.
    EXPECT_EQ(on_loop_facts.protocol, holding_facts.protocol);
    EXPECT_EQ(on_loop_facts.solid_state, holding_facts.solid_state);
    EXPECT_EQ(on_loop_facts.nvme, holding_facts.nvme);
}

// A guard answers for the mount a folder was opened on, through the
// folder's descriptor. A removed folder on a drive still mounted is not a
// lost drive (the folder is the one the run holds; its writes then fail on
// their own). (Drives unmounted under a running offload are tested on loop
// devices with the commands.)
TEST(MountGuard, AnswersForTheMountItWasOpenedOn) {
    test::TempDir dir;
    const fs::path day = dir / "DAY2";
    fs::create_directories(day);
    // O_PATH gives a descriptor that only locates the folder, without opening it for reading.
    const int fd = ::open(day.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto guard = MountGuard::of(fd, day);
    ::close(fd);  // the guard holds a descriptor of its own
    ASSERT_TRUE(guard) << guard.error().top_message();
    EXPECT_TRUE(guard->still_there());
    EXPECT_FALSE(guard->lost());
    EXPECT_EQ(guard->folder(), day);
    struct stat st {};
    // Looked up by path while the folder still exists, to show that the identity taken through the
    // descriptor names the same device and inode.
    ASSERT_EQ(::stat(day.c_str(), &st), 0);
    EXPECT_EQ(guard->identity().device, st.st_dev);
    EXPECT_EQ(guard->identity().inode, st.st_ino);
    EXPECT_NE(guard->identity().mount_id, 0u);
    EXPECT_FALSE(guard->drive().empty());

    fs::remove(day);
    // The path no longer resolves, so an answer based on looking it up again would report a lost
    // drive here. The descriptor still leads to the mount.
    EXPECT_TRUE(guard->still_there());
    EXPECT_FALSE(guard->lost());
}

// A file system mounted below the folder is part of it; the folder's own
// mount going (a bind mount removed: the files on both sides share one
// device) is a lost drive, and it stays lost when something is mounted
// there again. Needs root for the mounts.
TEST(MountGuard, ABindMountRemovedIsLostAndAMountBelowIsPartOfIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    test::TempDir dir;
    const fs::path folder = dir / "D";
    const fs::path bind = dir / "DB";
    fs::create_directories(folder / "inner");
    fs::create_directories(bind);
    ASSERT_EQ(::mount(folder.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Undoes the bind mount on every way out, including a failed ASSERT, which returns from the
    // test early. Declared after dir, it is destroyed before it, so the mount goes while the
    // folder still exists. The result is ignored because the mount may already be gone.
    struct Unmount {
        fs::path p;
        ~Unmount() { (void)::umount2(p.c_str(), MNT_DETACH); }
    } unmount_bind{bind};
    // Opened through the bind path on purpose: the same folder opened through "D" would belong to
    // the mount underneath, and removing the bind would not concern it.
    const int fd = ::open(bind.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto guard = MountGuard::of(fd, bind);
    ::close(fd);
    ASSERT_TRUE(guard) << guard.error().top_message();
    // The drive is the mount point that holds the folder, which here is the folder itself.
    EXPECT_EQ(guard->drive(), bind);

    // Mounting and unmounting something on a subfolder changes the mount table but not the mount
    // the guard was opened on, so it must answer yes both times.
    ASSERT_EQ(::mount("tmpfs", (bind / "inner").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    EXPECT_TRUE(guard->still_there());
    ASSERT_EQ(::umount2((bind / "inner").c_str(), 0), 0);
    EXPECT_TRUE(guard->still_there());

    // The guard's own descriptor keeps this mount busy, so an unmount without MNT_DETACH would
    // fail. Detaching takes the mount out of the tree while the descriptor stays open.
    ASSERT_EQ(::umount2(bind.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(guard->still_there());
    EXPECT_TRUE(guard->lost());
    // The same path, device and inode are back, yet the answer stays no. A check on those three
    // alone would take the new mount for the old one.
    ASSERT_EQ(::mount(folder.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_FALSE(guard->still_there());
}

// The system's own list of where drives are mounted: the second field of
// each line, escapes decoded, "/" and swap left out.
TEST(Fstab, DeclaredMountPoints) {
    // Covers a comment, the root, swap with "none" as its mount point, an empty line, leading and
    // repeated blanks, an octal escape, a trailing slash and a line with a single field.
    const std::string table =
        "# /etc/fstab: static file system information.\n"
        "UUID=1111 / ext4 errors=remount-ro 0 1\n"
        "UUID=2222 none swap sw 0 0\n"
        "\n"
        "  UUID=3333   /srv/raid   xfs  nofail,noauto  0 2\n"
        "LABEL=SHUTTLE /data/my\\040shuttle exfat noauto 0 0\n"
        "server:/export /mnt/share/ nfs4 defaults 0 0\n"
        "broken-line\n";
    // The table's order is kept and the trailing slash of /mnt/share/ is gone. Entries marked
    // noauto count as well: they are declared even though nothing mounts them at boot.
    EXPECT_EQ(parse_fstab(table), (std::vector<fs::path>{"/srv/raid", "/data/my shuttle", "/mnt/share"}));
}

// A path at or below a declared mount point with nothing mounted there
// belongs to a drive that is not plugged in; mounted, it is free.
TEST(Fstab, APathBelowAnUnmountedDeclaredPointNamesIt) {
    const std::vector<fs::path> declared = {"/srv/raid", "/data/shuttle"};
    // The fourth value is the root inside the file system and the fifth the mount point. Of the
    // two declared points only /srv/raid is mounted.
    const std::vector<MountEntry> with_raid = {MountEntry{1, 8, 1, "/", "/", "ext4", "/dev/sda1"},
                                               MountEntry{2, 8, 17, "/", "/srv/raid", "xfs", "/dev/sdb1"}};
    EXPECT_EQ(unmounted_declared_drive("/srv/raid/DAY2", declared, with_raid), std::nullopt);
    EXPECT_EQ(unmounted_declared_drive("/data/shuttle/DAY2", declared, with_raid), fs::path("/data/shuttle"));
    // The declared point itself is held back like the folders below it.
    EXPECT_EQ(unmounted_declared_drive("/data/shuttle", declared, with_raid), fs::path("/data/shuttle"));
    // Shares the leading text with /data/shuttle but not the whole component, so it belongs to no
    // declared drive.
    EXPECT_EQ(unmounted_declared_drive("/data/shuttles", declared, with_raid), std::nullopt);
    EXPECT_EQ(unmounted_declared_drive("/home/ana/Day2", declared, with_raid), std::nullopt);
}

// Which drive a job was written to: the same UUID whatever device or mount
// it has now; without UUIDs, the same kind of file system from the same
// source.
TEST(DriveIdentity, SameFileSystemByUuidElseBySource) {
    auto id = [](std::optional<std::string> uuid, std::string type, std::string source) {
        DriveIdentity d;
        d.fs_uuid = std::move(uuid);
        d.fs_type = std::move(type);
        d.mount_source = std::move(source);
        return d;
    };
    struct Case {
        DriveIdentity recorded;
        DriveIdentity now;
        bool same;
    } cases[] = {
        {id("02c1fce4-f430", "ext4", "/dev/loop0"), id("02c1fce4-f430", "ext4", "/dev/loop3"), true},
        {id("02c1fce4-f430", "ext4", "/dev/loop0"), id("7d3e0000-0001", "ext4", "/dev/loop0"), false},
        {id("02c1fce4-f430", "ext4", "/dev/loop0"), id(std::nullopt, "overlay", "overlay"), false},
        {id(std::nullopt, "overlay", "overlay"), id(std::nullopt, "overlay", "overlay"), true},
        {id(std::nullopt, "nfs4", "server:/export"), id(std::nullopt, "nfs4", "other:/export"), false},
        {id(std::nullopt, "", ""), id(std::nullopt, "", ""), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DriveIdentity::same_file_system(c.recorded, c.now), c.same)
            << c.recorded.mount_source << " -> " << c.now.mount_source;
}

TEST(MountRoots, DefaultsAndListing) {
    const auto roots = default_mount_roots();
    ASSERT_FALSE(roots.empty());
    // Only the last root is checked, since the ones before it may differ from one system to
    // another.
    EXPECT_EQ(roots.back(), fs::path("/mnt"));

    TempDir dir;
    const fs::path media = dir / "media", mnt = dir / "mnt";
    fs::create_directories(media / "CARD");
    fs::create_directories(media / "NOT_MOUNTED");
    fs::create_directories(mnt / "raid");
    write_file(media / "plain-file", "x");
    // A link to a mounted folder counts as a volume of its own, under the link's path.
    fs::create_directory_symlink(mnt / "raid", media / "RAID_LINK");

    // The raid line uses the canonical path, as the mount table names resolved folders. It is also
    // the path that RAID_LINK resolves to, so the link can be matched even if the temporary folder
    // itself lies behind a link.
    const std::string table_text = fmt::format(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / {} rw - exfat /dev/sdb1 rw\n"
        "3 1 9:0 / {} rw - ext4 /dev/md0 rw\n",
        (media / "CARD").string(), fs::canonical(mnt / "raid").string());
    const auto table = parse_mountinfo(table_text);

    // A root that does not exist is passed over and does not fail the listing. NOT_MOUNTED has no
    // line in the table and plain-file is no folder, so neither may appear.
    auto listed = list_mounted_volumes({dir / "missing", media, mnt}, table);
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<fs::path> got = *listed;
    // A directory is read in no particular order, so both sides are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::vector<fs::path> want = {media / "CARD", media / "RAID_LINK", mnt / "raid"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST(MountRoots, ADestinationBelowARootNeedsAMountedDriveOfItsOwn) {
    const auto table = parse_mountinfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /media/ana/SHUTTLE rw - exfat /dev/sdb1 rw\n"
        "3 1 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
        "4 3 9:0 / /mnt/raid/vol1 rw - ext4 /dev/md0 rw\n");
    const std::vector<fs::path> roots = {"/media/ana", "/mnt"};
    struct Case {
        const char* path;
        // The folder directly below a root when the path needs a drive that is not mounted,
        // however deep the path goes: /media/ana/GONE/Day1 gives /media/ana/GONE. Empty when a
        // mounted drive holds the path or when no drive is expected there.
        std::optional<fs::path> drive;
    } cases[] = {
        {"/media/ana/SHUTTLE", std::nullopt},
        {"/media/ana/SHUTTLE/Day1/A001", std::nullopt},
        {"/media/ana/SHUTTLE2/Day1", fs::path("/media/ana/SHUTTLE2")},  // never a substring
        {"/media/ana/GONE", fs::path("/media/ana/GONE")},
        {"/media/ana/GONE/Day1", fs::path("/media/ana/GONE")},
        // /mnt itself being a mount gives its folders no drive of their own.
        {"/mnt/backup/Day1", fs::path("/mnt/backup")},
        // A file system mounted deeper inside the drive's folder holds it.
        {"/mnt/raid/vol1/Day1", std::nullopt},
        {"/mnt/raid/Day1", fs::path("/mnt/raid")},
        // The roots themselves and paths outside them are not drives.
        {"/media/ana", std::nullopt},
        {"/media/anb/x", std::nullopt},
        {"/home/ana/Offloads", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The root mount "/" contains all of these paths, so merely finding a containing mount is
        // not enough; it has to lie below the root folder in question.
        EXPECT_EQ(unmounted_drive(c.path, roots, table), c.drive);
    }
}

TEST(VolumeSpace, DfOutput) {
    // The first line is a heading and is skipped. The figures count blocks of 1024 bytes, and the
    // percentage is used over total, leaving the available figure out of it.
    auto info = parse_df_output("1K-blocks     Used    Avail\n 976762584 12345678 964416906\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total_bytes, 976762584ULL * 1024);
    EXPECT_EQ(info->used_bytes, 12345678ULL * 1024);
    EXPECT_EQ(info->available_bytes, 964416906ULL * 1024);
    EXPECT_DOUBLE_EQ(info->usage_percent, 12345678.0 / 976762584.0 * 100.0);

    // Windows line ends and a leading plus sign are accepted: 1000 blocks become 1,024,000 bytes
    // and 250 become 256,000. An unreadable column counts as 0 and does not reject the line.
    auto crlf = parse_df_output("1K-blocks Used Avail\r\n+1000 250 x\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->total_bytes, 1024000u);
    EXPECT_EQ(crlf->used_bytes, 256000u);
    EXPECT_EQ(crlf->available_bytes, 0u);  // not a number

    // A total of zero must give 0 percent; dividing 0 by 0 would give NaN, which equals nothing.
    auto zero = parse_df_output("1K-blocks Used Avail\n0 0 0\n");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->usage_percent, 0.0);

    // Fewer than three columns, a heading alone and empty output are refused: there is no answer,
    // as opposed to an answer of zero.
    EXPECT_FALSE(parse_df_output("1K-blocks Used Avail\n12 34\n"));
    EXPECT_FALSE(parse_df_output("1K-blocks Used Avail\n"));
    EXPECT_FALSE(parse_df_output(""));
}

TEST(VolumeSpace, StatvfsBounds) {
    struct Case {
        const char* name;
        StatvfsCounts counts;
        bool accepted;
    };
    // The limits in numbers: 256 blocks of 4096 are 1,048,576 bytes, just enough, and 1,048,575
    // blocks of 1 are one byte short. 10^15 blocks of 4096 make about 4.1 x 10^18 bytes, above the
    // upper limit. The row with 2000 available of 1000 is large enough in size, so only that
    // comparison can refuse it.
    const Case cases[] = {
        {"ordinary", {1000000, 400000, 300000, 4096}, true},
        {"exactly 1 MiB", {256, 0, 0, 4096}, true},
        {"1 MiB less one byte", {1048575, 0, 0, 1}, false},
        {"more available than total", {1000, 900, 2000, 4096}, false},
        {"zero blocks", {0, 0, 0, 4096}, false},
        {"beyond 10^18", {1000000000000000ULL, 0, 0, 4096}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(space_from_statvfs(c.counts).has_value(), c.accepted) << c.name;

    // The counts are total, free and available blocks, then the block size. Used is total minus
    // free: (1,000,000 - 400,000) x 4096 = 2,457,600,000 bytes, or 60 percent. The 100,000 blocks
    // that are free but not available appear in neither figure, so used and available do not add
    // up to the total.
    const auto info = space_from_statvfs({1000000, 400000, 300000, 4096});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total_bytes, 4096000000u);
    EXPECT_EQ(info->available_bytes, 1228800000u);
    EXPECT_EQ(info->used_bytes, 2457600000u);
    EXPECT_DOUBLE_EQ(info->usage_percent, 60.0);
}

TEST(VolumeSpace, RealPathsAndErrors) {
    TempDir dir;
    auto space = get_volume_space(dir.path());
    ASSERT_TRUE(space) << space.error().message();
    EXPECT_GT(space->total_bytes, 0u);
    // Other programs may write to the same drive meanwhile, so only relations that hold at any
    // moment are checked.
    EXPECT_LE(space->available_bytes, space->total_bytes);

    auto missing = get_volume_space(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top_message(),
              fmt::format("statvfs failed for \"{}\": No such file or directory (os error 2)",
                          (dir / "missing").string()));

    // The explicit length of 8 keeps the zero byte and the "b" after it. A C call would stop at
    // that byte and measure "/mnt/a" instead, so such a path has to be refused.
    auto nul = get_volume_space(fs::path(std::string("/mnt/a\0b", 8)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().top_message(), "Invalid path for statvfs");

    // Compared as text, which fixes the order of the keys and the decimal point in 75.0 as well as
    // the values.
    const std::string json = json::dump(VolumeSpaceInfo{2000, 500, 1500, 75.0}.to_json());
    EXPECT_EQ(json, R"({"total_bytes":2000,"available_bytes":500,"used_bytes":1500,"usage_percent":75.0})");
}

TEST(VolumeSpace, PreflightShortfalls) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    // The largest 64-bit number exceeds what any drive has available, so the second request falls
    // short on every machine.
    const auto shortfalls = preflight_space_check({
        {dir / "dest", 0},                                          // fits
        {dir / "dest", std::numeric_limits<std::uint64_t>::max()},  // never fits
        {dir / "dest" / "new-folder", 0},                           // measured on its parent
        {dir / "missing" / "deeper", 1},                            // parent missing too
    });
    // Only requests that fail are returned, in the order they were asked. The folder that does not
    // exist yet is not among them, because its parent could be measured.
    ASSERT_EQ(shortfalls.size(), 2u);
    EXPECT_EQ(shortfalls[0].dest_path, dir / "dest");
    EXPECT_GT(shortfalls[0].space.total_bytes, 0u);
    EXPECT_EQ(shortfalls[1].dest_path, dir / "missing" / "deeper");
    // Nothing could be measured, so the space is all zeros; the request is still reported and not
    // silently dropped.
    EXPECT_EQ(shortfalls[1].space, VolumeSpaceInfo{});
    EXPECT_EQ(shortfalls[1].required_bytes, 1u);
}

TEST(Benchmark, SpeedArithmetic) {
    // The speed is 67,108,864 bytes divided by the seconds taken: half a second gives twice that,
    // two seconds give half. Zero or negative time gives the plain byte count, as if one second
    // had passed.
    EXPECT_EQ(benchmark_speed(0.5), 134217728u);
    EXPECT_EQ(benchmark_speed(0.0), 67108864u);
    EXPECT_EQ(benchmark_speed(-1.0), 67108864u);
    EXPECT_EQ(benchmark_speed(2.0), 33554432u);
    // The quotient is about 6.7 x 10^37, far beyond 64 bits. Converting such a double to an
    // integer is undefined in C++, so the result has to be capped first.
    EXPECT_EQ(benchmark_speed(1e-30), std::numeric_limits<std::uint64_t>::max());
}

TEST(Benchmark, MeasuresFolderOfAFileAndLeavesNothing) {
    TempDir dir;
    write_file(dir / "clip.mov", "data");
    // Given a file, the measurement runs in the folder around it; the file itself must remain.
    auto speed = benchmark_write_speed(dir / "clip.mov");
    ASSERT_TRUE(speed) << speed.error().message();
    EXPECT_GT(*speed, 0u);
    std::vector<std::string> names;
    // The iterator lists names with a leading dot too, so a hidden benchmark file left behind
    // would be noticed.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mov"});

    auto missing = benchmark_write_speed(dir / "gone" / "deeper");
    ASSERT_FALSE(missing);
    // The message names "gone" and not "deeper": a path that does not exist is measured in its
    // parent, and here the parent is missing as well.
    EXPECT_EQ(missing.error().top_message(),
              fmt::format("Benchmark path does not exist: \"{}\"", (dir / "gone").string()));
}

TEST(Benchmark, FolderThatTakesNoFilesFails) {
    // Nobody, root included, creates files in /proc.
    auto r = benchmark_write_speed("/proc");
    ASSERT_FALSE(r);
    // Only the start and the end of the file name are checked, as the part between them is not
    // fixed.
    EXPECT_TRUE(r.error().top_message().starts_with("Failed to create benchmark file at \"/proc/.korvel-benchmark-"))
        << r.error().top_message();
    EXPECT_TRUE(r.error().top_message().ends_with(".tmp\"")) << r.error().top_message();
    // The top message says what was attempted; the underlying reason has to be kept as its cause.
    EXPECT_NE(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace korvel::volume
