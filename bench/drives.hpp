// Drives of their own speeds for the benchmarks: ext4 file systems on loop
// devices, each held to a read and write bandwidth by the block throttle of
// the root control group (which also holds the page cache's writeback).
// Needs root, loop devices and the cgroup v1 blkio throttle; where any of
// them is missing, `make` says why and the caller keeps its one-disk figures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace korvel::bench {

struct DriveSpec {
    std::string name;               // also the mount folder's name
    std::uint64_t bytes = 0;        // size of the file system
    std::uint64_t bytes_per_s = 0;  // read and write bandwidth
};

class ThrottledDrives {
public:
    struct Drive {
        DriveSpec spec;
        std::filesystem::path image;
        std::string loop;  // /dev/loopN
        std::string dev;   // "major:minor"
        std::filesystem::path mount;
        bool mounted = false;
    };

    // Makes, mounts (below `parent`) and throttles every drive. Nothing is
    // left behind on failure.
    static Result<std::unique_ptr<ThrottledDrives>> make(const std::filesystem::path& parent,
                                                         const std::vector<DriveSpec>& specs);
    ~ThrottledDrives();
    ThrottledDrives(const ThrottledDrives&) = delete;
    ThrottledDrives& operator=(const ThrottledDrives&) = delete;

    const Drive& operator[](std::size_t i) const { return drives_[i]; }

    // Lifts the throttles (to fill a drive at full speed) or sets them again.
    Status throttle(bool on);

private:
    ThrottledDrives() = default;
    std::vector<Drive> drives_;
};

}  // namespace korvel::bench
