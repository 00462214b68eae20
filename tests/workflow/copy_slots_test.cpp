#include "workflow/copy_slots.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::workflow::detail {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

struct WindowCase {
    std::string name;
    std::vector<std::uint64_t> sizes;
    std::size_t first = 0;
    std::size_t last = 0;
};

// Small files are many in flight, large ones few, and never fewer than
// kFilesInFlight (nor more files than there are).
TEST(FilesInFlight, WindowByCountAndBytes) {
    const std::vector<WindowCase> cases = {
        {"frames", std::vector<std::uint64_t>(1000, 64 * KiB), 0, kMaxFilesInFlight - 1},
        {"frames from the middle", std::vector<std::uint64_t>(1000, 64 * KiB), 500, 500 + kMaxFilesInFlight - 1},
        {"clips", std::vector<std::uint64_t>(100, 512 * MiB), 0, kFilesInFlight - 1},
        {"near the end", std::vector<std::uint64_t>(20, 64 * KiB), 15, 19},
        {"the last file", std::vector<std::uint64_t>(20, 64 * KiB), 19, 19},
        {"empty files", std::vector<std::uint64_t>(300, 0), 0, kMaxFilesInFlight - 1},
        // 16 clips, then frames up to the byte bound: none beyond the 16th.
        {"clips then frames",
         [] {
             std::vector<std::uint64_t> s(16, 100 * MiB);
             s.resize(200, 64 * KiB);
             return s;
         }(),
         0, kFilesInFlight - 1},
        // Frames fill the bytes left after the first 16 files.
        {"frames then a clip",
         [] {
             std::vector<std::uint64_t> s(40, 1 * MiB);
             s.push_back(100 * MiB);
             s.resize(200, 1 * MiB);
             return s;
         }(),
         0, 39},
    };
    for (const WindowCase& c : cases)
        EXPECT_EQ(last_in_flight(c.first, c.sizes.size(), [&](std::size_t k) { return c.sizes[k]; }), c.last) << c.name;
}

}  // namespace
}  // namespace korvel::workflow::detail
