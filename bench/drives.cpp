/*
 * Builds ext4 file systems in image files behind loop devices, and sets or lifts their bandwidth
 * limits through the block throttle. make() takes each drive through image, file system, loop
 * device and mount, and enters it in drives_ once a loop device is attached. An early return
 * therefore destroys the half-built object, whose destructor undoes the entered drives. throttle()
 * finds each drive by the device number that make() stored.
 */
#include "drives.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/subprocess.hpp"

namespace korvel::bench {

namespace fs = std::filesystem;

namespace {

const fs::path kThrottle = "/sys/fs/cgroup/blkio";

// `out` is set only on success and keeps the tool's trailing newline.
Status run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    auto r = subprocess::run_process(argv);
    if (!r) return fail(r.error());
    if (!r->success()) return fail("{} failed: {}", argv[0], r->stderr_bytes);
    if (out) *out = r->stdout_bytes;
    return ok();
}

Status write_rule(const char* file, const std::string& dev, std::uint64_t bytes_per_s) {
    std::ofstream f(kThrottle / file);
    f << dev << ' ' << bytes_per_s << '\n';
    // The stream buffers the rule, so a refusal by the kernel shows only after the flush. The
    // check below also catches a file that did not open.
    f.flush();
    if (!f) return fail("cannot write {} to {}", dev, (kThrottle / file).string());
    return ok();
}

}  // namespace

Result<std::unique_ptr<ThrottledDrives>> ThrottledDrives::make(const fs::path& parent,
                                                               const std::vector<DriveSpec>& specs) {
    if (::geteuid() != 0) return fail("not running as root");
    if (::access((kThrottle / "blkio.throttle.write_bps_device").c_str(), W_OK) != 0)
        return fail("no cgroup v1 block throttle at {}", kThrottle.string());
    // make_unique cannot reach the private constructor.
    std::unique_ptr<ThrottledDrives> out(new ThrottledDrives);
    for (const DriveSpec& spec : specs) {
        Drive d;
        d.spec = spec;
        d.image = parent / (spec.name + ".img");
        d.mount = parent / spec.name;
        {
            const int fd = ::open(d.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // ftruncate sets the full size without writing data, so the image takes disk blocks
            // only as they are filled.
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(spec.bytes)) != 0) {
                // Saved first, as close may overwrite errno.
                const int err = errno;
                if (fd >= 0) ::close(fd);
                return fail("cannot make {}: {}", d.image.string(), std::strerror(err));
            }
            ::close(fd);
        }
        // Inode tables and journal written now, so no lazy initialisation
        // runs in the background of a measurement.
        KTRY(run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", d.image.string()}));
        std::string loop;
        KTRY(run({"losetup", "--find", "--show", "--direct-io=on", d.image.string()}, &loop));
        while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
        d.loop = loop;
        out->drives_.push_back(d);  // from here on the destructor detaches it
        struct stat st {};
        if (::stat(loop.c_str(), &st) != 0) return fail("cannot stat {}", loop);
        // st_rdev is the device the node stands for, not the one holding /dev; /dev/loop0 gives
        // "7:0". The entry in drives_ is a copy of `d`, so later changes must go through back().
        out->drives_.back().dev = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
        fs::create_directories(d.mount);
        KTRY(run({"mount", "-t", "ext4", loop, d.mount.string()}));
        out->drives_.back().mounted = true;
    }
    return out;
}

Status ThrottledDrives::throttle(bool on) {
    for (const Drive& d : drives_) {
        // A rate of 0 removes the device's rule.
        KTRY(write_rule("blkio.throttle.read_bps_device", d.dev, on ? d.spec.bytes_per_s : 0));
        KTRY(write_rule("blkio.throttle.write_bps_device", d.dev, on ? d.spec.bytes_per_s : 0));
    }
    return ok();
}

// Limits go first, so that the sync and the unmounts write back at full speed.
ThrottledDrives::~ThrottledDrives() {
    (void)throttle(false);
    ::sync();
    for (auto it = drives_.rbegin(); it != drives_.rend(); ++it) {
        // A busy mount is detached lazily instead. Unmounting comes before losetup -d, which needs
        // the device free.
        if (it->mounted && ::umount2(it->mount.c_str(), 0) != 0) (void)::umount2(it->mount.c_str(), MNT_DETACH);
        if (!it->loop.empty()) (void)run({"losetup", "-d", it->loop});
        std::error_code ec;
        fs::remove(it->image, ec);
        // remove, unlike remove_all, takes only an empty folder, so it cannot delete files on a
        // drive that is still mounted.
        fs::remove(it->mount, ec);
    }
}

}  // namespace korvel::bench
