// What the benchmarks share: the card-like test set, timing and medians,
// running a plain tool, and the machine's core count.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/subprocess.hpp"

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t MiB = 1u << 20;

// Prints "<program>: message" to standard error and exits with status 1.
[[noreturn]] void die(const std::string& message);

double seconds_since(Clock::time_point start);
// The median of some figures; 0 of none.
double median(std::vector<double> v);

// Sorts relative paths component by component, as paths sort.
void sort_rel_paths(std::vector<std::string>& rel);

struct TestSet {
    std::filesystem::path root;  // the card
    // Below the card, as text (a path keeps each component beside its text,
    // and a card's list is the benchmark's own weight in the offload's peak
    // resident size), sorted as paths sort (sort_rel_paths).
    std::vector<std::string> rel;
    std::uint64_t bytes = 0;
    std::uint64_t clip_bytes = 0;
    std::size_t clips = 0;
};

// The small files of a set when they are all of one size.
struct Sidecars {
    std::size_t count = 0;
    std::uint64_t bytes = 0;  // each
};

// Clips of several hundred MiB (a few MiB when `tiny`) and 2,000 sidecars of
// 2 KiB to 256 KiB (20 when `tiny`) of incompressible data below `root`,
// each path starting with `prefix` ("" or a folder such as "CARD/").
// Synced to the disk before it returns. `clip_mib`, when not empty, gives
// the clips' sizes in MiB instead of the usual ones; `sidecars`, when given,
// the number and size of the small files.
TestSet make_test_set(const std::filesystem::path& root, bool tiny, std::string_view prefix,
                      std::vector<std::uint64_t> clip_mib = {}, std::optional<Sidecars> sidecars = {});

// A card of numbered frames as an image-sequence camera writes them:
// `frames` files of 16 to 112 KiB of incompressible data in folders of
// 1,000 (A002C000/A002C000.0000000.ari ...), each folder one sequence, plus
// `clips` short real clips (made with ffmpeg's test source; random bytes
// where ffmpeg cannot run) in CLIPS/. Synced before it returns.
TestSet make_frames_set(const std::filesystem::path& root, std::size_t frames, std::size_t clips);

// A card of many small files: `files` files of 1 to 64 KiB of
// incompressible data in folders of 1,000 (DCIM/F0000/F0000000.bin ...).
// Synced before it returns.
TestSet make_small_files_set(const std::filesystem::path& root, std::size_t files);

// Removes a tree and syncs, so its deletion does not land in the next figure.
void remove_tree(const std::filesystem::path& p);

// Runs a tool to completion; a tool that cannot start or fails ends the
// benchmark.
subprocess::Output run_tool(const std::vector<std::string>& argv);

// The cores this process may run on.
std::size_t online_cpus();

}  // namespace korvel::bench
