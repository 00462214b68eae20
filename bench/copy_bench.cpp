// copy_bench: Korvel's copy path against plain tools on the same files.
//
// Makes a card-like test set (a few clips of several hundred MiB and about
// 2,000 small files, at least 3 GiB), then, with the page cache dropped
// before every run, times and quotes the median of:
//   (a) Korvel: copy_file_multi of every file to two destinations, three
//       files in flight as an offload run copies them, hashing XXH64 +
//       SHA256, and XXH64 + MD5 (durable: fsync, rename, folder fsync);
//   (b) plain tools doing the same work: cp -r to each destination, sync,
//       xxhsum -H1 and openssl dgst -sha256 (or -md5) of the source;
//   (c) floors: one read writing both copies with no hashing (tee per file,
//       then sync), and openssl dgst of the set alone.
// Targets: (a) <= 0.6 x (b), (a) <= 1.15 x the larger floor of (c), and the
// peak memory of (a) under 64 MiB plus the ring buffers (one per copy in
// flight).
//
//   copy_bench [--tiny] [--dir PARENT] [--reps N] [--keep]
// --tiny makes a set of a few MiB and checks only that everything works (the
// CTest run); it drops the cache file by file instead of system-wide.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "copy_engine/copy_engine.hpp"
#include "hash/algorithm.hpp"
#include "hash/read_pass.hpp"
#include "util/subprocess.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvel::copy_engine::CopyConfig;
using korvel::hash_engine::HashAlgorithm;
using namespace korvel::bench;

constexpr std::uint64_t kBufferSize = 4 * MiB;
// Files copied at once, as the offload run does.
constexpr std::size_t kFilesInFlight = 3;

struct Options {
    bool tiny = false;
    fs::path parent = fs::current_path();
    int reps = 0;
    bool keep = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tiny") o.tiny = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--dir" && i + 1 < argc) o.parent = argv[++i];
        else if (a == "--reps" && i + 1 < argc) o.reps = std::max(1, std::atoi(argv[++i]));
        else die("usage: copy_bench [--tiny] [--dir PARENT] [--reps N] [--keep]");
    }
    if (o.reps == 0) o.reps = o.tiny ? 1 : 3;
    return o;
}

// ---------------------------------------------------------------- cache

bool g_system_drop = true;

// Drops the page cache: system-wide when allowed, otherwise (or for the tiny
// run) file by file.
void drop_caches(const std::vector<fs::path>& roots, bool tiny) {
    ::sync();
    if (!tiny && g_system_drop) {
        if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
            const bool ok = std::fputs("3\n", f) >= 0;
            if (std::fclose(f) == 0 && ok) return;
        }
        g_system_drop = false;
        std::printf("note: cannot write /proc/sys/vm/drop_caches; dropping file by file (posix_fadvise)\n");
    }
    for (const fs::path& root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) (void)korvel::copy_engine::drop_cached_pages(e.path());
    }
}

// ---------------------------------------------------------------- runs

struct KorvelRun {
    double secs = 0;
    double small_secs = 0;  // time in files up to 256 KiB, summed over the copies in flight
    long max_rss_kib = 0;
    bool ok = false;
    std::map<fs::path, std::string> xxh64;  // relative path -> digest
};

// Runs in a child process, so that its peak memory is Korvel's alone.
KorvelRun run_korvel(const TestSet& set, const fs::path& d1, const fs::path& d2,
                     const std::vector<HashAlgorithm>& algorithms, const fs::path& report) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        FILE* out = std::fopen(report.c_str(), "w");
        if (!out) ::_exit(2);
        const CopyConfig config{algorithms, kBufferSize, korvel::copy_engine::ConflictCheck::Overwrite};
        korvel::copy_engine::TransferControl control;
        control.progress = [](std::uint64_t, std::uint64_t) {};
        control.cancel = std::make_shared<std::atomic<bool>>(false);
        control.pause = std::make_shared<std::atomic<bool>>(false);
        // Several files in flight, as an offload run copies them: the
        // durability syncs of small files overlap instead of queueing.
        struct Done {
            std::string digest;
            double secs = 0;
            bool ok = false;
        };
        std::vector<Done> done(set.rel.size());
        std::atomic<std::size_t> next{0};
        auto worker = [&] {
            for (std::size_t i = next++; i < set.rel.size(); i = next++) {
                const fs::path& rel = set.rel[i];
                const auto t = Clock::now();
                const std::vector<fs::path> dests = {d1 / rel, d2 / rel};
                auto results = korvel::copy_engine::copy_file_multi(set.root / rel, dests, config, control);
                done[i].secs = seconds_since(t);
                if (!results) {
                    std::fprintf(stderr, "copy failed: %s\n", results.error().chain().c_str());
                    continue;
                }
                done[i].ok = true;
                for (const auto& r : *results) {
                    if (!r.success) {
                        std::fprintf(stderr, "copy to %s failed: %s\n", r.dest.c_str(), r.error.value_or("?").c_str());
                        done[i].ok = false;
                    }
                }
                done[i].digest = results->front().hashes.front().hex_digest;
            }
        };
        {
            std::vector<std::jthread> workers;
            for (std::size_t w = 0; w < kFilesInFlight; ++w) workers.emplace_back(worker);
        }
        double small = 0;
        bool ok = true;
        for (std::size_t i = 0; i < set.rel.size(); ++i) {
            if (fs::file_size(set.root / set.rel[i]) <= 256u << 10) small += done[i].secs;
            ok = ok && done[i].ok;
            if (done[i].ok) std::fprintf(out, "%s %s\n", done[i].digest.c_str(), set.rel[i].c_str());
        }
        std::fprintf(out, "# %d %.6f\n", ok ? 1 : 0, small);
        std::fclose(out);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    KorvelRun run;
    run.secs = seconds_since(start);
    run.max_rss_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (FILE* in = std::fopen(report.c_str(), "r")) {
        char digest[64], path[4096];
        int ok = 0;
        double small = 0;
        while (true) {
            if (std::fscanf(in, "# %d %lf\n", &ok, &small) == 2) {
                run.small_secs = small;
                break;
            }
            if (std::fscanf(in, "%63s %4095[^\n]\n", digest, path) != 2) break;
            run.xxh64[path] = digest;
        }
        std::fclose(in);
    }
    return run;
}

std::vector<std::string> with_files(std::vector<std::string> argv, const TestSet& set) {
    for (const std::string& rel : set.rel) argv.push_back((set.root / rel).string());
    return argv;
}

// (b): what a careful person would do with the standard tools.
double run_plain_tools(const TestSet& set, const fs::path& d1, const fs::path& d2, const char* dgst,
                       std::map<fs::path, std::string>* xxh64) {
    const auto start = Clock::now();
    for (const fs::path& d : {d1, d2}) {
        fs::create_directories(d);
        run_tool({"cp", "-r", (set.root / "CARD").string(), d.string()});
    }
    run_tool({"sync"});
    const auto sums = run_tool(with_files({"xxhsum", "-H1"}, set));
    run_tool(with_files({"openssl", "dgst", dgst}, set));
    const double secs = seconds_since(start);
    if (xxh64) {
        // "digest  /full/path" per line.
        std::size_t at = 0;
        const std::string& text = sums.stdout_bytes;
        while (at < text.size()) {
            const std::size_t nl = text.find('\n', at);
            const std::string line = text.substr(at, nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            if (line.size() < 19) continue;
            (*xxh64)[fs::relative(line.substr(18), set.root)] = line.substr(0, 16);
        }
    }
    return secs;
}

// (c1): one read of every file writing two copies, no hashing: tee per file
// (stdin the source, stdout the second copy), then one sync.
double run_tee_floor(const TestSet& set, const fs::path& d1, const fs::path& d2) {
    const auto start = Clock::now();
    for (const std::string& rel : set.rel) {
        fs::create_directories((d1 / rel).parent_path());
        fs::create_directories((d2 / rel).parent_path());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (set.root / rel).c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (d2 / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string target = (d1 / rel).string();
        char* argv[] = {const_cast<char*>("tee"), const_cast<char*>(target.c_str()), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "tee", &actions, nullptr, argv, environ) != 0) die("cannot start tee");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tee failed");
    }
    run_tool({"sync"});
    return seconds_since(start);
}

// (c2): the hashing alone.
double run_dgst_floor(const TestSet& set, const char* dgst) {
    const auto start = Clock::now();
    run_tool(with_files({"openssl", "dgst", dgst}, set));
    return seconds_since(start);
}

std::string load_average() {
    char buf[64] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
    }
    std::string s = buf;
    // The three averages only.
    for (int spaces = 0, i = 0; i < static_cast<int>(s.size()); ++i)
        if (s[i] == ' ' && ++spaces == 3) return s.substr(0, i);
    return s;
}

std::string runs_text(const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", x);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string tmpl = (opt.parent / "copy-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die(fmt::format("cannot create a folder in {}", opt.parent.string()));
    const fs::path work = tmpl;
    const fs::path d1 = work / "dest1", d2 = work / "dest2";

    std::printf("copy_bench: %s run in %s, %zu CPUs online, load average %s\n", opt.tiny ? "tiny" : "full",
                work.c_str(), online_cpus(), load_average().c_str());
    const auto gen_start = Clock::now();
    const TestSet set = make_test_set(work / "source", opt.tiny, "CARD/");
    std::printf("test set: %zu files, %.2f GiB (%zu clips, %.2f GiB; %zu small files, %.1f MiB), made in %.1f s\n",
                set.rel.size(), double(set.bytes) / (1u << 30), set.clips, double(set.clip_bytes) / (1u << 30),
                set.rel.size() - set.clips, double(set.bytes - set.clip_bytes) / MiB, seconds_since(gen_start));

    struct Variant {
        const char* label;
        std::vector<HashAlgorithm> algorithms;
        const char* dgst;
    };
    const std::vector<Variant> variants = {
        {"XXH64+SHA256", {HashAlgorithm::XXH64, HashAlgorithm::SHA256}, "-sha256"},
        {"XXH64+MD5", {HashAlgorithm::XXH64, HashAlgorithm::MD5}, "-md5"},
    };

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> small_times;
    long max_rss_kib = 0;
    bool all_ok = true;
    const std::vector<fs::path> cached = {set.root, d1, d2};
    auto fresh = [&] {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches(cached, opt.tiny);
    };

    for (int rep = 0; rep < opt.reps; ++rep) {
        for (const Variant& v : variants) {
            fresh();
            KorvelRun k = run_korvel(set, d1, d2, v.algorithms, work / "korvel-report.txt");
            all_ok = all_ok && k.ok && k.xxh64.size() == set.rel.size();
            times[fmt::format("a {}", v.label)].push_back(k.secs);
            small_times[v.label].push_back(k.small_secs);
            max_rss_kib = std::max(max_rss_kib, k.max_rss_kib);

            fresh();
            std::map<fs::path, std::string> tool_sums;
            times[fmt::format("b {}", v.label)].push_back(
                run_plain_tools(set, d1, d2, v.dgst, rep == 0 ? &tool_sums : nullptr));
            if (rep == 0 && tool_sums != k.xxh64) {
                std::printf("MISMATCH: Korvel's XXH64 digests differ from xxhsum's\n");
                all_ok = false;
            }
            fresh();
            times[fmt::format("c dgst {}", v.dgst)].push_back(run_dgst_floor(set, v.dgst));
        }
        fresh();
        times["c tee"].push_back(run_tee_floor(set, d1, d2));
        std::printf("repetition %d of %d done (load average %s)\n", rep + 1, opt.reps, load_average().c_str());
    }

    const double tee = median(times["c tee"]);
    const std::size_t ring = korvel::hash_engine::max_pass_buffer_bytes(kBufferSize);
    const double rss_mib = double(max_rss_kib) / 1024;
    const double rss_limit_mib = 64.0 + double(kFilesInFlight * ring) / MiB;
    std::printf("\nmedians of %d run(s), page cache dropped before each (%s); buffer %llu MiB, ring %zu MiB\n",
                opt.reps, opt.tiny ? "per file" : (g_system_drop ? "system-wide" : "per file"),
                static_cast<unsigned long long>(kBufferSize / MiB), ring / MiB);
    std::printf("  (c) floor: tee to two copies + sync   %8.2f s\n", tee);
    bool targets_met = true;
    for (const Variant& v : variants) {
        const double a = median(times[fmt::format("a {}", v.label)]);
        const double b = median(times[fmt::format("b {}", v.label)]);
        const double dgst = median(times[fmt::format("c dgst {}", v.dgst)]);
        const double floor = std::max(tee, dgst);
        const bool ok_b = a <= 0.6 * b, ok_c = a <= 1.15 * floor;
        targets_met = targets_met && ok_b && ok_c;
        std::printf("  %s\n", v.label);
        std::printf("    (a) Korvel, 2 destinations            %8.2f s  (%.0f MiB/s read; small files %.2f s)\n", a,
                    double(set.bytes) / MiB / a, median(small_times[v.label]));
        std::printf("    (b) cp x2 + sync + xxhsum + openssl   %8.2f s  a/b = %.2f (target <= 0.60) %s\n", b, a / b,
                    ok_b ? "met" : "MISSED");
        std::printf("    (c) floor: openssl dgst %-7s        %8.2f s  a/floor = %.2f (target <= 1.15) %s\n", v.dgst,
                    dgst, a / floor, ok_c ? "met" : "MISSED");
    }
    const bool ok_mem = rss_mib < rss_limit_mib;
    targets_met = targets_met && ok_mem;
    std::printf("  peak memory of (a): %.1f MiB (target < 64 MiB + %zu x %zu MiB ring = %.0f MiB) %s\n", rss_mib,
                kFilesInFlight, ring / MiB, rss_limit_mib, ok_mem ? "met" : "MISSED");
    std::printf("every run (s):\n");
    for (const auto& [name, v] : times) std::printf("  %-22s %s\n", name.c_str(), runs_text(v).c_str());
    for (const auto& [name, v] : small_times)
        std::printf("  %-22s %s\n", ("a small files " + name).c_str(), runs_text(v).c_str());
    std::printf("copies %s; targets %s\n", all_ok ? "verified against xxhsum" : "FAILED",
                opt.tiny ? "not judged (tiny run)" : (targets_met ? "all met" : "NOT all met"));

    if (!opt.keep) remove_tree(work);
    return all_ok ? 0 : 1;
}
