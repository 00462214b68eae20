#include "volume/mount_guard.hpp"

#include <sys/stat.h>

#include <system_error>

namespace korvel::volume {

namespace fs = std::filesystem;

namespace {

// The device of `path`, or of its nearest existing ancestor.
bool nearest_device(const fs::path& path, dev_t& device, fs::path& existing) {
    fs::path p = path;
    for (;;) {
        struct stat st {};
        if (!p.empty() && ::stat(p.c_str(), &st) == 0) {
            device = st.st_dev;
            existing = p;
            return true;
        }
        fs::path parent = p.parent_path();
        if (p.empty() || parent == p) return false;
        p = std::move(parent);
    }
}

}  // namespace

MountGuard::MountGuard(fs::path folder, const std::vector<MountEntry>& table) : folder_(std::move(folder)) {
    fs::path existing;
    known_ = nearest_device(folder_, device_, existing);
    drive_ = folder_;
    if (!known_) return;
    std::error_code ec;
    const fs::path real = fs::canonical(existing, ec);
    if (const MountEntry* mount = find_containing_mount(table, ec ? existing : real)) drive_ = mount->mount_point;
}

MountGuard::MountGuard(fs::path folder) : MountGuard(std::move(folder), read_mount_table()) {}

bool MountGuard::mark_lost() const {
    lost_.store(true, std::memory_order_release);
    return false;
}

bool MountGuard::still_there() const {
    if (lost()) return false;
    if (!known_) return true;  // nothing recorded that could be compared
    struct stat st {};
    if (::stat(folder_.c_str(), &st) == 0) return st.st_dev == device_ ? true : mark_lost();
    // The folder is gone: the drive may still be there (someone removed the
    // folder, which the next write makes again), or it left with it.
    if (::stat(drive_.c_str(), &st) != 0 || st.st_dev != device_) return mark_lost();
    const std::vector<MountEntry> table = read_mount_table();
    if (!table.empty() && drive_ != fs::path("/") && !find_mount(table, drive_)) return mark_lost();
    return true;
}

bool MountGuard::holds(int fd) const {
    if (lost()) return false;
    if (!known_) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;  // nothing to compare; the writes will tell
    return st.st_dev == device_ ? true : mark_lost();
}

}  // namespace korvel::volume
