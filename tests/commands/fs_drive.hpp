// Drives of the file systems people write footage to, each a small image on
// a loop device mounted on a folder of the test's own: ext4, xfs, btrfs,
// exFAT through exfat-fuse, NTFS through ntfs-3g (as a Debian desktop mounts
// it, and with the Windows name rules a desktop may ask for), and a mergerfs
// pool over an ext4 drive.
//
// Mounting needs root, loop devices and the file system's tools; where one
// is missing, `mounted()` is false and `why_not()` says why, and the test
// skips.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/loop_drive.hpp"

namespace korvel::test {

enum class FsKind { Ext4, Xfs, Btrfs, Exfat, Ntfs, NtfsWindowsNames, MergerfsPool };

inline const char* fs_name(FsKind kind) {
    switch (kind) {
        case FsKind::Ext4: return "ext4";
        case FsKind::Xfs: return "xfs";
        case FsKind::Btrfs: return "btrfs";
        case FsKind::Exfat: return "exfat";
        case FsKind::Ntfs: return "ntfs";
        case FsKind::NtfsWindowsNames: return "ntfs_windows_names";
        case FsKind::MergerfsPool: return "mergerfs";
    }
    return "?";
}

// The user a drive is mounted for, as a desktop mounts a drive for the user
// who plugged it in.
struct DriveOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class FsDrive {
public:
    // An image of `mib` MiB (at least what the file system needs) in
    // `image`, formatted and mounted on `mount_point`; with an `owner`, the
    // drive is that user's (a FUSE drive mounted with the user's ids and open
    // to other users, a Linux file system's root folder given to the user).
    FsDrive(FsKind kind, std::filesystem::path image, std::filesystem::path mount_point, std::uint64_t mib = 64,
            std::optional<DriveOwner> owner = std::nullopt)
        : kind_(kind), image_(std::move(image)), mount_point_(std::move(mount_point)), owner_(owner) {
        std::filesystem::create_directories(mount_point_);
        if (::geteuid() != 0) {
            why_ = "mounting a loop device needs root";
            return;
        }
        if (kind_ == FsKind::Xfs) mib = std::max<std::uint64_t>(mib, 320);
        if (kind_ == FsKind::Btrfs) mib = std::max<std::uint64_t>(mib, 128);
        if (run_quietly(fmt::format("truncate -s {}M {}", mib, sh_quote(image_))) != 0 || !format()) {
            if (why_.empty()) why_ = fmt::format("cannot make a {} image here", fs_name(kind_));
            return;
        }
        if (!mount()) why_ = fmt::format("cannot mount a {} image on a loop device here", fs_name(kind_));
    }
    ~FsDrive() {
        if (mounted_) unmount();
        if (kind_ == FsKind::MergerfsPool && branch_mounted_)
            (void)run_quietly(fmt::format("umount {} || umount -l {}", sh_quote(branch()), sh_quote(branch())));
        (void)run_quietly(fmt::format("losetup -j {} | cut -d: -f1 | xargs -r -n1 losetup -d", sh_quote(image_)));
    }
    FsDrive(const FsDrive&) = delete;
    FsDrive& operator=(const FsDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    FsKind kind() const { return kind_; }
    const std::filesystem::path& folder() const { return mount_point_; }
    const std::filesystem::path& image() const { return image_; }
    // The loop device the file system (for a pool: the drive below it) is
    // on, as "loopN"; empty when none is known.
    std::string loop_name() const {
        const std::string dev = loop_device();
        return dev.empty() ? std::string() : std::filesystem::path(dev).filename().string();
    }
    // Bytes the loop device has served to reads so far.
    std::uint64_t device_bytes_read() const {
        std::ifstream in("/sys/block/" + loop_name() + "/stat");
        std::uint64_t reads = 0, merged = 0, sectors = 0;
        in >> reads >> merged >> sectors;
        return sectors * 512;
    }
    // Takes the file system away now (lazily, as a desktop does).
    bool unmount() {
        if (!mounted_) return true;
        if (run_quietly(fmt::format("umount {} || umount -l {}", sh_quote(mount_point_), sh_quote(mount_point_))) != 0)
            return false;
        mounted_ = false;
        return true;
    }

private:
    std::filesystem::path branch() const { return image_.native() + ".branch"; }
    std::string loop_device() const {
        FILE* p = ::popen(fmt::format("losetup -j {} -n -O NAME", sh_quote(image_)).c_str(), "r");
        if (!p) return {};
        char buf[256] = {};
        const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
        ::pclose(p);
        std::string out = got ? std::string(buf) : std::string();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    bool have(const char* tool) { return run_quietly(fmt::format("command -v {}", tool)) == 0; }
    bool format() {
        const std::string img = sh_quote(image_);
        switch (kind_) {
            case FsKind::Ext4:
            case FsKind::MergerfsPool: return run_quietly("mkfs.ext4 -q -F " + img) == 0;
            case FsKind::Xfs: return have("mkfs.xfs") && run_quietly("mkfs.xfs -q -f " + img) == 0;
            case FsKind::Btrfs: return have("mkfs.btrfs") && run_quietly("mkfs.btrfs -q -f " + img) == 0;
            case FsKind::Exfat: return have("mkfs.exfat") && run_quietly("mkfs.exfat " + img) == 0;
            case FsKind::Ntfs:
            case FsKind::NtfsWindowsNames: return have("mkfs.ntfs") && run_quietly("mkfs.ntfs -F -Q " + img) == 0;
        }
        return false;
    }
    // A FUSE driver takes a block device: the image on a loop device first.
    std::string attach() {
        FILE* p = ::popen(fmt::format("losetup -f --show {} 2>/dev/null", sh_quote(image_)).c_str(), "r");
        if (!p) return {};
        char buf[256] = {};
        const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
        ::pclose(p);
        std::string dev = got ? std::string(buf) : std::string();
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        return dev;
    }
    std::string owner_ids() const {
        return owner_ ? fmt::format("uid={},gid={}", owner_->uid, owner_->gid) : std::string();
    }
    bool give_to_owner(const std::filesystem::path& folder) const {
        return !owner_ || run_quietly(fmt::format("chown {}:{} {}", owner_->uid, owner_->gid, sh_quote(folder))) == 0;
    }
    bool mount() {
        const std::string at = sh_quote(mount_point_);
        switch (kind_) {
            case FsKind::Ext4:
            case FsKind::Xfs:
            case FsKind::Btrfs:
                mounted_ = run_quietly(fmt::format("mount -o loop {} {}", sh_quote(image_), at)) == 0 &&
                           give_to_owner(mount_point_);
                break;
            case FsKind::Exfat:
            case FsKind::Ntfs:
            case FsKind::NtfsWindowsNames: {
                if (!have(kind_ == FsKind::Exfat ? "mount.exfat-fuse" : "ntfs-3g")) return false;
                const std::string dev = attach();
                if (dev.empty()) return false;
                std::string options = owner_ids();
                if (kind_ == FsKind::NtfsWindowsNames) options += options.empty() ? "windows_names" : ",windows_names";
                const char* driver = kind_ == FsKind::Exfat ? "mount.exfat-fuse" : "ntfs-3g";
                const std::string cmd = options.empty() ? fmt::format("{} {} {}", driver, dev, at)
                                                        : fmt::format("{} -o {} {} {}", driver, options, dev, at);
                mounted_ = run_quietly(cmd) == 0;
                break;
            }
            case FsKind::MergerfsPool: {
                if (!have("mergerfs")) return false;
                std::filesystem::create_directories(branch());
                // The drive below keeps its journal commits far apart, so a
                // copy that was not synchronised is plainly not on it yet.
                branch_mounted_ = run_quietly(fmt::format("mount -o loop,commit=300 {} {}", sh_quote(image_),
                                                          sh_quote(branch()))) == 0;
                if (!branch_mounted_ || !give_to_owner(branch())) return false;
                mounted_ = run_quietly(fmt::format("mergerfs -o {}minfreespace=1M,category.create=mfs {} {}",
                                                   owner_ ? "allow_other," : "", sh_quote(branch()), at)) == 0;
                break;
            }
        }
        return mounted_;
    }

    FsKind kind_;
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    std::optional<DriveOwner> owner_;
    bool mounted_ = false;
    bool branch_mounted_ = false;
    std::string why_;
};

}  // namespace korvel::test
