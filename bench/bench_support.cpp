/*
 * Writes the file trees that the benchmarks copy, and holds their timing, statistics and process
 * helpers. The three set builders take one path: names and sizes follow from the file's index,
 * write_random_file streams fill_random's output to disk, and the TestSet gathers paths and byte
 * totals before it is sorted and synced. Seeds start at fixed numbers and step per random file, so
 * the same arguments give the same random bytes. Random files that cannot be opened or fully
 * written end the process through die, so callers get no error to check.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace korvel::bench {

namespace fs = std::filesystem;

// std::exit does not unwind the stack: destructors of the callers' locals do not run.
void die(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    // None: a figure not taken (a road left out, a run that failed).
    if (v.empty()) return 0;
    // Sorts the by-value copy, so the caller's figures keep their run order. {3, 1, 10, 2} becomes
    // 1, 2, 3, 10 and gives (2 + 3) / 2 = 2.5.
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

// Fills whole 8-byte words only; up to 7 bytes at the end stay as they were. `state` carries on
// between calls, so successive blocks of one file differ.
void fill_random(std::vector<unsigned char>& buf, std::uint64_t& state) {
    auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
    for (std::size_t i = 0; i < buf.size() / 8; ++i) {
        // splitmix64: fast and incompressible enough for disks and hashes
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        words[i] = z ^ (z >> 31);
    }
}

void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    // The 8 spare bytes make the whole words cover all that is written: for size 10 the buffer is
    // 18 bytes, two words fill 16, and 10 go out. A size of 0 skips the loop and leaves an empty
    // file.
    std::vector<unsigned char> buf(std::min<std::uint64_t>(size, 4 * MiB) + 8);
    std::uint64_t state = seed;
    for (std::uint64_t done = 0; done < size;) {
        fill_random(buf, state);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size() - 8));
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("short write while making the test set");
        done += n;
    }
    ::close(fd);
}

}  // namespace

void sort_rel_paths(std::vector<std::string>& rel) {
    // A separator orders before any other byte: "a/b" before "a-b", as the
    // components "a" and "a-b" order.
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    // Keys run from 0 for a separator to 256 for byte 0xff; the unsigned cast keeps non-ASCII
    // bytes after ASCII ones. A path that is a prefix of another comes first.
    std::sort(rel.begin(), rel.end(), [&](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return key(x) < key(y); });
    });
}

TestSet make_test_set(const fs::path& root, bool tiny, std::string_view prefix, std::vector<std::uint64_t> clip_mib,
                      std::optional<Sidecars> sidecars) {
    TestSet set;
    set.root = root;
    // Clips of several hundred MiB, like the clips of a camera card.
    if (clip_mib.empty())
        clip_mib = tiny ? std::vector<std::uint64_t>{3, 5} : std::vector<std::uint64_t>{512, 640, 448, 576, 704};
    // A given `sidecars` wins over `tiny`, even with a count of 0.
    const std::size_t small_files = sidecars ? sidecars->count : tiny ? 20 : 2000;
    std::uint64_t seed = 1;
    for (std::size_t i = 0; i < clip_mib.size(); ++i) {
        const fs::path rel = fmt::format("{}CLIPS/A001C{:03}_250301_R1AB.mov", prefix, i + 1);
        // The 4093 * i keeps later default clips off a whole MiB: the second tiny clip has 5 *
        // 1048576 + 4093 = 5246973 bytes.
        write_random_file(root / rel, clip_mib[i] * MiB + 4093 * i, seed++);
        set.rel.push_back(rel.string());
        set.bytes += fs::file_size(root / rel);
        set.clip_bytes += fs::file_size(root / rel);
    }
    set.clips = clip_mib.size();
    // Sidecars, thumbnails and metadata: 2 KiB to 256 KiB.
    for (std::size_t i = 0; i < small_files; ++i) {
        const char* folder = i % 3 == 0 ? "XML" : i % 3 == 1 ? "THUMB" : "META";
        // The index in the name keeps paths unique while files spread over folders: i = 25 gives
        // THUMB/05/F00025.bin.
        const fs::path rel = fmt::format("{}{}/{:02}/F{:05}.bin", prefix, folder, i % 20, i);
        // 7919 is odd, so 128 consecutive indexes hit each size once, in scattered order: i = 1
        // gives 2048 + 111 * 2048 bytes, 224 KiB.
        const std::uint64_t size = sidecars ? sidecars->bytes : 2048 + (i * 7919 % 128) * 2048;
        write_random_file(root / rel, size, seed++);
        set.rel.push_back(rel.string());
        set.bytes += size;
    }
    // After this the clips need not come first in `rel`; `clips` is a count, not an index bound.
    sort_rel_paths(set.rel);
    ::sync();
    return set;
}

TestSet make_frames_set(const fs::path& root, std::size_t frames, std::size_t clips) {
    TestSet set;
    set.root = root;
    std::uint64_t seed = 1000;
    for (std::size_t i = 0; i < frames; ++i) {
        // Frame numbers restart in each folder: i = 1000 is A002C001/A002C001.0000000.ari.
        const std::size_t reel = i / 1000;
        const fs::path rel = fmt::format("A002C{:03}/A002C{:03}.{:07}.ari", reel, reel, i % 1000);
        const std::uint64_t size = (16 + (i * 7919) % 97) * 1024;
        write_random_file(root / rel, size, seed++);
        set.rel.push_back(rel.string());
        set.bytes += size;
    }
    for (std::size_t c = 0; c < clips; ++c) {
        const fs::path rel = fmt::format("CLIPS/A002C{:03}_250301_R1AB.mov", 900 + c);
        // ffmpeg does not create missing folders for its output.
        fs::create_directories((root / rel).parent_path());
        auto made = subprocess::run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=640x360:rate=24", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                                             "yuv420p", (root / rel).string()});
        // Covers both an ffmpeg that did not start and one that failed. Since a clip's size
        // depends on which way it was made, the totals below read it from the disk.
        if (!made || !made->success()) write_random_file(root / rel, 8 * MiB, seed++);
        set.rel.push_back(rel.string());
        set.bytes += fs::file_size(root / rel);
        set.clip_bytes += fs::file_size(root / rel);
    }
    set.clips = clips;
    sort_rel_paths(set.rel);
    ::sync();
    return set;
}

TestSet make_small_files_set(const fs::path& root, std::size_t files) {
    TestSet set;
    set.root = root;
    std::uint64_t seed = 5000;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path rel = fmt::format("DCIM/F{:04}/F{:07}.bin", i / 1000, i);
        const std::uint64_t size = (1 + (i * 7919) % 64) * 1024;
        write_random_file(root / rel, size, seed++);
        set.rel.push_back(rel.string());
        set.bytes += size;
    }
    sort_rel_paths(set.rel);
    ::sync();
    return set;
}

void remove_tree(const fs::path& p) {
    // With an error code remove_all does not throw, and a missing tree is no error; copy_bench
    // relies on this when it clears destinations before its first run.
    std::error_code ec;
    fs::remove_all(p, ec);
    ::sync();  // the deletion's own I/O must not land in the next measurement
}

subprocess::Output run_tool(const std::vector<std::string>& argv) {
    auto out = subprocess::run_process(argv);
    if (!out) die(out.error().message());
    if (!out->success()) die(fmt::format("{} failed: {}", argv[0], out->stderr_bytes));
    return std::move(*out);
}

std::size_t online_cpus() {
    // The affinity mask respects limits such as taskset: a process held to 2 of 8 cores gets 2.
    // The fallback may return 0 when the count is unknown.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<std::size_t>(CPU_COUNT(&cpus));
    return std::thread::hardware_concurrency();
}

}  // namespace korvel::bench
