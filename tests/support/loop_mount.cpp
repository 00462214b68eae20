/*
 * Builds a file system inside an image file by running the system's own tools, then mounts,
 * unmounts and remounts it by direct system calls or the mount command. The constructor stops at
 * its first failed step and keeps the reason in problem_. mounted_ is set only after a mount
 * succeeds, and the other methods consult it before they act.
 */
#include "support/loop_mount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/subprocess.hpp"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

// Returns nothing on success and a message on failure, so a caller's `if (auto p = run(...))` is
// the error branch.
std::optional<std::string> run(const std::vector<std::string>& argv) {
    auto r = subprocess::run_process(argv);
    if (!r) return r.error().top_message();
    if (!r->success()) return fmt::format("{} failed: {}", argv[0], r->stderr_bytes);
    return std::nullopt;
}

}  // namespace

LoopMount::LoopMount(fs::path image, fs::path folder, unsigned megabytes)
    : image_(std::move(image)), folder_(std::move(folder)) {
    if (::geteuid() != 0) {
        problem_ = "mounting a loop device needs root";
        return;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (auto p = run({"truncate", "-s", fmt::format("{}M", megabytes), image_.string()})) {
        problem_ = *p;
        return;
    }
    // -F makes mkfs.ext4 accept a regular file instead of a block device.
    if (auto p = run({"mkfs.ext4", "-q", "-F", image_.string()})) {
        problem_ = *p;
        return;
    }
    if (auto p = run({"mount", "-o", "loop", image_.string(), folder_.string()})) {
        problem_ = *p;
        return;
    }
    mounted_ = true;
}

bool LoopMount::unmount() {
    if (!mounted_) return true;
    // A plain unmount fails while files are open; MNT_DETACH then takes the folder out of the tree
    // at once and finishes when the last user lets go.
    if (::umount2(folder_.c_str(), 0) != 0 && ::umount2(folder_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = false;
    return true;
}

bool LoopMount::mount_again() {
    if (mounted_) return true;
    if (run({"mount", "-o", "loop", image_.string(), folder_.string()})) return false;
    mounted_ = true;
    return true;
}

bool LoopMount::remount_read_only() {
    if (!mounted_) return false;
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool LoopMount::remount_writable() {
    if (!mounted_) return false;
    // Leaving out MS_RDONLY is what clears the read-only state.
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
}

LoopMount::~LoopMount() {
    unmount();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(image_, ec);
}

}  // namespace korvel::test
