// The storage behind a path: how much space it has, what kind of device it
// is, and how fast it takes writes.
//
// Everything here blocks the calling thread (statvfs, /proc and /sys reads,
// child processes, synchronous writes); callers run it on the blocking pool.
// Nothing holds state or takes a lock.
//
// On Linux a volume is a mount point. The mount table (/proc/self/mountinfo)
// names the file system and its source; sysfs says what the block device is
// (rotational, removable, SD/MMC, md RAID, NVMe, USB). Both are turned into a
// plain `DeviceFacts` record that one pure classifier reads, so the rules can
// be tested on a table of inputs without any hardware.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::volume {

// The class of a volume. Usable like an enumeration (`DeviceType::SSD`,
// switch, ==) with the loose text reader of the device registration.
class DeviceType {
public:
    enum Value : std::uint8_t { HDD, SSD, SD, RAID, Network, Unknown };

    constexpr DeviceType() = default;
    constexpr DeviceType(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // The text form used in answers and messages: "HDD", "SSD", "SD",
    // "RAID", "Network", "Unknown".
    std::string_view text() const;

    // Upper-cases the text (no trimming) and matches it whole: "HDD";
    // "SSD"/"NVME"; "SD"/"CF"/"SDCARD"/"CFEXPRESS"; "RAID"; "NETWORK";
    // anything else is Unknown.
    static DeviceType from_str_loose(std::string_view text);

private:
    Value value_ = Unknown;
};

// The space of the volume that holds a path.
struct VolumeSpaceInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // available to an unprivileged user
    std::uint64_t used_bytes = 0;
    double usage_percent = 0.0;  // used / total * 100, unrounded; 0 when total is 0

    // {"total_bytes", "available_bytes", "used_bytes", "usage_percent"}
    json::OJson to_json() const;
    bool operator==(const VolumeSpaceInfo&) const = default;
};

// A destination that lacks room (or could not be measured: all zeros).
struct SpaceShortfall {
    std::filesystem::path dest_path;
    VolumeSpaceInfo space;
    std::uint64_t required_bytes = 0;
};

// ---------------------------------------------------------------- space

Result<VolumeSpaceInfo> get_volume_space(const std::filesystem::path& path);

// One shortfall per destination (in input order) whose volume has fewer
// available bytes than required; a destination that does not exist yet is
// measured on its parent, one on a drive that is not mounted is not
// measured. Never fails: an unmeasurable volume is a shortfall
// with zeros, after a warning in the log.
std::vector<SpaceShortfall> preflight_space_check(
    const std::vector<std::pair<std::filesystem::path, std::uint64_t>>& dests);

// The raw statvfs numbers of one query.
struct StatvfsCounts {
    std::uint64_t blocks = 0;         // f_blocks
    std::uint64_t free_blocks = 0;    // f_bfree
    std::uint64_t avail_blocks = 0;   // f_bavail
    std::uint64_t fragment_size = 0;  // f_frsize
};

// The space from statvfs counts when they are plausible (1 MiB <= total <=
// 10^18, available <= total, percentage <= 100); nullopt means the caller
// asks `df` instead.
std::optional<VolumeSpaceInfo> space_from_statvfs(const StatvfsCounts& counts);

// Reads the output of `df -k --output=size,used,avail PATH`: the second
// line's three counts of 1024-byte blocks (a leading "+" allowed, a field
// that is no number counts as 0). nullopt when the line or a field is missing.
std::optional<VolumeSpaceInfo> parse_df_output(std::string_view stdout_text);

// ---------------------------------------------------------------- mounts

// One line of /proc/self/mountinfo, escapes (\040 and the like) decoded.
struct MountEntry {
    std::uint64_t mount_id = 0;  // the line's first field
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;  // the mounted subtree of the file system
    std::filesystem::path mount_point;
    std::string fs_type;  // "ext4", "nfs4", "fuse.sshfs", ...
    std::string source;   // "/dev/sdb1", "server:/export", ...
};

// Parses the whole mount table; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The current process's mount table (empty when it cannot be read).
std::vector<MountEntry> read_mount_table();

// The entry mounted exactly at `mount_point` (compared after lexical
// normalisation, never as a substring); the last one wins when mounts are
// stacked.
const MountEntry* find_mount(const std::vector<MountEntry>& table, const std::filesystem::path& mount_point);

// The entry whose mount point holds `path`: the longest mount point that is
// a whole-component prefix of it.
const MountEntry* find_containing_mount(const std::vector<MountEntry>& table, const std::filesystem::path& path);

// Folders where removable and extra volumes are mounted, in search order:
// /media/$USER, /run/media/$USER, /mnt.
std::vector<std::filesystem::path> default_mount_roots();

// The drive a path below a mount root belongs to (the folder directly inside
// the root: "/media/ana/SHUTTLE" for "/media/ana/SHUTTLE/Day1") when no file
// system of its own is mounted there: the path would land on the disk that
// holds the root, typically after the drive was unplugged and its folder
// removed or left empty. None when the path lies on a file system mounted at
// the drive or below it, or below none of the roots. Paths are compared with
// links resolved as far as they exist.
std::optional<std::filesystem::path> unmounted_drive(const std::filesystem::path& path,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     const std::vector<MountEntry>& table);

// The mount points the system declares for the file systems it mounts: the
// second field of each line of the file-system table (/etc/fstab; octal
// escapes decoded), "/" and swap left out. A drive is expected there
// wherever that is (/srv/raid, /data/shuttle), not only below a mount root.
std::vector<std::filesystem::path> parse_fstab(std::string_view text);
std::vector<std::filesystem::path> declared_mount_points();

// The declared mount point a path lies at or below when nothing is mounted
// there (its drive is not plugged in: the path would land on the disk that
// holds the mount folder); none otherwise. Compared with links resolved as
// far as the path exists.
std::optional<std::filesystem::path> unmounted_declared_drive(const std::filesystem::path& path,
                                                              const std::vector<std::filesystem::path>& declared,
                                                              const std::vector<MountEntry>& table);

// unmounted_drive with the default roots and the current mount table, then
// unmounted_declared_drive with the declared mount points.
std::optional<std::filesystem::path> unmounted_drive(const std::filesystem::path& path);

// "Drive {} is not mounted: {} cannot be written" for a destination on an
// unmounted drive (both quoted); none when it may be written.
std::optional<std::string> unmounted_destination_problem(const std::filesystem::path& destination);

namespace testing {
// Replaces the default mount roots (none: the real ones again).
void set_mount_roots(std::optional<std::vector<std::filesystem::path>> roots);
// Reads the file-system table from `path` instead of /etc/fstab (none: the
// real one again).
void set_fstab(std::optional<std::filesystem::path> path);
}  // namespace testing

// The volumes under the given roots: every entry directly inside a root that
// is a folder (a link to a folder counts, under the link's name) and is a
// mount point of `table`. A missing root is skipped; a root that cannot be
// listed fails with that error.
Result<std::vector<std::filesystem::path>> list_mounted_volumes(const std::vector<std::filesystem::path>& roots,
                                                                const std::vector<MountEntry>& table);

// ---------------------------------------------------------------- device class

// What is known about the device behind one mount.
struct DeviceFacts {
    std::string fs_type;              // from the mount table; "" when unknown
    std::string source;               // the mount source
    std::string protocol;             // "USB", "NVMe", "Secure Digital", "MMC", "SATA", ... or ""
    bool raid = false;                // an md RAID set (also below device-mapper)
    std::optional<bool> solid_state;  // nullopt when the medium gives no reliable answer
    bool nvme = false;
    bool removable = false;        // removable medium
    bool has_device_node = false;  // a block device backs the mount
    bool has_size = false;         // the device reports a size
};

struct DeviceInfo {
    DeviceType type;
    std::optional<std::string> file_system;  // "ext4", "exfat", or "NFS", "SMB", ... for shares
    bool operator==(const DeviceInfo&) const = default;
};

// The classifier, first rule that applies: a network file system; RAID; a
// solid-state medium; NVMe; an SD/MMC protocol, or USB with a removable
// medium (a card in a reader); any other block device is an HDD; else
// Unknown.
DeviceInfo classify_device(const DeviceFacts& facts);

// The facts sysfs gives about the block device `major:minor`, below
// `sys_root` (normally "/sys"). Partitions are resolved to their disk and
// device-mapper volumes to the devices beneath them.
DeviceFacts block_device_facts(const std::filesystem::path& sys_root, unsigned major, unsigned minor);

// The facts of the device behind one mount: those of its block device (the
// source device node's numbers where the file system reports an anonymous
// device, btrfs for one), with the mount's file system and source. Only
// those two when no block device backs it (a network or memory file system).
// A loop device's protocol and medium (solid state, NVMe) are those of the
// device holding its backing file.
DeviceFacts mount_device_facts(const MountEntry& entry);

// The class and file-system name of the volume mounted at `mount_point`
// (or, when nothing is mounted exactly there, of the mount that holds it).
// Never fails: what cannot be found out gives Unknown.
DeviceInfo detect_device_info(const std::filesystem::path& mount_point);

// ---------------------------------------------------------------- benchmark

// Writes 64 MiB in 1 MiB blocks to ".korvel-benchmark-<uuid>.tmp" in the
// folder (a file's parent for a file), fsyncs it, removes it, and answers the
// bytes per second. The file never outlives the call.
Result<std::uint64_t> benchmark_write_speed(const std::filesystem::path& path);

// 67108864 / seconds, truncated and saturated; 67108864 for a time <= 0.
std::uint64_t benchmark_speed(double elapsed_secs);

}  // namespace korvel::volume
