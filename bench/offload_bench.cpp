// offload_bench: a whole Korvel offload against plain tools doing the same
// honest work, on the same files.
//
// Makes a card-like test set (a few clips of several hundred MiB and about
// 2,000 small files, at least 3 GiB), then, with the page cache dropped
// before every run, times:
//   (a) Korvel: OffloadWorkflow::execute to two destinations with source
//       verification, post-copy verification, the final guard and ASC MHL
//       sealing, XXH64 + SHA-256, a real SQLite database. Every pass it
//       makes is in the figure.
//   (b) plain tools: xxhsum and openssl dgst -sha256 of the source, cp -r to
//       each destination, sync, drop the cache, xxhsum and openssl dgst of
//       both copies, and compare every digest with the source's.
//   (c) the floor: the same medium passes with no hashing: the source read
//       twice from the medium (cat), both copies written (cp -r, sync), each
//       copy read once from the medium (cat).
// Targets: (a) <= 0.6 x (b) and (a) <= 1.3 x (c).
//
//   offload_bench [--tiny] [--dir PARENT] [--reps N] [--keep] [--korvel-only]
// --tiny makes a set of a few MiB and checks only that everything works (the
// CTest run). The page cache is dropped file by file (posix_fadvise), for the
// benchmark's own files only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "store/db.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "workflow/offload_workflow.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvel::hash_engine::HashAlgorithm;
using namespace korvel::bench;

constexpr std::uint64_t kBufferSize = 4 * MiB;

struct Options {
    bool tiny = false;
    fs::path parent = fs::current_path();
    int reps = 1;
    bool keep = false;
    bool korvel_only = false;  // skip (b) and (c), for tuning
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tiny")
            o.tiny = true;
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--korvel-only")
            o.korvel_only = true;
        else if (a == "--dir" && i + 1 < argc)
            o.parent = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            o.reps = std::max(1, std::atoi(argv[++i]));
        else
            die("usage: offload_bench [--tiny] [--dir PARENT] [--reps N] [--keep] [--korvel-only]");
    }
    return o;
}

// ---------------------------------------------------------------- cache and tools

void drop_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Drops the cached pages of everything below the roots, file by file (dirty
// pages are written first). Never system-wide: the machine may be shared,
// and only this benchmark's files matter.
void drop_caches(const std::vector<fs::path>& roots) {
    ::sync();
    for (const fs::path& root : roots) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) drop_file(it->path());
    }
}

// A tool whose output is thrown away (cat of gigabytes).
void run_to_null(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
}

std::vector<std::string> with_files(std::vector<std::string> argv, const fs::path& root, const TestSet& set) {
    for (const fs::path& rel : set.rel) argv.push_back((root / rel).string());
    return argv;
}

// "digest  path" lines (xxhsum) or "SHA2-256(path)= digest" lines (openssl)
// to relative path -> digest.
std::map<fs::path, std::string> parse_sums(const std::string& text, const fs::path& root, bool openssl) {
    std::map<fs::path, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (openssl) {
            const std::size_t open = line.find('('), close = line.rfind(")= ");
            if (open == std::string::npos || close == std::string::npos) continue;
            out[fs::relative(line.substr(open + 1, close - open - 1), root)] = line.substr(close + 3);
        } else {
            const std::size_t sep = line.find("  ");
            if (sep == std::string::npos) continue;
            out[fs::relative(line.substr(sep + 2), root)] = line.substr(0, sep);
        }
    }
    return out;
}

// ---------------------------------------------------------------- runs

struct KorvelRun {
    double secs = 0;
    bool ok = false;
    std::map<fs::path, std::string> xxh64;
    std::vector<std::pair<std::string, double>> phases;  // message, seconds from the start
};

KorvelRun run_korvel(const TestSet& set, const fs::path& work, const fs::path& d1, const fs::path& d2, int rep) {
    using namespace korvel;
    const fs::path db_path = work / fmt::format("korvel-{}.db", rep);
    auto conn = db::init_database(db_path.string());
    if (!conn) die("cannot open the database: " + conn.error().message());
    auto shared = db::share(std::move(*conn));

    workflow::OffloadConfig c;
    c.job_id = text::random_uuid();
    c.job_name = "offload_bench";
    c.source_path = set.root;
    c.dest_paths = {d1, d2};
    c.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
    c.buffer_size = kBufferSize;
    c.source_verify = true;
    c.post_verify = true;
    c.generate_mhl = true;
    c.max_retries = 3;
    c.app_data_dir = work / "app";

    auto [tx, rx] = runtime::channel<workflow::OffloadEvent>();
    KorvelRun run;
    const auto start = Clock::now();
    std::thread listener([&, rx = std::move(rx)]() mutable {
        while (auto e = rx.recv())
            if (auto p = e->get_if<workflow::OffloadEvent::PhaseChanged>())
                run.phases.emplace_back(p->message, seconds_since(start));
    });
    std::optional<workflow::OffloadWorkflow> wf;
    wf.emplace(std::move(c), shared, std::move(tx), workflow::CancelToken{}, workflow::PauseToken{});
    auto result = wf->execute();
    run.secs = seconds_since(start);
    wf.reset();  // the last sender: the listener sees the end
    listener.join();

    if (!result) {
        std::printf("Korvel's run failed: %s\n", result.error().chain().c_str());
        return run;
    }
    auto guard = shared->lock();
    const auto status =
        (*guard)->query_value<std::string>("SELECT status FROM jobs WHERE id = ?1", result->job_id).value_or("?");
    run.ok = status == "completed" && result->failed_files == 0 && result->mhl_paths.size() == 2;
    if (!run.ok)
        std::printf("Korvel's run ended %s with %llu failed file(s)\n", status.c_str(),
                    static_cast<unsigned long long>(result->failed_files));
    for (const auto& [rel, hashes] : result->reference_hashes)
        for (const auto& h : hashes)
            if (h.algorithm == HashAlgorithm::XXH64) run.xxh64[rel] = h.hex_digest;
    return run;
}

// (b): what a careful person would do with the standard tools.
double run_plain_tools(const TestSet& set, const fs::path& d1, const fs::path& d2, bool* agree,
                       std::map<fs::path, std::string>* source_xxh64) {
    const auto start = Clock::now();
    const auto src_x = parse_sums(run_tool(with_files({"xxhsum", "-H1"}, set.root, set)).stdout_bytes, set.root, false);
    const auto src_s =
        parse_sums(run_tool(with_files({"openssl", "dgst", "-sha256"}, set.root, set)).stdout_bytes, set.root, true);
    for (const fs::path& d : {d1, d2}) {
        fs::create_directories(d);
        run_tool({"cp", "-r", "-T", set.root.string(), d.string()});
    }
    run_tool({"sync"});
    drop_caches({d1, d2});
    bool same = src_x.size() == set.rel.size() && src_s.size() == set.rel.size();
    for (const fs::path& d : {d1, d2}) {
        const auto x = parse_sums(run_tool(with_files({"xxhsum", "-H1"}, d, set)).stdout_bytes, d, false);
        const auto s = parse_sums(run_tool(with_files({"openssl", "dgst", "-sha256"}, d, set)).stdout_bytes, d, true);
        same = same && x == src_x && s == src_s;
    }
    const double secs = seconds_since(start);
    *agree = same;
    *source_xxh64 = src_x;
    return secs;
}

// (c): the medium passes of (a) with no hashing.
double run_floor(const TestSet& set, const fs::path& d1, const fs::path& d2) {
    const auto start = Clock::now();
    run_to_null(with_files({"cat"}, set.root, set));
    drop_caches({set.root});
    run_to_null(with_files({"cat"}, set.root, set));
    for (const fs::path& d : {d1, d2}) {
        fs::create_directories(d);
        run_tool({"cp", "-r", "-T", set.root.string(), d.string()});
    }
    run_tool({"sync"});
    drop_caches({d1, d2});
    run_to_null(with_files({"cat"}, d1, set));
    run_to_null(with_files({"cat"}, d2, set));
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string tmpl = (opt.parent / "offload-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die(fmt::format("cannot create a folder in {}", opt.parent.string()));
    const fs::path work = tmpl;
    const fs::path d1 = work / "dest1", d2 = work / "dest2";

    std::printf("offload_bench: %s run in %s, %zu CPUs online\n", opt.tiny ? "tiny" : "full", work.c_str(),
                online_cpus());
    const auto gen_start = Clock::now();
    const TestSet set = make_test_set(work / "card", opt.tiny, "");
    std::printf("test set: %zu files, %.2f GiB (%zu clips, %.2f GiB; %zu small files, %.1f MiB), made in %.1f s\n",
                set.rel.size(), double(set.bytes) / (1u << 30), set.clips, double(set.clip_bytes) / (1u << 30),
                set.rel.size() - set.clips, double(set.bytes - set.clip_bytes) / MiB, seconds_since(gen_start));

    std::vector<double> a_times, b_times, c_times;
    bool all_ok = true;
    auto fresh = [&] {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches({set.root});
    };
    KorvelRun last;
    for (int rep = 0; rep < opt.reps; ++rep) {
        fresh();
        KorvelRun k = run_korvel(set, work, d1, d2, rep);
        all_ok = all_ok && k.ok;
        a_times.push_back(k.secs);

        if (opt.korvel_only) {
            last = std::move(k);
            continue;
        }
        fresh();
        bool agree = false;
        std::map<fs::path, std::string> tool_xxh64;
        b_times.push_back(run_plain_tools(set, d1, d2, &agree, &tool_xxh64));
        if (!agree) {
            std::printf("MISMATCH: the plain tools found a copy that differs from the source\n");
            all_ok = false;
        }
        if (tool_xxh64 != k.xxh64) {
            std::printf("MISMATCH: Korvel's XXH64 digests differ from xxhsum's\n");
            all_ok = false;
        }

        fresh();
        c_times.push_back(run_floor(set, d1, d2));
        last = std::move(k);
        std::printf("repetition %d of %d done\n", rep + 1, opt.reps);
    }

    if (opt.korvel_only) {
        b_times.push_back(0);
        c_times.push_back(0);
    }
    const double a = median(a_times), b = median(b_times), c = median(c_times);
    const bool ok_b = a <= 0.6 * b, ok_c = a <= 1.3 * c;
    std::printf("\nmedians of %d run(s), page cache of the set dropped before each, buffer %llu MiB, XXH64 + SHA-256\n",
                opt.reps, static_cast<unsigned long long>(kBufferSize / MiB));
    std::printf("  (a) Korvel offload, 2 destinations          %8.2f s\n", a);
    std::printf("  (b) plain tools (hash, cp x2, sync, rehash) %8.2f s  a/b = %.2f (target <= 0.60) %s\n", b, a / b,
                ok_b ? "met" : "MISSED");
    std::printf("  (c) floor (2 reads, 2 writes, 2 re-reads)   %8.2f s  a/c = %.2f (target <= 1.30) %s\n", c, a / c,
                ok_c ? "met" : "MISSED");
    std::printf("  Korvel's phases (start, from the last run):\n");
    for (std::size_t i = 0; i < last.phases.size(); ++i) {
        const double until = i + 1 < last.phases.size() ? last.phases[i + 1].second : last.secs;
        std::printf("    %7.2f s  %6.2f s  %s\n", last.phases[i].second, until - last.phases[i].second,
                    last.phases[i].first.c_str());
    }
    std::printf("copies %s; targets %s\n", all_ok ? "verified" : "FAILED",
                opt.tiny ? "not judged (tiny run)" : (ok_b && ok_c ? "all met" : "NOT all met"));

    if (!opt.keep) remove_tree(work);
    return all_ok ? 0 : 1;
}
