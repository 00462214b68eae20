#include "volume/mount_guard.hpp"

#include <fcntl.h>
#include <linux/types.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

namespace korvel::volume {

namespace fs = std::filesystem;

namespace {

// The file system's UUID ioctl (Linux 6.5 and later).
struct FsUuid {
    __u8 len;
    __u8 uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// The mount table of this process, as the kernel last changed it. Reading
// /proc/self/mountinfo costs a parse of every line; the kernel marks the
// open file (POLLPRI) whenever the table changes, so the table is read
// again only then, and an unchanged table costs one poll.
class MountWatch {
public:
    static MountWatch& instance() {
        static MountWatch watch;
        return watch;
    }

    // The table's generation, after taking in any change since the last call.
    std::uint64_t refresh() {
        std::lock_guard lock(mutex_);
        if (fd_.get() < 0) {
            reload();
            return ++generation_;
        }
        struct pollfd p {
            fd_.get(), POLLPRI, 0
        };
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) {
            reload();
            ++generation_;
        }
        return generation_;
    }

    // Whether the table holds mount `id` with these device numbers. An
    // unreadable table holds everything: nothing can be told from it.
    bool holds(std::uint64_t id, unsigned major, unsigned minor) {
        std::lock_guard lock(mutex_);
        if (!readable_) return true;
        const auto it = mounts_.find(id);
        return it != mounts_.end() && it->second == std::pair{major, minor};
    }

private:
    MountWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) { reload(); }

    void reload() {
        std::string text;
        if (fd_.get() >= 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0) {
            char buf[16 * 1024];
            for (;;) {
                const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                text.append(buf, static_cast<std::size_t>(n));
            }
        }
        const std::vector<MountEntry> table = fd_.get() >= 0 ? parse_mountinfo(text) : read_mount_table();
        mounts_.clear();
        for (const MountEntry& e : table) mounts_[e.mount_id] = {e.major, e.minor};
        readable_ = !table.empty();
    }

    std::mutex mutex_;
    UniqueFd fd_;
    std::uint64_t generation_ = 1;
    bool readable_ = false;
    std::unordered_map<std::uint64_t, std::pair<unsigned, unsigned>> mounts_;
};

std::string hex_uuid(const __u8* bytes, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        if (len == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// The UUID the file system gives itself (the ioctl), else the name udev
// gave its block device in /dev/disk/by-uuid.
std::optional<std::string> fs_uuid_of(int fd, dev_t device, unsigned major, unsigned minor) {
    const UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FsUuid got{};
    if (readable.get() >= 0 && ::ioctl(readable.get(), kGetFsUuid, &got) == 0 && got.len > 0 &&
        got.len <= sizeof got.uuid) {
        bool zero = true;
        for (std::size_t i = 0; i < got.len; ++i) zero = zero && got.uuid[i] == 0;
        if (!zero) return hex_uuid(got.uuid, got.len);
    }
    std::error_code ec;
    for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        if (st.st_rdev == device || st.st_rdev == makedev(major, minor)) return it->path().filename().string();
    }
    return std::nullopt;
}

// The path the descriptor names now, as the system tells it.
fs::path path_of(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    return ec ? fs::path() : p;
}

}  // namespace

bool DriveIdentity::same_file_system(const DriveIdentity& recorded, const DriveIdentity& now) {
    if (recorded.fs_uuid && now.fs_uuid) return *recorded.fs_uuid == *now.fs_uuid;
    return !recorded.mount_source.empty() && recorded.fs_type == now.fs_type &&
           recorded.mount_source == now.mount_source;
}

Result<DriveIdentity> identify_drive(int fd, const std::vector<MountEntry>& table) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    DriveIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        id.mount_id = sx.stx_mnt_id;
    const MountEntry* entry = nullptr;
    if (id.mount_id != 0)
        for (const MountEntry& e : table)
            if (e.mount_id == id.mount_id) entry = &e;
    if (!entry) {
        // Known by its path alone: the table tells what the drive is, but
        // its mount cannot be followed.
        id.mount_id = 0;
        entry = find_containing_mount(table, path_of(fd));
    }
    if (entry) {
        id.major = entry->major;
        id.minor = entry->minor;
        id.fs_type = entry->fs_type;
        id.mount_source = entry->source;
        id.mount_point = entry->mount_point;
    }
    id.fs_uuid = fs_uuid_of(fd, st.st_dev, id.major, id.minor);
    return id;
}

Result<DriveIdentity> identify_drive(int fd) { return identify_drive(fd, read_mount_table()); }

std::optional<fs::path> mount_point_of(const DriveIdentity& recorded) {
    if (!recorded.fs_uuid) return std::nullopt;
    const std::vector<MountEntry> table = read_mount_table();
    std::optional<fs::path> found;
    for (const MountEntry& e : table) {
        if (!recorded.fs_type.empty() && e.fs_type != recorded.fs_type) continue;
        const UniqueFd folder(::open(e.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) continue;
        const auto id = identify_drive(folder.get(), table);
        if (!id || !id->fs_uuid || *id->fs_uuid != *recorded.fs_uuid) continue;
        // A bind mount of one of its folders is the drive too; its own root
        // is where the user finds it.
        if (e.root == "/") return e.mount_point;
        if (!found) found = e.mount_point;
    }
    return found;
}

Result<MountGuard> MountGuard::of(int fd, fs::path folder) {
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0) return fail(os_error(errno));
    // The watch reads the table first, so a change from here on is seen.
    const std::uint64_t generation = MountWatch::instance().refresh();
    DriveIdentity identity = KTRY(identify_drive(own.get()));
    MountGuard guard(std::move(own), std::move(folder), std::move(identity));
    guard.checked_generation_.store(generation, std::memory_order_release);
    return guard;
}

MountGuard::MountGuard(UniqueFd fd, fs::path folder, DriveIdentity identity)
    : fd_(std::move(fd)), folder_(std::move(folder)), identity_(std::move(identity)) {
    drive_ = identity_.mount_point.empty() ? folder_ : identity_.mount_point;
}

MountGuard::MountGuard(MountGuard&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      drive_(std::move(other.drive_)),
      identity_(std::move(other.identity_)),
      lost_(other.lost_.load()),
      checked_generation_(other.checked_generation_.load()) {}

bool MountGuard::mark_lost() const {
    lost_.store(true, std::memory_order_release);
    return false;
}

bool MountGuard::still_there() const {
    if (lost()) return false;
    // The folder answers for itself: a drive gone bad (or a network share
    // that went stale) fails here.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return mark_lost();
    if (st.st_dev != identity_.device || st.st_ino != identity_.inode) return mark_lost();
    if (identity_.mount_id == 0) return true;  // nothing known of its mount
    MountWatch& watch = MountWatch::instance();
    const std::uint64_t generation = watch.refresh();
    if (generation == checked_generation_.load(std::memory_order_acquire)) return true;
    if (!watch.holds(identity_.mount_id, identity_.major, identity_.minor)) return mark_lost();
    checked_generation_.store(generation, std::memory_order_release);
    return true;
}

}  // namespace korvel::volume
