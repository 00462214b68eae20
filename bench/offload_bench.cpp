// offload_bench: an offload as the user starts it, against plain tools and
// two floors doing the same honest work on the same files, interleaved.
//
// Makes a card-like test set (a few clips of several hundred MiB and about
// 2,000 small files, at least 3 GiB), then, run after run, with the page
// cache of the set dropped and the destinations removed before each figure,
// times:
//   (a) Korvel: `start_offload` through the command dispatcher, exactly as
//       the window calls it (its configuration from the settings' defaults:
//       XXH64 + SHA-256, source verification, post-copy verification, the
//       final guard and ASC MHL sealing), to two destinations, with the
//       offload runner, the event forwarder and a real database in a
//       temporary data folder. The figure runs from the call to the run's
//       "complete" event; the phases come from the run's own phase events.
//   (b) plain tools: xxhsum and openssl dgst -sha256 of the source, cp -r to
//       each destination, sync, drop the cache, xxhsum and openssl dgst of
//       both copies, and compare every digest with the source's.
//   (c) the media floor: the same medium passes with no hashing: the source
//       read twice from the medium (cat), both copies written (cp -r, sync),
//       each copy read once from the medium (cat).
//   (d) the device floor: the same byte counts with large direct I/O
//       (O_DIRECT, several requests in flight): the source read twice, the
//       bytes of both copies written and synchronised, and read back.
// Targets: (a) <= 0.5 x (b), (a) <= 1.15 x (c), (a) <= 1.05 x (d), and the
// peak resident size during (a) below 400 MiB. To tell where a run's time
// goes, (d) is also given pass by pass, as the floors of the run's phases
// (one source read for source hashing; one read, the writes and the
// read-back for copy + read-back), and each headless run says how much its
// final guard read from storage: the guard may be answered by the page
// cache, and what the cache lost since the read-back costs the drive's
// reads.
//
//   offload_bench [--quick] [--runs N] [--dir PARENT] [--keep] [--korvel-only]
// --quick makes a set of a few MiB and checks only that everything works
// (the CTest run). The page cache is dropped file by file (posix_fadvise),
// for the benchmark's own files only. --clips 256,256 and --sidecars 512x1024
// make the set of the given clip sizes (MiB) and small files (count x KiB).
//
//   offload_bench --window [--program PATH] (with any of the sets)
// Also the road the user takes: the program itself with its window, on a
// private Xvfb display and session bus, driven over WebKitWebDriver as the
// window tests drive it. In its page, the run is started as the new-offload
// dialog starts it (the settings' offload defaults, then `start_offload`
// through the page's own bridge) and timed by the page's clock from that
// call until the run's "complete" event reached the page. Each figure is
// printed beside the headless one of the same run, with the processor time
// of the page and of the window thread and the deliveries that brought the
// page its events. Targets: (w) <= 1.10 x (a) and (w) <= 0.70 x (b); with
// --drives, the same floors as headless. A change to the run's path gives
// both figures. The CTest run of this mode checks only that it works.
//
//   offload_bench --drives [--card-mbps N] [--fast-mbps N] [--slow-mbps N] [--runs N]
// Drives of different speeds (as root): a card, a fast and a slow drive, each
// an ext4 file system on a loop device held to its own read and write
// bandwidth (600, 300 and 120 MB/s unless told). A card of about 2 GB is
// offloaded to the fast and the slow drive, directly and in cascade; each
// run's floor is the busiest device's bytes over its bandwidth, and the
// figures are Korvel's ratios to it and the time the card was released.
// Without root or the block throttle it says so and runs the one-disk figures.
//
//   offload_bench --pool [--runs N] [--window] (with any of the one-disk sets)
// A mergerfs pool over an ext4 drive on a loop device (as root), as Linux
// users pool drives: the set offloaded into the pool, one destination,
// against plain tools doing the same durable work there: the source hashed,
// each file copied and synchronised on its own (cp, then sync of every file:
// no syncfs reaches a pool's drive), the copies' pages dropped (through the
// pool and on the drive below) and hashed again. Without root or mergerfs it
// says so and runs the one-disk figures.
//
//   offload_bench --frames [--frame-count N] [--runs N] [--dir PARENT] [--window]
// A card of numbered frames (20,000 files of 16 to 112 KiB in folders of
// 1,000, each folder one sequence, plus a few short real clips): (a) and (b)
// as above, interleaved, with the time from the start to the first byte
// copied, the peak resident size and the clip count of the card's rushes
// log. Targets: (a) <= 1.25 x (b), first byte copied within 5 s, peak
// resident size <= 400 MiB, one rushes-log clip per sequence and clip.
// With --window, each run is also made through the program's window.
//
//   offload_bench --many [--file-count N] [--runs N] [--dir PARENT] [--window] [--no-resume | --resume-only]
//                        [--no-frames] [--sets DIR]
// A card of many small files (100,000 files of 1 to 64 KiB in folders of
// 1,000). The offload: (a) and (b) as above, interleaved, with the answer of
// `start_offload`, the time to the first byte copied, the peak resident size
// and the slowest answers of the trivial calls the window makes while a run
// goes (get_app_version, get_job_progress of the run's job, list_jobs; one
// round every 50 ms from a thread of their own, or from the page with
// --window), and the 20,000-frame card's run beside it. Targets: (a) <= 1.25
// x (b), (a) <= 5.5 x the frames card, peak resident size <= 400 MiB,
// trivial calls <= 100 ms. The resume: the same offload run in a child
// process that kills itself (SIGKILL) once half the files are copied, then
// (r) `resume_offload` of that job over its data folder, against (b) the
// plain tools doing the same for the files the cut left (and, beside it, a
// rehash of the copies made before the cut, which a resume reads back too).
// Targets: first event within 2 s, (r) <= 1.25 x (b), trivial calls <= 100
// ms. With --window the cut is made through the window too (the program
// killed once its page was told of half the copies) and the job resumed in
// the page of the program started again. The cards are made in the run's
// folder and removed with it, or with --sets DIR made there once and kept
// for later runs; --no-frames leaves out the frames card's run (for tuning:
// its ratio is then not judged).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/offload.hpp"
#include "drives.hpp"
#include "headless_shell.hpp"
#include "platform/credential_store.hpp"
#include "shell/shell.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "util/runtime.hpp"
#include "util/subprocess.hpp"
#include "window_app.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel::bench;

struct Options {
    bool quick = false;
    fs::path parent = fs::current_path();
    int runs = 3;
    bool keep = false;
    bool korvel_only = false;  // skip (b), (c) and (d), for tuning
    bool drives = false;       // drives of different speeds on loop devices
    bool window = false;       // also through the program with its window
    fs::path program = KORVEL_PROGRAM;
    std::vector<std::uint64_t> clip_mib;  // the set's clips, when given
    std::optional<Sidecars> sidecars;     // the set's small files, when given
    bool frames = false;                  // a card of numbered frames
    bool pool = false;                    // a mergerfs pool over a loop drive
    std::size_t frame_count = 20000;
    bool many = false;  // a card of many small files, and its resume
    std::size_t file_count = 100000;
    bool offload_figures = true, resume_figures = true;  // of --many
    bool frames_beside = true;                           // of --many: the frames card's run too
    std::vector<std::string> child;                      // --child-offload DATA SOURCE D1 D2 CUT
    fs::path sets;                                       // --sets DIR: the cards of --many are made there once and kept
    std::uint64_t card_mbps = 600, fast_mbps = 300, slow_mbps = 120;
};

// "256,256,512": clip sizes in MiB.
std::vector<std::uint64_t> parse_sizes(const std::string& text) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::uint64_t mib = std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10);
        if (mib == 0) die("a clip size is a whole number of MiB above 0: " + text);
        out.push_back(mib);
        at = comma + 1;
    }
    return out;
}

// "512x1024": 512 small files of 1024 KiB each.
Sidecars parse_sidecars(const std::string& text) {
    const std::size_t x = text.find('x');
    Sidecars s;
    s.count = std::strtoull(text.substr(0, x).c_str(), nullptr, 10);
    s.bytes = x == std::string::npos ? 0 : std::strtoull(text.substr(x + 1).c_str(), nullptr, 10) * 1024;
    if (s.bytes == 0) die("small files are given as COUNTxKIB: " + text);
    return s;
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool runs_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick" || a == "--tiny") o.quick = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--korvel-only") o.korvel_only = true;
        else if (a == "--drives") o.drives = true;
        else if (a == "--window") o.window = true;
        else if (a == "--program" && i + 1 < argc) o.program = argv[++i];
        else if (a == "--clips" && i + 1 < argc) o.clip_mib = parse_sizes(argv[++i]);
        else if (a == "--sidecars" && i + 1 < argc) o.sidecars = parse_sidecars(argv[++i]);
        else if (a == "--frames") o.frames = true;
        else if (a == "--pool") o.pool = true;
        else if (a == "--frame-count" && i + 1 < argc) o.frame_count = std::max(2, std::atoi(argv[++i]));
        else if (a == "--many") o.many = true;
        else if (a == "--file-count" && i + 1 < argc) o.file_count = std::max(4, std::atoi(argv[++i]));
        else if (a == "--no-resume") o.resume_figures = false;
        else if (a == "--resume-only") o.offload_figures = false;
        else if (a == "--no-frames") o.frames_beside = false;
        else if (a == "--sets" && i + 1 < argc) o.sets = argv[++i];
        else if (a == "--child-offload" && i + 5 < argc) o.child.assign(argv + i + 1, argv + i + 6), i += 5;
        else if (a == "--card-mbps" && i + 1 < argc) o.card_mbps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--fast-mbps" && i + 1 < argc) o.fast_mbps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--slow-mbps" && i + 1 < argc) o.slow_mbps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc) o.parent = argv[++i];
        else if ((a == "--runs" || a == "--reps") && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
            runs_given = true;
        } else
            die("usage: offload_bench [--quick] [--runs N] [--dir PARENT] [--keep] [--korvel-only] "
                "[--clips MIB,MIB,...] [--sidecars COUNTxKIB] [--window [--program PATH]] "
                "[--drives [--card-mbps N] [--fast-mbps N] [--slow-mbps N]] [--frames [--frame-count N]] "
                "[--pool] [--many [--file-count N] [--no-resume | --resume-only] [--no-frames] [--sets DIR]]");
    }
    if (o.quick && !runs_given) o.runs = 1;
    if (o.quick && o.frames) o.frame_count = std::min<std::size_t>(o.frame_count, 200);
    if (o.quick && o.many) o.file_count = std::min<std::size_t>(o.file_count, 400);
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
        if (fs::is_regular_file(root, ec)) {
            drop_file(root);
            continue;
        }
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
    for (const std::string& rel : set.rel) argv.push_back((root / rel).string());
    return argv;
}

// The standard output of a tool run over every file of the set, in runs of
// a few thousand files (as xargs would), so a card of many files stays
// within the system's limit on argument lists.
std::string tool_over_files(const std::vector<std::string>& argv, const fs::path& root, const TestSet& set) {
    constexpr std::size_t kFilesPerRun = 4096;
    std::string out;
    for (std::size_t at = 0; at < set.rel.size(); at += kFilesPerRun) {
        std::vector<std::string> run = argv;
        for (std::size_t i = at; i < std::min(set.rel.size(), at + kFilesPerRun); ++i)
            run.push_back((root / set.rel[i]).string());
        out += run_tool(run).stdout_bytes;
    }
    return out;
}

// "digest  path" lines (xxhsum) or "SHA2-256(path)= digest" lines (openssl)
// to relative path -> digest.
std::map<std::string, std::string> parse_sums(const std::string& text, const fs::path& root, bool openssl) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (openssl) {
            const std::size_t open = line.find('('), close = line.rfind(")= ");
            if (open == std::string::npos || close == std::string::npos) continue;
            out[fs::relative(line.substr(open + 1, close - open - 1), root).generic_string()] = line.substr(close + 3);
        } else {
            const std::size_t sep = line.find("  ");
            if (sep == std::string::npos) continue;
            out[fs::relative(line.substr(sep + 2), root).generic_string()] = line.substr(0, sep);
        }
    }
    return out;
}

// ---------------------------------------------------------------- resident size

// Peak resident size of this process while a run goes: the kernel's
// high-water mark when it can be reset (clear_refs "5"), and a sampled
// maximum of the current size in any case.
class RssWatch {
public:
    RssWatch() {
        hwm_reset_ = reset_hwm();
        sampler_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                lock.unlock();
                sampled_ = std::max(sampled_.load(), status_kib("VmRSS:"));
                lock.lock();
                wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; });
            }
        });
    }
    ~RssWatch() { finish(); }

    // The peak in MiB.
    double finish() {
        if (sampler_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            sampler_.join();
            sampled_ = std::max(sampled_.load(), status_kib("VmRSS:"));
            if (hwm_reset_) sampled_ = std::max(sampled_.load(), status_kib("VmHWM:"));
        }
        return double(sampled_.load()) / 1024;
    }
    bool kernel_mark() const { return hwm_reset_; }

private:
    static bool reset_hwm() {
        std::ofstream f("/proc/self/clear_refs");
        f << "5";
        f.flush();
        return bool(f);
    }
    static std::uint64_t status_kib(std::string_view key) {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
        return 0;
    }

    bool hwm_reset_ = false;
    std::atomic<std::uint64_t> sampled_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread sampler_;
};

// ---------------------------------------------------------------- trivial calls during a run

// The slowest answers of the calls the window makes while a run goes, in
// milliseconds: get_app_version (synchronous, answered on the caller's
// thread), get_job_progress of the run's job and list_jobs (asynchronous,
// both read the database).
struct CallWaits {
    double version_ms = 0, progress_ms = 0, list_ms = 0;
    std::uint64_t rounds = 0;

    void merge(const CallWaits& o) {
        version_ms = std::max(version_ms, o.version_ms);
        progress_ms = std::max(progress_ms, o.progress_ms);
        list_ms = std::max(list_ms, o.list_ms);
        rounds += o.rounds;
    }
    // The trivial ones: the synchronous call and the job's own figures.
    double trivial_ms() const { return std::max(version_ms, progress_ms); }
};

// ---------------------------------------------------------------- the application

// The bytes this process has had read from storage so far (the kernel's
// count, which pages found in the cache do not add to); 0 when unknown.
std::uint64_t storage_read_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:") return value;
    return 0;
}

// The window shell as the commands see it, without a window: it keeps what
// the page would be told about the offload.
class BenchShell final : public HeadlessShell {
public:
    struct Phase {
        std::string phase;
        std::string message;
        double at = 0;
        double active_until = 0;       // the phase's last event of its own
        std::uint64_t read_bytes = 0;  // storage_read_bytes() when it began
    };
    struct Seen {
        std::vector<Phase> phases;
        std::map<std::string, std::string> xxh64;  // from the source hashes
        std::string end_type;                      // "complete", "error", "terminated"
        std::string end_text;
        std::uint64_t failed_files = 0;
        std::size_t mhl_paths = 0;
        double end_at = 0;
        std::uint64_t end_read_bytes = 0;
        double released_at = 0;     // "sourceReleased", when the run sent it
        double first_copy_at = 0;   // the first "fileCopyStarted"
        double first_event_at = 0;  // the run's first event of any kind
        std::uint64_t copied = 0;   // "fileCopyCompleted" events
    };
    // Called on the forwarder's thread with the count of files copied so
    // far, after each "fileCopyCompleted".
    std::function<void(std::uint64_t)> on_copied;

    void begin(Clock::time_point start) {
        std::lock_guard lock(mutex_);
        start_ = start;
        seen_ = Seen{};
    }
    // Waits for the run's last event.
    Seen wait_end() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !seen_.end_type.empty(); });
        return seen_;
    }

    void emit(std::string_view event, const korvel::json::OJson& payload) override {
        if (event != "offload-event") return;
        const double at = seconds_since(start_);
        const auto& e = payload.at("event");
        const std::string type = e.at("type").get<std::string>();
        std::unique_lock lock(mutex_);
        if (seen_.first_event_at == 0) seen_.first_event_at = std::max(at, 1e-6);
        if (type == "fileCopyCompleted") {
            const std::uint64_t copied = ++seen_.copied;
            if (on_copied) {
                lock.unlock();
                on_copied(copied);
                lock.lock();
            }
        }
        if (type == "phaseChanged")
            seen_.phases.push_back(
                {e.at("phase").get<std::string>(), e.at("message").get<std::string>(), at, at, storage_read_bytes()});
        else if (!seen_.phases.empty()) seen_.phases.back().active_until = at;
        if (type == "sourceReleased") seen_.released_at = at;
        if (type == "fileCopyStarted" && seen_.first_copy_at == 0) seen_.first_copy_at = at;
        if (type == "sourceHashCompleted") {
            for (const auto& h : e.at("hashes"))
                if (h.at("algorithm") == "XXH64")
                    seen_.xxh64[e.at("relPath").get<std::string>()] = h.at("hexDigest").get<std::string>();
        } else if (type == "complete" || type == "error" || type == "terminated") {
            seen_.end_type = type;
            seen_.end_at = at;
            seen_.end_read_bytes = storage_read_bytes();
            if (type == "complete") {
                seen_.failed_files = e.at("failedFiles").get<std::uint64_t>();
                seen_.mhl_paths = e.at("mhlPaths").size();
            } else if (e.contains("message")) {
                seen_.end_text = e.at("message").get<std::string>();
            }
            ended_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    Clock::time_point start_ = Clock::now();
    Seen seen_;
};

// The back end of the application over a data folder of its own: the state
// the start-up hook makes (default settings), the command table, the
// dispatcher and the runtime it spawns asynchronous commands on.
class App {
public:
    explicit App(const fs::path& data_dir) : data_dir_(data_dir) {
        fs::create_directories(data_dir_);
        auto conn = korvel::db::init_database((data_dir_ / "korvel.db").string());
        if (!conn) die("cannot open the database: " + conn.error().chain());
        state_ =
            std::make_unique<korvel::AppState>(std::move(*conn), data_dir_, korvel::settings::AppSettings::defaults(),
                                               std::make_shared<NoCredentials>());
        runtime_ = std::make_unique<korvel::runtime::Runtime>();
        dispatcher_ = std::make_unique<korvel::commands::Dispatcher>(
            korvel::commands::command_table(), shell_, [this] { return state_.get(); },
            [this](std::move_only_function<void()> job) { (void)runtime_->spawn(std::move(job)); });
    }
    ~App() {
        dispatcher_.reset();
        runtime_.reset();
        state_->offload_tasks->wait_idle();
    }

    BenchShell& shell() { return shell_; }
    korvel::AppState& state() { return *state_; }

    // Calls a command and waits for its answer (ok, JSON text).
    korvel::shell::Outcome call(std::string name, korvel::json::Json args) {
        auto promise = std::make_shared<std::promise<korvel::shell::Outcome>>();
        auto future = promise->get_future();
        korvel::shell::Call call{std::move(name), std::move(args), false,
                                 korvel::shell::Responder(
                                     [promise](korvel::shell::Outcome o) { promise->set_value(std::move(o)); })};
        if (!dispatcher_->handle(call)) die("no such command: " + call.name);
        return future.get();
    }

    // Asks the trivial calls again and again (50 ms after each round) from a
    // thread of its own, until `finish`; get_job_progress once `job` is set.
    class Probe {
    public:
        explicit Probe(App& app) : app_(app), thread_([this] { loop(); }) {}
        ~Probe() { (void)finish(); }
        void job(std::string id) {
            std::lock_guard lock(mutex_);
            job_ = std::move(id);
        }
        CallWaits finish() {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            if (thread_.joinable()) thread_.join();
            return waits_;
        }

    private:
        double timed(const std::string& name, korvel::json::Json args) {
            const auto start = Clock::now();
            (void)app_.call(name, std::move(args));
            return seconds_since(start) * 1000;
        }
        void loop() {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                const std::string job = job_;
                lock.unlock();
                CallWaits round;
                round.version_ms = timed("get_app_version", korvel::json::Json::object());
                if (!job.empty()) round.progress_ms = timed("get_job_progress", {{"jobId", job}});
                round.list_ms = timed("list_jobs", korvel::json::Json::object());
                round.rounds = 1;
                lock.lock();
                waits_.merge(round);
                wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; });
            }
        }

        App& app_;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool stop_ = false;
        std::string job_;
        CallWaits waits_;
        std::thread thread_;
    };

private:
    fs::path data_dir_;
    BenchShell shell_;
    std::unique_ptr<korvel::AppState> state_;
    std::unique_ptr<korvel::runtime::Runtime> runtime_;
    std::unique_ptr<korvel::commands::Dispatcher> dispatcher_;
};

// ---------------------------------------------------------------- runs

struct KorvelRun {
    double secs = 0;
    double released_at = 0;
    double first_copy_at = 0;
    std::string job_id;
    bool ok = false;
    double peak_rss_mib = 0;
    bool kernel_mark = false;  // the peak is the kernel's high-water mark
    std::map<std::string, std::string> xxh64;
    std::map<std::string, double> buckets;  // phase name -> seconds
    // Headless: what the final guard had read from storage rather than the
    // page cache (MiB), none through the window.
    std::optional<double> guard_storage_mib;
    std::int64_t rushes_clips = -1;  // the card's clips in its rushes log, when asked
    // Through the window: the processor seconds of its page and of its
    // window thread during the run (none headless).
    std::optional<double> page_cpu, window_cpu;
    std::uint64_t page_events = 0, page_deliveries = 0;     // the events, and the tasks that brought them
    std::map<std::string, std::uint64_t> page_event_types;  // the events that reached the page, by type
    double answered_at = 0;                                 // the start (or resume) command's answer
    double first_event_at = 0;                              // the run's first event
    CallWaits waits;                                        // the trivial calls made during the run
};

// The phases of a run, in the order they are reported.
const std::vector<std::string> kBuckets = {"scan and records", "source hashing", "copy + read-back", "final guard",
                                           "media analysis",   "proxies",        "sealing"};

// The time between phase events, by phase. The clip analysis after the
// final guard sends no phase event of its own: it is the time from the
// guard's last event to the next phase.
std::map<std::string, double> phase_buckets(const BenchShell::Seen& seen) {
    std::map<std::string, double> out;
    for (const std::string& b : kBuckets) out[b] = 0;
    for (std::size_t i = 0; i < seen.phases.size(); ++i) {
        const BenchShell::Phase& p = seen.phases[i];
        const double until = i + 1 < seen.phases.size() ? seen.phases[i + 1].at : seen.end_at;
        if (p.phase == "Verifying" && p.message.starts_with("Final destination")) {
            out["final guard"] += p.active_until - p.at;
            out["media analysis"] += until - p.active_until;
            continue;
        }
        std::string bucket;
        if (p.phase == "PreFlight") bucket = "scan and records";
        else if (p.phase == "SourceVerify") bucket = "source hashing";
        else if (p.phase == "Copying" || p.phase == "Verifying" || p.phase == "Cascading") bucket = "copy + read-back";
        else if (p.phase == "Transcoding") bucket = "proxies";
        else if (p.phase == "Sealing") bucket = "sealing";
        else continue;  // Complete, Failed: the end
        out[bucket] += until - p.at;
    }
    return out;
}

// A run counts when it completed with every copy verified and every
// destination sealed (and, in cascade, the card released).
void judge_run(const BenchShell::Seen& seen, const std::string& status, std::size_t dests, bool cascade,
               KorvelRun& run) {
    if (seen.end_type != "complete") {
        std::printf("Korvel's run ended with %s: %s\n", seen.end_type.c_str(), seen.end_text.c_str());
        return;
    }
    run.ok = status == "completed" && seen.failed_files == 0 && seen.mhl_paths == dests &&
             (!cascade || seen.released_at > 0);
    if (!run.ok)
        std::printf("Korvel's run ended %s with %llu failed file(s)\n", status.c_str(),
                    static_cast<unsigned long long>(seen.failed_files));
    run.xxh64 = seen.xxh64;
    run.buckets = phase_buckets(seen);
}

// The storage bytes read from the final guard's start to the next phase (or
// the end), in MiB; none without a guard or a count.
std::optional<double> guard_storage_mib(const BenchShell::Seen& seen) {
    for (std::size_t i = 0; i < seen.phases.size(); ++i) {
        const BenchShell::Phase& p = seen.phases[i];
        if (p.phase != "Verifying" || !p.message.starts_with("Final destination") || p.read_bytes == 0) continue;
        const std::uint64_t until = i + 1 < seen.phases.size() ? seen.phases[i + 1].read_bytes : seen.end_read_bytes;
        return double(until - p.read_bytes) / MiB;
    }
    return std::nullopt;
}

// The clips the rushes log of the job's shoot date counts, through the
// command the window calls; -1 when it cannot be read.
std::int64_t rushes_log_clips(App& app, const std::string& job_id) {
    std::string date;
    if (auto guard = app.state().db->lock())
        date =
            (*guard)->query_value<std::string>("SELECT date(created_at) FROM jobs WHERE id = ?1", job_id).value_or("");
    const korvel::shell::Outcome answer = app.call("get_rushes_log", {{"date", date}});
    auto parsed = korvel::json::parse(answer.text);
    if (!answer.ok || !parsed || !parsed->value("success", false)) return -1;
    return parsed->at("data").at("summary").at("totalClips").get<std::int64_t>();
}

KorvelRun run_korvel(const TestSet& set, const fs::path& work, const std::vector<fs::path>& dests, bool cascade,
                     int run_no, bool rushes = false, bool probe = false) {
    App app(work / fmt::format("data-{}{}", cascade ? "cascade-" : "", run_no));
    std::optional<App::Probe> calls;
    if (probe) calls.emplace(app);
    KorvelRun run;
    korvel::json::Json dest_paths = korvel::json::Json::array();
    for (const fs::path& d : dests) dest_paths.push_back(d.string());
    korvel::json::Json request = {{"name", "offload_bench"},
                                  {"sourcePath", set.root.string()},
                                  {"destPaths", dest_paths},
                                  {"cascade", cascade}};

    RssWatch rss;
    const auto start = Clock::now();
    app.shell().begin(start);
    const korvel::shell::Outcome answer = app.call("start_offload", {{"request", request}});
    if (!answer.ok) die("start_offload was rejected: " + answer.text);
    auto parsed = korvel::json::parse(answer.text);
    if (!parsed || !parsed->value("success", false)) die("start_offload failed: " + answer.text);
    const std::string job_id = parsed->at("data").get<std::string>();
    run.answered_at = seconds_since(start);
    if (calls) calls->job(job_id);

    const BenchShell::Seen seen = app.shell().wait_end();
    if (calls) run.waits = calls->finish();
    run.first_event_at = seen.first_event_at;
    run.secs = seen.end_at;
    run.released_at = seen.released_at;
    run.first_copy_at = seen.first_copy_at;
    run.job_id = job_id;
    app.state().offload_tasks->wait_idle();  // the runner has recorded the end
    run.peak_rss_mib = rss.finish();
    run.kernel_mark = rss.kernel_mark();

    std::string status = "?";
    if (auto guard = app.state().db->lock())
        status = (*guard)->query_value<std::string>("SELECT status FROM jobs WHERE id = ?1", job_id).value_or("?");
    judge_run(seen, status, dests.size(), cascade, run);
    run.guard_storage_mib = guard_storage_mib(seen);
    if (rushes && seen.end_type == "complete") run.rushes_clips = rushes_log_clips(app, job_id);
    return run;
}

// ---------------------------------------------------------------- the program with its window

// A script's answer or its failure, for a message.
std::string json_or_error(const korvel::Result<korvel::json::Json>& r) {
    return r ? korvel::json::dump(*r) : r.error().chain();
}

// In the page, before the start: a listener of the run's events beside the
// interface's own, keeping what BenchShell keeps, timed by the page's clock.
constexpr const char* kPageListen = R"js(
const [done] = arguments;
const rec = {phases: [], xxh64: {}, released: 0, firstCopy: 0, end: null, endAt: 0, t0: 0, events: 0, deliveries: 0,
  types: {}, firstEvent: 0, answered: 0, copied: 0, waits: {version: 0, progress: 0, list: 0, rounds: 0}};
let finish, delivering = false;
const ended = new Promise((resolve) => { finish = resolve; });
const bench = {rec, ended, onCopied: null, jobId: '', probing: false};
window.__korvelBench = bench;
window.__KORVEL_IPC__.listen('offload-event', (e) => {
  const ev = e.payload.event, at = performance.now();
  if (rec.end) return;
  if (rec.firstEvent === 0) rec.firstEvent = at;
  if (ev.type === 'fileCopyCompleted') {
    rec.copied += 1;
    if (bench.onCopied) bench.onCopied(rec.copied);
  }
  // The events that reach the page in one task came in one delivery.
  rec.events += 1;
  rec.types[ev.type] = (rec.types[ev.type] || 0) + 1;
  if (!delivering) {
    delivering = true;
    rec.deliveries += 1;
    queueMicrotask(() => { delivering = false; });
  }
  if (ev.type === 'phaseChanged') rec.phases.push({phase: ev.phase, message: ev.message, at, until: at});
  else if (rec.phases.length > 0) rec.phases[rec.phases.length - 1].until = at;
  if (ev.type === 'fileCopyStarted' && rec.firstCopy === 0) rec.firstCopy = at;
  if (ev.type === 'sourceReleased') rec.released = at;
  else if (ev.type === 'sourceHashCompleted') {
    for (const h of ev.hashes) if (h.algorithm === 'XXH64') rec.xxh64[ev.relPath] = h.hexDigest;
  } else if (ev.type === 'complete' || ev.type === 'error' || ev.type === 'terminated') {
    rec.end = ev;
    rec.endAt = at;
    finish();
  }
}).then(() => done(true), (e) => done(String(e)));
)js";

// The start as the new-offload dialog makes it: its options from the
// settings' offload defaults, then `start_offload` through the page's bridge.
constexpr const char* kPageStart = R"js(
const [name, sourcePath, destPaths, cascade, done] = arguments;
const ipc = window.__KORVEL_IPC__;
ipc.invoke('get_settings', {}).then((answer) => {
  const o = (answer && answer.data && answer.data.offload) || {};
  const flag = (v) => (typeof v === 'boolean' ? v : true);
  const hashAlgorithms = Array.isArray(o.hashAlgorithms) && o.hashAlgorithms.length > 0 ? o.hashAlgorithms : ['XXH64', 'SHA256'];
  const request = {name, sourcePath, destPaths, hashAlgorithms, sourceVerify: flag(o.sourceVerify),
    postVerify: flag(o.postVerify), generateMhl: flag(o.generateMhl), cascade, generateProxies: false,
    proxyConfig: {format: 'H264', width: 1920, burnTimecode: true, crf: 24}};
  window.__korvelBench.rec.t0 = performance.now();
  return ipc.invoke('start_offload', {request});
}).then((answer) => {
  const bench = window.__korvelBench;
  bench.rec.answered = performance.now();
  if (answer && answer.success) bench.jobId = answer.data;
  done({answer});
}, (e) => done({rejected: String(e)}));
)js";

// A resume as the job list starts it: `resume_offload` through the page's
// bridge.
constexpr const char* kPageResume = R"js(
const [jobId, done] = arguments;
const bench = window.__korvelBench;
bench.jobId = jobId;
bench.rec.t0 = performance.now();
window.__KORVEL_IPC__.invoke('resume_offload', {jobId}).then((answer) => {
  bench.rec.answered = performance.now();
  done({answer});
}, (e) => done({rejected: String(e)}));
)js";

// Trivial calls made from the page while the run goes, one round every
// 50 ms: the slowest answer of each, in milliseconds, as the page waited
// for it.
constexpr const char* kPageProbe = R"js(
const [done] = arguments;
const bench = window.__korvelBench, ipc = window.__KORVEL_IPC__, w = bench.rec.waits;
const timed = async (name, args) => {
  const t = performance.now();
  try { await ipc.invoke(name, args); } catch (e) { /* timed all the same */ }
  return performance.now() - t;
};
bench.probing = true;
(async () => {
  while (bench.probing) {
    w.version = Math.max(w.version, await timed('get_app_version', {}));
    if (bench.jobId) w.progress = Math.max(w.progress, await timed('get_job_progress', {jobId: bench.jobId}));
    w.list = Math.max(w.list, await timed('list_jobs', {}));
    w.rounds += 1;
    await new Promise((r) => setTimeout(r, 50));
  }
})();
done(true);
)js";

// Answers once `target` files have been copied (as the page was told).
constexpr const char* kPageCopied = R"js(
const [target, done] = arguments;
const bench = window.__korvelBench;
if (bench.rec.copied >= target) done(true);
else bench.onCopied = (n) => { if (n >= target) { bench.onCopied = null; done(true); } };
)js";

// Answers the record once the run's last event has reached the page.
constexpr const char* kPageEnd = R"js(
const [done] = arguments;
window.__korvelBench.ended.then(() => {
  window.__korvelBench.probing = false;
  done(window.__korvelBench.rec);
});
)js";

// The stored status of a job, through the page's bridge.
constexpr const char* kPageStatus = R"js(
const [jobId, done] = arguments;
window.__KORVEL_IPC__.invoke('get_job_progress', {jobId}).then((a) => done(a.data.status), (e) => done(String(e)));
)js";

// The page's record as BenchShell's, in seconds since the call.
BenchShell::Seen seen_in_page(const korvel::json::Json& rec) {
    BenchShell::Seen seen;
    const double t0 = rec.at("t0").get<double>();
    const auto secs = [&](const korvel::json::Json& ms) { return (ms.get<double>() - t0) / 1000; };
    for (const auto& p : rec.at("phases"))
        seen.phases.push_back({p.at("phase").get<std::string>(), p.at("message").get<std::string>(), secs(p.at("at")),
                               secs(p.at("until"))});
    for (const auto& [rel, digest] : rec.at("xxh64").items()) seen.xxh64[rel] = digest.get<std::string>();
    if (rec.at("released").get<double>() > 0) seen.released_at = secs(rec.at("released"));
    if (rec.at("firstCopy").get<double>() > 0) seen.first_copy_at = secs(rec.at("firstCopy"));
    if (rec.at("firstEvent").get<double>() > 0) seen.first_event_at = secs(rec.at("firstEvent"));
    seen.copied = rec.at("copied").get<std::uint64_t>();
    const auto& end = rec.at("end");
    seen.end_type = end.at("type").get<std::string>();
    seen.end_at = secs(rec.at("endAt"));
    if (seen.end_type == "complete") {
        seen.failed_files = end.at("failedFiles").get<std::uint64_t>();
        seen.mhl_paths = end.at("mhlPaths").size();
    } else if (end.contains("message")) {
        seen.end_text = end.at("message").get<std::string>();
    }
    return seen;
}

// The program's resident high-water mark in MiB since `reset`.
double program_peak_mib(pid_t pid, bool reset) {
    if (reset) {
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
        return 0;
    }
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmHWM:")) return double(std::strtoull(line.c_str() + 6, nullptr, 10)) / 1024;
    return 0;
}

// (a) through the program with its window: the run started in the page as
// the dialog starts it, timed from the call to the moment its "complete"
// event reached the page.
// Listens in the page (and, when asked, makes the trivial calls from it)
// and sets the program's resident high-water mark back; answers the
// processor times the run's figures start from.
struct PageWatch {
    double page_cpu = 0, window_cpu = 0;
};
PageWatch watch_page(WindowApp& w, bool probe) {
    const auto listening = w.script(kPageListen);
    if (!listening || *listening != true) die("cannot listen in the page: " + json_or_error(listening));
    if (probe)
        if (const auto probing = w.script(kPageProbe); !probing || *probing != true)
            die("cannot make calls from the page: " + json_or_error(probing));
    program_peak_mib(w.program_pid(), true);
    return PageWatch{w.page_cpu(), w.window_thread_cpu()};
}

// The job id of an offload started in the page as the new-offload dialog
// starts it.
std::string start_in_page(WindowApp& w, const TestSet& set, const std::vector<fs::path>& dests, bool cascade) {
    korvel::json::Json dest_paths = korvel::json::Json::array();
    for (const fs::path& d : dests) dest_paths.push_back(d.string());
    const auto started = w.script(kPageStart, {"offload_bench", set.root.string(), dest_paths, cascade});
    if (!started || !started->contains("answer") || !started->at("answer").value("success", false))
        die("start_offload failed in the page: " + json_or_error(started));
    return started->at("answer").at("data").get<std::string>();
}

// The figures of a run started in the page, once its end reached the page.
KorvelRun window_figures(WindowApp& w, const PageWatch& from, const std::string& job_id, std::size_t dests,
                         bool cascade) {
    KorvelRun run;
    const auto rec = w.script(kPageEnd);
    if (!rec) die("the run's end did not reach the page: " + rec.error().chain());
    const BenchShell::Seen seen = seen_in_page(*rec);
    run.page_events = rec->at("events").get<std::uint64_t>();
    run.page_deliveries = rec->at("deliveries").get<std::uint64_t>();
    for (const auto& [type, count] : rec->at("types").items()) run.page_event_types[type] = count.get<std::uint64_t>();
    const double t0 = rec->at("t0").get<double>();
    run.answered_at = (rec->at("answered").get<double>() - t0) / 1000;
    run.first_event_at = seen.first_event_at;
    const auto& waits = rec->at("waits");
    run.waits = CallWaits{waits.at("version").get<double>(), waits.at("progress").get<double>(),
                          waits.at("list").get<double>(), waits.at("rounds").get<std::uint64_t>()};
    run.secs = seen.end_at;
    run.released_at = seen.released_at;
    run.first_copy_at = seen.first_copy_at;
    run.job_id = job_id;
    run.peak_rss_mib = program_peak_mib(w.program_pid(), false);
    run.page_cpu = w.page_cpu() - from.page_cpu;
    run.window_cpu = w.window_thread_cpu() - from.window_cpu;
    run.kernel_mark = true;
    const auto status = w.script(kPageStatus, {job_id});
    judge_run(seen, status && status->is_string() ? status->get<std::string>() : "?", dests, cascade, run);
    return run;
}

std::unique_ptr<WindowApp> start_window(const Options& opt, const fs::path& folder) {
    auto app = WindowApp::start(opt.program, folder);
    if (!app) die("cannot start the program with its window: " + app.error().chain());
    return std::move(*app);
}

KorvelRun run_window(const Options& opt, const TestSet& set, const fs::path& work, const std::vector<fs::path>& dests,
                     bool cascade, int run_no, bool probe = false) {
    const auto w = start_window(opt, work / fmt::format("window-{}{}", cascade ? "cascade-" : "", run_no));
    const PageWatch from = watch_page(*w, probe);
    const std::string job_id = start_in_page(*w, set, dests, cascade);
    return window_figures(*w, from, job_id, dests.size(), cascade);
}

// Whether the runs also go through the program's window: asked for, and
// possible here (otherwise the reason is printed).
bool window_road(const Options& opt) {
    if (!opt.window) return false;
    std::optional<std::string> missing = window_tools_missing();
    std::error_code ec;
    if (!missing && !fs::is_regular_file(opt.program, ec))
        missing = fmt::format("{} is not built", opt.program.string());
    if (missing) std::printf("the program's window cannot run here (%s): headless figures only\n", missing->c_str());
    return !missing;
}

// (b): what a careful person would do with the standard tools.
double run_plain_tools(const TestSet& set, const fs::path& d1, const fs::path& d2, bool* agree,
                       std::map<std::string, std::string>* source_xxh64) {
    const auto start = Clock::now();
    const auto src_x = parse_sums(tool_over_files({"xxhsum", "-H1"}, set.root, set), set.root, false);
    const auto src_s = parse_sums(tool_over_files({"openssl", "dgst", "-sha256"}, set.root, set), set.root, true);
    for (const fs::path& d : {d1, d2}) {
        fs::create_directories(d);
        run_tool({"cp", "-r", "-T", set.root.string(), d.string()});
    }
    run_tool({"sync"});
    drop_caches({d1, d2});
    bool same = src_x.size() == set.rel.size() && src_s.size() == set.rel.size();
    for (const fs::path& d : {d1, d2}) {
        const auto x = parse_sums(tool_over_files({"xxhsum", "-H1"}, d, set), d, false);
        const auto s = parse_sums(tool_over_files({"openssl", "dgst", "-sha256"}, d, set), d, true);
        same = same && x == src_x && s == src_s;
    }
    const double secs = seconds_since(start);
    *agree = same;
    *source_xxh64 = src_x;
    return secs;
}

// (c): the medium passes of (a) with no hashing.
double run_media_floor(const TestSet& set, const fs::path& d1, const fs::path& d2) {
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

// ---------------------------------------------------------------- (d) the device floor

constexpr std::size_t kDirectBlock = 8 * MiB;
constexpr std::size_t kDirectAlign = 4096;
constexpr std::size_t kDirectInFlight = 4;

struct AlignedBuffer {
    void* p = nullptr;
    AlignedBuffer() {
        if (::posix_memalign(&p, kDirectAlign, kDirectBlock) != 0) die("cannot allocate a direct I/O buffer");
        std::memset(p, 0x5a, kDirectBlock);
    }
    ~AlignedBuffer() { std::free(p); }
};

// Opens with O_DIRECT; a file system that refuses it (tmpfs) gets buffered
// I/O with the pages dropped afterwards, and `*direct` says so.
int open_direct(const fs::path& p, int flags, bool* direct) {
    int fd = ::open(p.c_str(), flags | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EINVAL) {
        *direct = false;
        fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    }
    if (fd < 0) die(fmt::format("cannot open {}: {}", p.string(), std::strerror(errno)));
    return fd;
}

// Runs `work(i)` for i in [0, count) on kDirectInFlight threads, each with
// its own aligned buffer.
void in_flight(std::size_t count, const std::function<void(std::size_t, void*)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kDirectInFlight; ++t)
        threads.emplace_back([&] {
            AlignedBuffer buf;
            for (std::size_t i; (i = next++) < count;) work(i, buf.p);
        });
    for (std::thread& t : threads) t.join();
}

// Reads every file whole, several files at once.
void direct_read_files(const std::vector<fs::path>& files, bool* direct) {
    in_flight(files.size(), [&](std::size_t i, void* buf) {
        const int fd = open_direct(files[i], O_RDONLY, direct);
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, kDirectBlock, at);
            if (n < 0) die(fmt::format("cannot read {}: {}", files[i].string(), std::strerror(errno)));
            if (n == 0) break;
            at += n;
            if (static_cast<std::size_t>(n) < kDirectBlock) break;
        }
        ::close(fd);
    });
}

// The blocks of one large file, written or read several at once.
void direct_blocks(const fs::path& file, std::uint64_t bytes, bool write, bool* direct) {
    const std::size_t blocks = static_cast<std::size_t>((bytes + kDirectBlock - 1) / kDirectBlock);
    const int fd = open_direct(file, write ? O_WRONLY | O_CREAT : O_RDONLY, direct);
    in_flight(blocks, [&](std::size_t i, void* buf) {
        const off_t at = static_cast<off_t>(i) * static_cast<off_t>(kDirectBlock);
        const ssize_t n = write ? ::pwrite(fd, buf, kDirectBlock, at) : ::pread(fd, buf, kDirectBlock, at);
        if (n < 0) die(fmt::format("direct I/O on {} failed: {}", file.string(), std::strerror(errno)));
    });
    if (write && ::fsync(fd) != 0) die("fsync failed");
    ::close(fd);
    if (!*direct) drop_file(file);
}

struct DeviceFloor {
    double secs = 0;
    // Its passes: the source read twice, both copies written and
    // synchronised, both read back.
    double source_reads = 0, writes = 0, read_backs = 0;
    bool direct = true;
};

// (d): 2 reads of the source, 2 copies' bytes written and read back.
DeviceFloor run_device_floor(const TestSet& set, const fs::path& scratch) {
    DeviceFloor out;
    std::vector<fs::path> files;
    for (const std::string& rel : set.rel) files.push_back(set.root / rel);
    fs::create_directories(scratch);
    const fs::path copies[] = {scratch / "copy1.bin", scratch / "copy2.bin"};
    const auto start = Clock::now();
    for (int pass = 0; pass < 2; ++pass) {
        direct_read_files(files, &out.direct);
        if (!out.direct) drop_caches({set.root});
    }
    out.source_reads = seconds_since(start);
    const auto writing = Clock::now();
    for (const fs::path& c : copies) direct_blocks(c, set.bytes, true, &out.direct);
    out.writes = seconds_since(writing);
    const auto reading = Clock::now();
    for (const fs::path& c : copies) direct_blocks(c, set.bytes, false, &out.direct);
    out.read_backs = seconds_since(reading);
    out.secs = seconds_since(start);
    remove_tree(scratch);
    return out;
}

// ---------------------------------------------------------------- report

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// ---------------------------------------------------------------- drives of different speeds

struct DriveFigures {
    std::vector<double> direct, cascade, released, rss;
    bool ok = true;
};

// The floors of the drives set: the busiest device's bytes over its bandwidth.
struct DriveFloors {
    double direct = 0, release = 0, cascade = 0;
};

void print_phases(const KorvelRun& k) {
    std::printf(" (");
    bool first = true;
    for (const std::string& name : kBuckets)
        if (k.buckets.contains(name) && k.buckets.at(name) > 0.005) {
            std::printf("%s%s %.1f", first ? "" : ", ", name.c_str(), k.buckets.at(name));
            first = false;
        }
    std::printf(")");
    if (k.guard_storage_mib) std::printf(", the final guard read %.0f MiB from storage", *k.guard_storage_mib);
    if (k.page_cpu && k.window_cpu)
        std::printf(", processor time of the page %.1f s, of the window thread %.1f s; %llu events in %llu deliveries",
                    *k.page_cpu, *k.window_cpu, static_cast<unsigned long long>(k.page_events),
                    static_cast<unsigned long long>(k.page_deliveries));
    std::printf("\n");
    if (!k.page_event_types.empty()) {
        std::printf("    events by type:");
        for (const auto& [type, count] : k.page_event_types)
            std::printf(" %s %llu", type.c_str(), static_cast<unsigned long long>(count));
        std::printf("\n");
    }
}

// One offload of the drives set on one road, with its line.
void drive_run(const Options& opt, const TestSet& set, const fs::path& work, const std::vector<fs::path>& dests,
               bool cascade, bool window, int run, const DriveFloors& floor, DriveFigures& f) {
    const KorvelRun k =
        window ? run_window(opt, set, work, dests, cascade, run) : run_korvel(set, work, dests, cascade, run);
    f.ok = f.ok && k.ok;
    f.rss.push_back(k.peak_rss_mib);
    const char* road = window ? " through the window" : "";
    if (!cascade) {
        f.direct.push_back(k.secs);
        std::printf("run %d of %d%s: direct %.2f s = %.2f x floor", run + 1, opt.runs, road, k.secs,
                    k.secs / floor.direct);
    } else {
        f.cascade.push_back(k.secs);
        f.released.push_back(k.released_at);
        std::printf("run %d of %d%s: cascade %.2f s = %.2f x floor, card released at %.2f s = %.2f x its floor",
                    run + 1, opt.runs, road, k.secs, k.secs / floor.cascade, k.released_at,
                    k.released_at / floor.release);
    }
    print_phases(k);
}

// The medians of one road against their targets; answers whether all were met.
bool print_drive_figures(const std::string& road, const DriveFigures& f, const DriveFloors& floor, bool window) {
    const double a = median(f.direct), c = median(f.cascade), r = median(f.released);
    const double peak = *std::max_element(f.rss.begin(), f.rss.end());
    const bool ok_a = a <= 1.10 * floor.direct, ok_r = r <= 1.15 * floor.release, ok_c = c <= 1.15 * floor.cascade,
               ok_rss = window || peak <= 400;
    const auto line = [](const std::string& label, double secs, double fl, double target, bool met) {
        std::printf("  %-60s %8.2f s  floor %6.2f s  ratio %.2f (target <= %.2f) %s\n", label.c_str(), secs, fl,
                    secs / fl, target, verdict(met));
    };
    line(road + "direct to the fast and slow drive", a, floor.direct, 1.10, ok_a);
    line(road + "cascade: card released", r, floor.release, 1.15, ok_r);
    line(road + "cascade: whole run", c, floor.cascade, 1.15, ok_c);
    if (window) std::printf("  %-60s %6.0f MiB\n", (road + "the program's peak resident size").c_str(), peak);
    else
        std::printf("  %-60s %6.0f MiB  (target <= 400) %s\n", "peak resident size (largest run)", peak,
                    verdict(ok_rss));
    return ok_a && ok_r && ok_c && ok_rss;
}

// The offload to a fast and a slow drive from a card, each on a throttled
// loop device, directly and in cascade. Returns the exit status, or nothing
// when the drives cannot be made here (the reason is printed).
std::optional<int> run_drives(const Options& opt, const fs::path& work) {
    const std::uint64_t MB = 1000 * 1000;
    // About 2 GB of clips and sidecars (a few MiB for --quick).
    const std::vector<std::uint64_t> clips =
        opt.quick ? std::vector<std::uint64_t>{3, 5} : std::vector<std::uint64_t>{512, 448, 384, 320};
    const std::uint64_t approx = opt.quick ? 16 * MiB : 2100 * MiB;
    auto drives = ThrottledDrives::make(work, {{"card", approx + approx / 4 + 256 * MiB, opt.card_mbps * MB},
                                               {"fast", approx + approx / 4 + 256 * MiB, opt.fast_mbps * MB},
                                               {"slow", approx + approx / 4 + 256 * MiB, opt.slow_mbps * MB}});
    if (!drives) {
        std::printf("drives of different speeds cannot be made here (%s): one-disk figures only\n",
                    drives.error().chain().c_str());
        return std::nullopt;
    }
    const bool window = window_road(opt);
    const ThrottledDrives& d = **drives;
    const auto gen_start = Clock::now();
    const TestSet set = make_test_set(d[0].mount / "CARD", opt.quick, "", clips);
    std::printf("drives: card %llu MB/s, fast %llu MB/s, slow %llu MB/s (read and write, loop devices with ext4)\n",
                static_cast<unsigned long long>(opt.card_mbps), static_cast<unsigned long long>(opt.fast_mbps),
                static_cast<unsigned long long>(opt.slow_mbps));
    std::printf("test set: %zu files, %.2f GB, made in %.1f s\n", set.rel.size(), double(set.bytes) / 1e9,
                seconds_since(gen_start));
    if (auto t = (*drives)->throttle(true); !t) die("cannot throttle the drives: " + t.error().chain());

    const double B = double(set.bytes);
    const double card = double(opt.card_mbps * MB), fast = double(opt.fast_mbps * MB),
                 slow = double(opt.slow_mbps * MB);
    DriveFloors floor;
    // Direct: the card is read twice (source hashes, copy); each drive is
    // written once and read back once. The floor is the busiest device.
    floor.direct = std::max({2 * B / card, 2 * B / fast, 2 * B / slow});
    // Cascade: the card's own read of the source hashes, the copy to the fast
    // drive (held to the slower of card and fast drive) and the fast drive's
    // read-back come before the card may go; then the slow drive is written
    // and read back.
    floor.release = B / card + B / std::min(card, fast) + B / fast;
    floor.cascade = floor.release + 2 * B / slow;

    DriveFigures headless, through_window;
    const std::vector<fs::path> dests = {d[1].mount / "DAY1", d[2].mount / "DAY1"};
    auto fresh = [&] {
        for (const fs::path& p : dests) remove_tree(p);
        drop_caches({set.root});
    };
    for (int run = 0; run < opt.runs; ++run)
        for (const bool cascade : {false, true})
            for (const bool through : {false, true})
                if (!through || window) {
                    fresh();
                    drive_run(opt, set, work, dests, cascade, through, run, floor, through ? through_window : headless);
                }
    fresh();

    std::printf("\nmedians of %d run(s), settings' defaults (XXH64 + SHA-256, source verification, read-back, MHL)\n",
                opt.runs);
    bool met = print_drive_figures("", headless, floor, false);
    if (window) met = print_drive_figures("through the window: ", through_window, floor, true) && met;
    const bool ok = headless.ok && (!window || through_window.ok);
    std::printf("copies %s; targets %s\n", ok ? "verified" : "FAILED",
                opt.quick ? "not judged (quick run)" : (met ? "all met" : "NOT all met"));
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------- a pool of drives

// A mergerfs pool over one ext4 drive on a loop device, mounted below
// `parent`; taken down on every way out.
class Pool {
public:
    static std::unique_ptr<Pool> make(const fs::path& parent, std::uint64_t bytes, std::string* why) {
        auto p = std::unique_ptr<Pool>(new Pool(parent));
        if (::geteuid() != 0) {
            *why = "a loop device needs root";
            return nullptr;
        }
        fs::create_directories(p->branch_);
        fs::create_directories(p->mount_);
        const auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        if (!sh("command -v mergerfs")) {
            *why = "mergerfs is not installed";
            return nullptr;
        }
        if (!sh(fmt::format("truncate -s {} '{}' && mkfs.ext4 -q -F '{}'", bytes, p->image_.string(),
                            p->image_.string())) ||
            !(p->branch_mounted_ =
                  sh(fmt::format("mount -o loop '{}' '{}'", p->image_.string(), p->branch_.string())))) {
            *why = "cannot mount an ext4 image on a loop device";
            return nullptr;
        }
        if (!(p->pool_mounted_ = sh(fmt::format("mergerfs -o minfreespace=1M,category.create=mfs '{}' '{}'",
                                                p->branch_.string(), p->mount_.string())))) {
            *why = "cannot mount the mergerfs pool";
            return nullptr;
        }
        return p;
    }
    ~Pool() {
        if (pool_mounted_) (void)std::system(fmt::format("umount '{}' >/dev/null 2>&1", mount_.string()).c_str());
        if (branch_mounted_) (void)std::system(fmt::format("umount '{}' >/dev/null 2>&1", branch_.string()).c_str());
        std::error_code ec;
        fs::remove(image_, ec);
    }
    const fs::path& mount() const { return mount_; }
    const fs::path& branch() const { return branch_; }

private:
    explicit Pool(const fs::path& parent)
        : image_(parent / "pool-drive.img"), branch_(parent / "pool-drive"), mount_(parent / "POOL") {}
    fs::path image_, branch_, mount_;
    bool branch_mounted_ = false, pool_mounted_ = false;
};

// (b) into the pool: the source hashed, every file copied and synchronised
// on its own, the copies' pages dropped through the pool and below it, and
// the copies hashed again.
double run_pool_tools(const TestSet& set, const Pool& pool, const fs::path& dest, bool* agree) {
    const auto start = Clock::now();
    const auto src_x = parse_sums(tool_over_files({"xxhsum", "-H1"}, set.root, set), set.root, false);
    const auto src_s = parse_sums(tool_over_files({"openssl", "dgst", "-sha256"}, set.root, set), set.root, true);
    fs::create_directories(dest);
    run_tool({"cp", "-r", "-T", set.root.string(), dest.string()});
    (void)tool_over_files({"sync"}, dest, set);  // an fsync of each file
    drop_caches({dest, pool.branch()});
    const auto x = parse_sums(tool_over_files({"xxhsum", "-H1"}, dest, set), dest, false);
    const auto s = parse_sums(tool_over_files({"openssl", "dgst", "-sha256"}, dest, set), dest, true);
    *agree = src_x.size() == set.rel.size() && x == src_x && s == src_s;
    return seconds_since(start);
}

std::optional<int> run_pool(const Options& opt, const fs::path& work) {
    const bool window = window_road(opt);
    const TestSet set = make_test_set(work / "card", opt.quick, "", opt.clip_mib, opt.sidecars);
    std::string why;
    const auto pool = Pool::make(work, set.bytes + set.bytes / 4 + 256 * MiB, &why);
    if (!pool) {
        std::printf("a mergerfs pool cannot be made here (%s): one-disk figures only\n", why.c_str());
        return std::nullopt;
    }
    std::printf("pool: mergerfs over one ext4 drive on a loop device; test set: %zu files, %.2f GiB\n", set.rel.size(),
                double(set.bytes) / (1u << 30));
    const fs::path dest = pool->mount() / "DAY1";
    auto fresh = [&] {
        remove_tree(dest);
        drop_caches({set.root});
    };
    std::vector<double> a, w, b;
    bool ok = true;
    for (int run = 0; run < opt.runs; ++run) {
        fresh();
        const KorvelRun k = run_korvel(set, work, {dest}, false, run);
        ok = ok && k.ok;
        a.push_back(k.secs);
        std::printf("run %d of %d: Korvel %.2f s, peak RSS %.0f MiB", run + 1, opt.runs, k.secs, k.peak_rss_mib);
        print_phases(k);
        if (window) {
            fresh();
            const KorvelRun kw = run_window(opt, set, work, {dest}, false, run);
            ok = ok && kw.ok;
            w.push_back(kw.secs);
            std::printf("run %d of %d: through the window %.2f s", run + 1, opt.runs, kw.secs);
            print_phases(kw);
        }
        if (opt.korvel_only) continue;
        fresh();
        bool agree = false;
        b.push_back(run_pool_tools(set, *pool, dest, &agree));
        if (!agree) std::printf("MISMATCH: the plain tools found a copy that differs from the source\n");
        ok = ok && agree;
        std::printf("run %d of %d: plain tools (cp, fsync of each file, rehash) %.2f s\n", run + 1, opt.runs, b.back());
    }
    fresh();
    std::printf(
        "\nmedians of %d run(s), settings' defaults (XXH64 + SHA-256, source verification, read-back, MHL), "
        "1 destination in the pool\n",
        opt.runs);
    std::printf("  %-52s %8.2f s\n", "(a) Korvel offload through start_offload", median(a));
    if (window)
        std::printf("  %-52s %8.2f s  w/a = %.2f\n", "(w) through the window", median(w), median(w) / median(a));
    if (!b.empty())
        std::printf("  %-52s %8.2f s  a/b = %.2f\n", "(b) plain tools (hash, cp, fsync each, rehash)", median(b),
                    median(a) / median(b));
    std::printf("copies %s\n", ok ? "verified" : "FAILED");
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------- one disk

// The figures of one road to the back end (the dispatcher, or the page in
// the program's window) over the runs.
struct RoadFigures {
    std::vector<double> secs, rss, page_cpu, window_cpu;
    std::map<std::string, std::vector<double>> phases;
    std::vector<double> guard_storage_mib;
    bool ok = true;
    bool kernel_mark = true;

    void add(const KorvelRun& k) {
        ok = ok && k.ok;
        secs.push_back(k.secs);
        rss.push_back(k.peak_rss_mib);
        kernel_mark = kernel_mark && k.kernel_mark;
        for (const auto& [name, s] : k.buckets) phases[name].push_back(s);
        if (k.page_cpu) page_cpu.push_back(*k.page_cpu);
        if (k.guard_storage_mib) guard_storage_mib.push_back(*k.guard_storage_mib);
        if (k.window_cpu) window_cpu.push_back(*k.window_cpu);
    }
};

struct OneDiskFigures {
    RoadFigures headless, window;
    std::vector<double> b, c, d;
    std::vector<double> d_source_reads, d_writes, d_read_backs;  // the device floor's passes
    bool direct = true;                                          // the device floor used O_DIRECT
    bool agree = true;                                           // every digest agreed
};

// One run of one road; its line, and whether its digests are xxhsum's
// (checked once the tools have run).
KorvelRun one_disk_road(const Options& opt, const TestSet& set, const fs::path& work,
                        const std::vector<fs::path>& dests, bool window, int run, RoadFigures& f) {
    KorvelRun k = window ? run_window(opt, set, work, dests, false, run) : run_korvel(set, work, dests, false, run);
    f.add(k);
    std::printf("run %d of %d: Korvel%s %.2f s, peak RSS %.0f MiB", run + 1, opt.runs,
                window ? " through the window" : "", k.secs, k.peak_rss_mib);
    print_phases(k);
    return k;
}

// One run of everything: the offload on each road, then the tools and the
// floors, each on a fresh destination and a cold source.
void one_disk_run(const Options& opt, const TestSet& set, const fs::path& work, bool window, int run,
                  OneDiskFigures& f) {
    const fs::path d1 = work / "dest1", d2 = work / "dest2";
    auto fresh = [&] {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches({set.root});
    };
    fresh();
    const KorvelRun k = one_disk_road(opt, set, work, {d1, d2}, false, run, f.headless);
    std::optional<KorvelRun> w;
    if (window) {
        fresh();
        w = one_disk_road(opt, set, work, {d1, d2}, true, run, f.window);
    }
    if (opt.korvel_only) return;

    fresh();
    bool agree = false;
    std::map<std::string, std::string> tool_xxh64;
    f.b.push_back(run_plain_tools(set, d1, d2, &agree, &tool_xxh64));
    if (!agree) std::printf("MISMATCH: the plain tools found a copy that differs from the source\n");
    if (tool_xxh64 != k.xxh64 || (w && tool_xxh64 != w->xxh64)) {
        std::printf("MISMATCH: Korvel's XXH64 digests differ from xxhsum's\n");
        agree = false;
    }
    f.agree = f.agree && agree;
    fresh();
    f.c.push_back(run_media_floor(set, d1, d2));
    fresh();
    const DeviceFloor floor = run_device_floor(set, work / "device-floor");
    f.direct = f.direct && floor.direct;
    f.d.push_back(floor.secs);
    f.d_source_reads.push_back(floor.source_reads);
    f.d_writes.push_back(floor.writes);
    f.d_read_backs.push_back(floor.read_backs);
    std::printf(
        "run %d of %d: plain tools %.2f s, media floor %.2f s, device floor %.2f s (source read twice %.2f, copies "
        "written %.2f, read back %.2f)\n",
        run + 1, opt.runs, f.b.back(), f.c.back(), f.d.back(), floor.source_reads, floor.writes, floor.read_backs);
}

void row(const std::string& label, double secs) { std::printf("  %-52s %8.2f s", label.c_str(), secs); }

void print_road(const std::string& label, const RoadFigures& f) {
    row(label, median(f.secs));
    std::printf("\n");
    for (const std::string& name : kBuckets)
        if (const auto it = f.phases.find(name); it != f.phases.end())
            if (const double s = median(it->second); s > 0.005) {
                row("      " + name, s);
                if (name == "final guard" && !f.guard_storage_mib.empty())
                    std::printf("  %.0f MiB of it read from storage, not the cache", median(f.guard_storage_mib));
                std::printf("\n");
            }
}

// The medians against their targets; answers whether all were met.
bool print_one_disk(const Options& opt, const OneDiskFigures& f, bool window) {
    std::printf(
        "\nmedians of %d run(s), page cache of the set dropped before each figure, settings' defaults "
        "(XXH64 + SHA-256, 2 destinations)\n",
        opt.runs);
    const double a = median(f.headless.secs);
    print_road("(a) Korvel offload through start_offload", f.headless);
    bool met = true;
    const double w = window ? median(f.window.secs) : 0;
    if (window) {
        print_road("(w) Korvel through the window (the page's start)", f.window);
        row("      processor time of the page", median(f.window.page_cpu));
        std::printf("\n");
        row("      processor time of the window thread", median(f.window.window_cpu));
        std::printf("\n");
        met = w <= 1.10 * a;
        std::printf("  %-52s %8s    w/a = %.2f (target <= 1.10) %s\n", "", "", w / a, verdict(met));
    }
    if (!opt.korvel_only) {
        const double b = median(f.b), c = median(f.c), d = median(f.d);
        const bool ok_b = a <= 0.5 * b, ok_c = a <= 1.15 * c, ok_d = a <= 1.05 * d, ok_w = !window || w <= 0.70 * b;
        met = met && ok_b && ok_c && ok_d && ok_w;
        row("(b) plain tools (hash, cp x2, sync, rehash)", b);
        std::printf("  a/b = %.2f (target <= 0.50) %s", a / b, verdict(ok_b));
        if (window) std::printf(", w/b = %.2f (target <= 0.70) %s", w / b, verdict(ok_w));
        std::printf("\n");
        row("(c) media floor (cat x2, cp x2, sync, cat x2)", c);
        std::printf("  a/c = %.2f (target <= 1.15) %s\n", a / c, verdict(ok_c));
        row(fmt::format("(d) device floor ({}, {} x {} MiB in flight)", f.direct ? "O_DIRECT" : "buffered",
                        kDirectInFlight, kDirectBlock / MiB),
            d);
        std::printf("  a/d = %.2f (target <= 1.05) %s\n", a / d, verdict(ok_d));
        // Each phase of the run against the device's own time for its bytes.
        const double read_once = median(f.d_source_reads) / 2, writes = median(f.d_writes),
                     read_backs = median(f.d_read_backs);
        row("      the source read once (floor of source hashing)", read_once);
        std::printf("\n");
        row("      read once, both copies written, read back", read_once + writes + read_backs);
        std::printf("  (floor of copy + read-back)\n");
        row("      both copies read back (guard from the drive)", read_backs);
        std::printf("\n");
    }
    const double peak = *std::max_element(f.headless.rss.begin(), f.headless.rss.end());
    const bool ok_rss = peak < 400;
    met = met && ok_rss;
    std::printf("  %-52s %6.0f MiB  (target < 400) %s\n",
                f.headless.kernel_mark ? "peak resident size in (a) (VmHWM, largest)"
                                       : "peak resident size in (a) (sampled VmRSS)",
                peak, verdict(ok_rss));
    if (window)
        std::printf("  %-52s %6.0f MiB\n", "the program's peak resident size in (w) (VmHWM)",
                    *std::max_element(f.window.rss.begin(), f.window.rss.end()));
    return met;
}

// The one-disk figures; answers the exit status.
int run_one_disk(const Options& opt, const fs::path& work) {
    const bool window = window_road(opt);
    const auto gen_start = Clock::now();
    const TestSet set = make_test_set(work / "card", opt.quick, "", opt.clip_mib, opt.sidecars);
    std::printf("test set: %zu files, %.2f GiB (%zu clips, %.2f GiB; %zu small files, %.1f MiB), made in %.1f s\n",
                set.rel.size(), double(set.bytes) / (1u << 30), set.clips, double(set.clip_bytes) / (1u << 30),
                set.rel.size() - set.clips, double(set.bytes - set.clip_bytes) / MiB, seconds_since(gen_start));
    OneDiskFigures f;
    for (int run = 0; run < opt.runs; ++run) one_disk_run(opt, set, work, window, run, f);
    const bool met = print_one_disk(opt, f, window);
    const bool all_ok = f.headless.ok && (!window || f.window.ok) && f.agree;
    std::printf("copies %s; targets %s\n", all_ok ? "verified" : "FAILED",
                opt.quick ? "not judged (quick run)" : (met ? "all met" : "NOT all met"));
    return all_ok ? 0 : 1;
}

// ---------------------------------------------------------------- a card of frames

// (a) and (b) on a card of numbered frames. Returns the exit status.
int run_frames(const Options& opt, const fs::path& work) {
    const std::size_t clips = 3;
    const std::size_t sequences = (opt.frame_count + 999) / 1000;
    const auto gen_start = Clock::now();
    const TestSet set = make_frames_set(work / "card", opt.frame_count, clips);
    std::printf("frames set: %zu files, %.2f GiB (%zu frames in %zu sequences, %zu clips), made in %.1f s\n",
                set.rel.size(), double(set.bytes) / (1u << 30), opt.frame_count, sequences, clips,
                seconds_since(gen_start));
    const fs::path d1 = work / "dest1", d2 = work / "dest2";
    auto fresh = [&] {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches({set.root});
    };
    const bool window = window_road(opt);
    std::vector<double> a_times, b_times, w_times, first_copy, w_first_copy, rss;
    std::int64_t rushes_clips = -1;
    bool all_ok = true;
    for (int run = 0; run < opt.runs; ++run) {
        fresh();
        const KorvelRun k = run_korvel(set, work, {d1, d2}, false, run, true);
        all_ok = all_ok && k.ok;
        a_times.push_back(k.secs);
        first_copy.push_back(k.first_copy_at);
        rss.push_back(k.peak_rss_mib);
        rushes_clips = k.rushes_clips;
        std::printf("run %d of %d: Korvel %.2f s, first byte copied at %.2f s, peak RSS %.0f MiB", run + 1, opt.runs,
                    k.secs, k.first_copy_at, k.peak_rss_mib);
        print_phases(k);
        if (window) {
            fresh();
            const KorvelRun w = run_window(opt, set, work, {d1, d2}, false, run);
            all_ok = all_ok && w.ok;
            w_times.push_back(w.secs);
            w_first_copy.push_back(w.first_copy_at);
            std::printf(
                "run %d of %d: through the window %.2f s, first byte copied at %.2f s, the program's peak %.0f MiB",
                run + 1, opt.runs, w.secs, w.first_copy_at, w.peak_rss_mib);
            print_phases(w);
        }
        if (opt.korvel_only) continue;
        fresh();
        bool agree = false;
        std::map<std::string, std::string> tool_xxh64;
        b_times.push_back(run_plain_tools(set, d1, d2, &agree, &tool_xxh64));
        if (!agree || tool_xxh64 != k.xxh64) {
            std::printf("MISMATCH: the plain tools and Korvel disagree on a digest\n");
            all_ok = false;
        }
        std::printf("run %d of %d: plain tools %.2f s\n", run + 1, opt.runs, b_times.back());
    }
    fresh();

    const double a = median(a_times);
    const double first = *std::max_element(first_copy.begin(), first_copy.end());
    const double peak = *std::max_element(rss.begin(), rss.end());
    const std::int64_t expected_clips = static_cast<std::int64_t>(sequences + clips);
    bool met = first <= 5 && peak <= 400 && rushes_clips == expected_clips;
    std::printf(
        "\nmedians of %d run(s), settings' defaults (XXH64 + SHA-256, source verification, read-back, MHL, "
        "media analysis), 2 destinations\n",
        opt.runs);
    std::printf("  %-48s %8.2f s\n", "(a) Korvel offload through start_offload", a);
    if (!opt.korvel_only) {
        const double b = median(b_times);
        const bool ok_b = a <= 1.25 * b;
        met = met && ok_b;
        std::printf("  %-48s %8.2f s  a/b = %.2f (target <= 1.25) %s\n", "(b) plain tools (hash, cp x2, sync, rehash)",
                    b, a / b, verdict(ok_b));
    }
    if (window) {
        const double w = median(w_times);
        std::printf("  %-48s %8.2f s  w/a = %.2f\n", "(w) the same through the window", w, w / a);
        std::printf("  %-48s %8.2f s\n", "first byte copied through the window (latest)",
                    *std::max_element(w_first_copy.begin(), w_first_copy.end()));
    }
    std::printf("  %-48s %8.2f s  (target <= 5) %s\n", "first byte copied (latest run)", first, verdict(first <= 5));
    std::printf("  %-48s %6.0f MiB  (target <= 400) %s\n", "peak resident size in (a) (largest)", peak,
                verdict(peak <= 400));
    std::printf("  %-48s %8lld    (expected %lld) %s\n", "clips in the card's rushes log",
                static_cast<long long>(rushes_clips), static_cast<long long>(expected_clips),
                verdict(rushes_clips == expected_clips));
    std::printf("copies %s; targets %s\n", all_ok ? "verified" : "FAILED",
                opt.quick ? "not judged (quick run)" : (met ? "all met" : "NOT all met"));
    return all_ok && rushes_clips == expected_clips ? 0 : 1;
}

// ---------------------------------------------------------------- a card of many small files

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The set's files that still wait for a copy on some destination, read from
// the job's rows in the data folder `data`.
TestSet files_left(const fs::path& data, const std::string& job_id, const TestSet& set) {
    auto conn = korvel::db::init_database((data / "korvel.db").string());
    if (!conn) die("cannot open the cut job's database: " + conn.error().chain());
    auto stmt = conn->prepare(
        "SELECT source_path FROM copy_tasks WHERE job_id = ?1 GROUP BY source_path "
        "HAVING SUM(status != 'completed') > 0");
    if (!stmt || !stmt->bind_all(job_id)) die("cannot read the cut job's rows");
    TestSet left;
    left.root = set.root;
    for (;;) {
        auto row = stmt->step();
        if (!row) die("cannot read the cut job's rows: " + row.error().chain());
        if (!*row) break;
        const fs::path rel = fs::path(stmt->get<std::string>(0).value_or("")).lexically_relative(set.root);
        left.rel.push_back(rel);
        left.bytes += fs::file_size(set.root / rel);
    }
    std::sort(left.rel.begin(), left.rel.end());
    return left;
}

// The set without the files of `left`.
TestSet files_done(const TestSet& set, const TestSet& left) {
    TestSet done;
    done.root = set.root;
    std::set_difference(set.rel.begin(), set.rel.end(), left.rel.begin(), left.rel.end(), std::back_inserter(done.rel));
    for (const std::string& rel : done.rel) done.bytes += fs::file_size(set.root / rel);
    return done;
}

// --child-offload DATA SOURCE D1 D2 CUT: the offload of SOURCE to D1 and D2
// with its data in DATA, started as run_korvel starts it. Prints "job <id>"
// once started, and kills itself (SIGKILL, as a crash or a power cut ends a
// run) once CUT files are copied.
int child_offload(const Options& opt) {
    App app(opt.child[0]);
    const std::uint64_t cut = std::strtoull(opt.child[4].c_str(), nullptr, 10);
    app.shell().on_copied = [cut](std::uint64_t copied) {
        if (copied >= cut) ::kill(::getpid(), SIGKILL);
    };
    korvel::json::Json dest_paths = korvel::json::Json::array();
    dest_paths.push_back(opt.child[2]);
    dest_paths.push_back(opt.child[3]);
    const korvel::json::Json request = {{"name", "offload_bench"},
                                        {"sourcePath", opt.child[1]},
                                        {"destPaths", dest_paths},
                                        {"cascade", false}};
    app.shell().begin(Clock::now());
    const korvel::shell::Outcome answer = app.call("start_offload", {{"request", request}});
    auto parsed = korvel::json::parse(answer.text);
    if (!answer.ok || !parsed || !parsed->value("success", false)) die("start_offload failed: " + answer.text);
    std::printf("job %s\n", parsed->at("data").get<std::string>().c_str());
    std::fflush(stdout);
    const BenchShell::Seen seen = app.shell().wait_end();
    std::printf("the run ended (%s) before it was cut\n", seen.end_type.c_str());
    return 1;
}

// The offload of the set cut off once half its files are copied (in a child
// process of this program, which kills itself then); answers the job id.
std::string cut_offload(const TestSet& set, const fs::path& data, const std::vector<fs::path>& dests) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto out = korvel::subprocess::run_process({self.string(), "--child-offload", data.string(),
                                                      set.root.string(), dests.at(0).string(), dests.at(1).string(),
                                                      std::to_string(set.rel.size() / 2)});
    if (!out) die("cannot start the run to be cut: " + out.error().chain());
    const std::size_t at = out->stdout_bytes.find("job ");
    if (out->signal != SIGKILL || at == std::string::npos)
        die("the run to be cut ended otherwise: " + out->stdout_bytes + out->stderr_bytes);
    const std::size_t end = out->stdout_bytes.find('\n', at);
    return out->stdout_bytes.substr(at + 4, end - at - 4);
}

// (r) the resume of the cut job, as the job list starts it: `resume_offload`
// through the dispatcher over the cut run's data folder, with the trivial
// calls made beside it; timed from the call to its "complete" event.
KorvelRun run_resume(const fs::path& data, const std::string& job_id, std::size_t dests) {
    App app(data);
    App::Probe calls(app);
    calls.job(job_id);
    KorvelRun run;
    RssWatch rss;
    const auto start = Clock::now();
    app.shell().begin(start);
    const korvel::shell::Outcome answer = app.call("resume_offload", {{"jobId", job_id}});
    auto parsed = korvel::json::parse(answer.text);
    if (!answer.ok || !parsed || !parsed->value("success", false)) die("resume_offload failed: " + answer.text);
    run.answered_at = seconds_since(start);
    const BenchShell::Seen seen = app.shell().wait_end();
    run.waits = calls.finish();
    run.secs = seen.end_at;
    run.first_event_at = seen.first_event_at;
    run.first_copy_at = seen.first_copy_at;
    run.job_id = job_id;
    app.state().offload_tasks->wait_idle();
    run.peak_rss_mib = rss.finish();
    run.kernel_mark = rss.kernel_mark();
    std::string status = "?";
    if (auto guard = app.state().db->lock())
        status = (*guard)->query_value<std::string>("SELECT status FROM jobs WHERE id = ?1", job_id).value_or("?");
    judge_run(seen, status, dests, false, run);
    return run;
}

// The digests of the files of `part` below `root`, by xxhsum and openssl.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> tool_sums(const fs::path& root,
                                                                                            const TestSet& part) {
    return {parse_sums(tool_over_files({"xxhsum", "-H1"}, root, part), root, false),
            parse_sums(tool_over_files({"openssl", "dgst", "-sha256"}, root, part), root, true)};
}

// (b) for some files of the set: xxhsum and openssl of each, cp of each to
// both folders (below its own path), sync, the copies dropped from the cache
// and hashed again, every digest compared with the source's.
double run_plain_tools_for(const TestSet& part, const fs::path& d1, const fs::path& d2, bool* agree) {
    constexpr std::size_t kFilesPerRun = 4096;
    const auto start = Clock::now();
    const auto source = tool_sums(part.root, part);
    for (const fs::path& d : {d1, d2}) {
        fs::create_directories(d);
        for (std::size_t at = 0; at < part.rel.size(); at += kFilesPerRun) {
            std::vector<std::string> argv = {"cp", "--parents", "-t", d.string()};
            for (std::size_t i = at; i < std::min(part.rel.size(), at + kFilesPerRun); ++i)
                argv.push_back((part.root / part.rel[i]).string());
            run_tool(argv);
        }
    }
    run_tool({"sync"});
    drop_caches({d1, d2});
    bool same = source.first.size() == part.rel.size() && source.second.size() == part.rel.size();
    for (const fs::path& d : {d1, d2}) same = same && tool_sums(d / part.root.relative_path(), part) == source;
    *agree = same;
    return seconds_since(start);
}

// xxhsum and openssl of the copies of `part` on both destinations, read
// from the drive: what the plain tools add to prove the copies made before
// the cut.
double rehash_copies(const TestSet& part, const std::vector<fs::path>& dests) {
    drop_caches(dests);
    const auto start = Clock::now();
    for (const fs::path& d : dests) (void)tool_sums(d, part);
    return seconds_since(start);
}

struct ManyFigures {
    // the offload
    std::vector<double> a, b, w, frames, first_byte, w_first_byte, rss, w_rss, answered, w_answered;
    CallWaits waits_a, waits_w;
    // the resume
    std::vector<double> r, r_first, r_rss, rw, rw_first, half_b, rehash_done;
    CallWaits waits_r, waits_rw;
    std::size_t left = 0;
    bool ok = true;
};

void print_waits(const char* road, const CallWaits& w) {
    std::printf(
        "    trivial calls%s: slowest get_app_version %.0f ms, get_job_progress %.0f ms, list_jobs %.0f ms "
        "(%llu rounds)\n",
        road, w.version_ms, w.progress_ms, w.list_ms, static_cast<unsigned long long>(w.rounds));
}

// One run of the offload figures: Korvel headless and through the window,
// the 20,000-frame card, then the plain tools.
void many_offload_run(const Options& opt, const TestSet& set, const TestSet& frames, const fs::path& work, bool window,
                      int run, ManyFigures& f) {
    const fs::path d1 = work / "dest1", d2 = work / "dest2";
    const auto fresh = [&](const TestSet& card) {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches({card.root});
    };
    fresh(set);
    const KorvelRun k = run_korvel(set, work, {d1, d2}, false, run, false, true);
    f.ok = f.ok && k.ok;
    f.a.push_back(k.secs);
    f.first_byte.push_back(k.first_copy_at);
    f.rss.push_back(k.peak_rss_mib);
    f.answered.push_back(k.answered_at);
    f.waits_a.merge(k.waits);
    std::printf("run %d of %d: Korvel %.2f s, answered %.2f s, first byte copied at %.2f s, peak RSS %.0f MiB; load %s",
                run + 1, opt.runs, k.secs, k.answered_at, k.first_copy_at, k.peak_rss_mib, load_average().c_str());
    print_phases(k);
    print_waits("", k.waits);
    if (window) {
        fresh(set);
        const KorvelRun w = run_window(opt, set, work, {d1, d2}, false, run, true);
        f.ok = f.ok && w.ok;
        f.w.push_back(w.secs);
        f.w_first_byte.push_back(w.first_copy_at);
        f.w_rss.push_back(w.peak_rss_mib);
        f.w_answered.push_back(w.answered_at);
        f.waits_w.merge(w.waits);
        std::printf(
            "run %d of %d: through the window %.2f s, answered %.2f s, first byte copied at %.2f s, the "
            "program's peak %.0f MiB; load %s",
            run + 1, opt.runs, w.secs, w.answered_at, w.first_copy_at, w.peak_rss_mib, load_average().c_str());
        print_phases(w);
        print_waits(" from the page", w.waits);
    }
    if (opt.frames_beside) {
        fresh(frames);
        const KorvelRun fr = run_korvel(frames, work, {d1, d2}, false, 100 + run);
        f.ok = f.ok && fr.ok;
        f.frames.push_back(fr.secs);
        std::printf("run %d of %d: Korvel on the card of %zu frames and clips %.2f s; load %s\n", run + 1, opt.runs,
                    frames.rel.size(), fr.secs, load_average().c_str());
    }
    if (opt.korvel_only) return;
    fresh(set);
    bool agree = false;
    std::map<std::string, std::string> tool_xxh64;
    f.b.push_back(run_plain_tools(set, d1, d2, &agree, &tool_xxh64));
    if (!agree || tool_xxh64 != k.xxh64) {
        std::printf("MISMATCH: the plain tools and Korvel disagree on a digest\n");
        f.ok = false;
    }
    std::printf("run %d of %d: plain tools %.2f s; load %s\n", run + 1, opt.runs, f.b.back(), load_average().c_str());
}

// One run of the resume figures: the offload cut off at half its copies,
// then resumed (headless, and through the window after a cut made there),
// then the plain tools on the files the cut left.
void many_resume_run(const Options& opt, const TestSet& set, const fs::path& work, bool window, int run,
                     ManyFigures& f) {
    const fs::path d1 = work / "dest1", d2 = work / "dest2";
    const auto fresh = [&] {
        remove_tree(d1);
        remove_tree(d2);
        drop_caches({set.root});
    };
    fresh();
    const fs::path data = work / fmt::format("data-cut-{}", run);
    const std::string job_id = cut_offload(set, data, {d1, d2});
    const TestSet left = files_left(data, job_id, set);
    const TestSet done = files_done(set, left);
    f.left = left.rel.size();
    drop_caches({set.root, d1, d2});
    const KorvelRun r = run_resume(data, job_id, 2);
    f.ok = f.ok && r.ok;
    f.r.push_back(r.secs);
    f.r_first.push_back(r.first_event_at);
    f.r_rss.push_back(r.peak_rss_mib);
    f.waits_r.merge(r.waits);
    std::printf(
        "run %d of %d: resume of the job cut with %zu of %zu files left: %.2f s, answered %.2f s, first "
        "event %.2f s, first byte %.2f s, peak RSS %.0f MiB; load %s\n",
        run + 1, opt.runs, left.rel.size(), set.rel.size(), r.secs, r.answered_at, r.first_event_at, r.first_copy_at,
        r.peak_rss_mib, load_average().c_str());
    print_waits("", r.waits);
    if (!opt.korvel_only) {
        f.rehash_done.push_back(rehash_copies(done, {d1, d2}));
        const fs::path p1 = work / "plain1", p2 = work / "plain2";
        drop_caches({set.root});
        bool agree = false;
        f.half_b.push_back(run_plain_tools_for(left, p1, p2, &agree));
        remove_tree(p1);
        remove_tree(p2);
        if (!agree) {
            std::printf("MISMATCH: the plain tools found a copy that differs from the source\n");
            f.ok = false;
        }
        std::printf(
            "run %d of %d: plain tools on the %zu files left %.2f s, a rehash of the %zu copied before "
            "the cut %.2f s; load %s\n",
            run + 1, opt.runs, left.rel.size(), f.half_b.back(), done.rel.size(), f.rehash_done.back(),
            load_average().c_str());
    }
    if (!window) return;
    fresh();
    const fs::path folder = work / fmt::format("window-cut-{}", run);
    std::string window_job;
    {
        const auto w = start_window(opt, folder);
        (void)watch_page(*w, false);
        window_job = start_in_page(*w, set, {d1, d2}, false);
        const auto half = w->script(kPageCopied, {set.rel.size() / 2});
        if (!half) die("the page was not told of half the copies: " + half.error().chain());
        ::kill(w->program_pid(), SIGKILL);
    }
    drop_caches({set.root, d1, d2});
    const auto w = start_window(opt, folder);
    const PageWatch from = watch_page(*w, true);
    const auto resumed = w->script(kPageResume, {window_job});
    if (!resumed || !resumed->contains("answer") || !resumed->at("answer").value("success", false))
        die("resume_offload failed in the page: " + json_or_error(resumed));
    const KorvelRun rw = window_figures(*w, from, window_job, 2, false);
    f.ok = f.ok && rw.ok;
    f.rw.push_back(rw.secs);
    f.rw_first.push_back(rw.first_event_at);
    f.waits_rw.merge(rw.waits);
    std::printf(
        "run %d of %d: resume through the window %.2f s, answered %.2f s, first event %.2f s, the "
        "program's peak %.0f MiB; load %s\n",
        run + 1, opt.runs, rw.secs, rw.answered_at, rw.first_event_at, rw.peak_rss_mib, load_average().c_str());
    print_waits(" from the page", rw.waits);
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The offload's medians against their targets; answers whether all were met.
bool print_many_offload(const Options& opt, const ManyFigures& f, bool window) {
    const double a = median(f.a), fr = median(f.frames), first = largest(f.first_byte), peak = largest(f.rss);
    const bool ok_ratio = f.frames.empty() || a <= 5.5 * fr, ok_rss = peak <= 400,
               ok_calls = f.waits_a.trivial_ms() <= 100;
    bool met = ok_ratio && ok_rss && ok_calls;
    std::printf("  %-52s %8.2f s\n", "(a) Korvel offload through start_offload", a);
    std::printf("  %-52s %8.2f s  (slowest run)\n", "      start_offload answered", largest(f.answered));
    std::printf("  %-52s %8.2f s  (slowest run)\n", "      first byte copied", first);
    if (!opt.korvel_only) {
        const double b = median(f.b);
        const bool ok_b = a <= 1.25 * b;
        met = met && ok_b;
        std::printf("  %-52s %8.2f s  a/b = %.2f (target <= 1.25) %s\n", "(b) plain tools (hash, cp x2, sync, rehash)",
                    b, a / b, verdict(ok_b));
    }
    if (f.frames.empty()) std::printf("  %-52s  not run (--no-frames)\n", "the card of frames (--frames)");
    else
        std::printf("  %-52s %8.2f s  a/frames = %.2f (target <= 5.5) %s\n", "the card of frames (--frames)", fr,
                    a / fr, verdict(ok_ratio));
    std::printf("  %-52s %6.0f MiB  (target <= 400) %s\n", "peak resident size in (a) (largest)", peak,
                verdict(ok_rss));
    std::printf("  %-52s %6.0f ms  (target <= 100) %s\n", "slowest trivial call during (a)", f.waits_a.trivial_ms(),
                verdict(ok_calls));
    if (window) {
        const double w = median(f.w);
        const bool ok_w = f.waits_w.trivial_ms() <= 100;
        met = met && ok_w;
        std::printf("  %-52s %8.2f s  w/a = %.2f\n", "(w) the same through the window", w, w / a);
        std::printf("  %-52s %8.2f s  (slowest run)\n", "      first byte copied", largest(f.w_first_byte));
        std::printf("  %-52s %6.0f MiB\n", "      the program's peak resident size", largest(f.w_rss));
        std::printf("  %-52s %6.0f ms  (target <= 100) %s\n", "slowest trivial call from the page during (w)",
                    f.waits_w.trivial_ms(), verdict(ok_w));
    }
    return met;
}

// The resume's medians against their targets; answers whether all were met.
bool print_many_resume(const Options& opt, const ManyFigures& f, bool window) {
    const double r = median(f.r), first = largest(f.r_first);
    const bool ok_first = first <= 2, ok_calls = f.waits_r.trivial_ms() <= 100;
    bool met = ok_first && ok_calls;
    std::printf("  %-52s %8.2f s  (%zu files left)\n", "(r) Korvel resume through resume_offload", r, f.left);
    std::printf("  %-52s %8.2f s  (target <= 2) %s\n", "      first event (slowest run)", first, verdict(ok_first));
    std::printf("  %-52s %6.0f MiB\n", "      peak resident size (largest)", largest(f.r_rss));
    if (!opt.korvel_only) {
        const double b = median(f.half_b), extra = median(f.rehash_done);
        const bool ok_b = r <= 1.25 * b;
        met = met && ok_b;
        std::printf("  %-52s %8.2f s  r/b = %.2f (target <= 1.25) %s\n", "(b) plain tools on the files left", b, r / b,
                    verdict(ok_b));
        std::printf("  %-52s %8.2f s  r/(b + rehash) = %.2f\n", "      and a rehash of the copies made before the cut",
                    extra, r / (b + extra));
    }
    std::printf("  %-52s %6.0f ms  (target <= 100) %s\n", "slowest trivial call during (r)", f.waits_r.trivial_ms(),
                verdict(ok_calls));
    if (window) {
        const double rw = median(f.rw), rw_first = largest(f.rw_first);
        const bool ok_w = rw_first <= 2 && f.waits_rw.trivial_ms() <= 100;
        met = met && ok_w;
        std::printf("  %-52s %8.2f s  rw/r = %.2f\n", "(rw) the resume through the window", rw, rw / r);
        std::printf("  %-52s %8.2f s  (target <= 2) %s\n", "      first event in the page (slowest run)", rw_first,
                    verdict(rw_first <= 2));
        std::printf("  %-52s %6.0f ms  (target <= 100) %s\n", "slowest trivial call from the page during (rw)",
                    f.waits_rw.trivial_ms(), verdict(f.waits_rw.trivial_ms() <= 100));
    }
    return met;
}

// A card made by `make` in `root`, or the one made there before (a card is
// made whole before its mark is written).
TestSet kept_set(const fs::path& root, const std::function<TestSet(const fs::path&)>& make) {
    const fs::path mark = root.string() + ".made";
    std::error_code ec;
    if (fs::exists(mark, ec)) {
        TestSet set;
        set.root = root;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) {
                set.rel.push_back(it->path().lexically_relative(root).string());
                set.bytes += it->file_size();
            }
        sort_rel_paths(set.rel);
        return set;
    }
    remove_tree(root);
    TestSet set = make(root);
    std::ofstream(mark) << set.rel.size() << "\n";
    return set;
}

// The card of many small files: its offload against the plain tools and
// the 20,000-frame card, and its resume. Returns the exit status.
int run_many(const Options& opt, const fs::path& work) {
    const bool window = window_road(opt);
    const auto gen_start = Clock::now();
    const fs::path sets = opt.sets.empty() ? work : opt.sets;
    const TestSet set = kept_set(sets / fmt::format("small-{}", opt.file_count),
                                 [&](const fs::path& root) { return make_small_files_set(root, opt.file_count); });
    std::printf("small files set: %zu files of 1 to 64 KiB in folders of 1,000, %.2f GiB, ready in %.1f s\n",
                set.rel.size(), double(set.bytes) / (1u << 30), seconds_since(gen_start));
    TestSet frames;
    const std::size_t frame_count = opt.quick ? 200 : 20000;
    if (opt.offload_figures && opt.frames_beside)
        frames = kept_set(sets / fmt::format("frames-{}", frame_count),
                          [&](const fs::path& root) { return make_frames_set(root, frame_count, 3); });
    ManyFigures f;
    for (int run = 0; run < opt.runs; ++run) {
        if (opt.offload_figures) many_offload_run(opt, set, frames, work, window, run, f);
        if (opt.resume_figures) many_resume_run(opt, set, work, window, run, f);
    }
    remove_tree(work / "dest1");
    remove_tree(work / "dest2");
    std::printf(
        "\nmedians of %d run(s), settings' defaults (XXH64 + SHA-256, source verification, read-back, MHL), "
        "2 destinations; load %s\n",
        opt.runs, load_average().c_str());
    bool met = true;
    if (opt.offload_figures) met = print_many_offload(opt, f, window) && met;
    if (opt.resume_figures) met = print_many_resume(opt, f, window) && met;
    std::printf("copies %s; targets %s\n", f.ok ? "verified" : "FAILED",
                opt.quick ? "not judged (quick run)" : (met ? "all met" : "NOT all met"));
    return f.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!opt.child.empty()) return child_offload(opt);

    std::string tmpl = (opt.parent / "offload-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die(fmt::format("cannot create a folder in {}", opt.parent.string()));
    const fs::path work = tmpl;

    std::printf("offload_bench: %s run in %s, %zu CPUs online\n", opt.quick ? "quick" : "full", work.c_str(),
                online_cpus());
    if (opt.many) {
        const int status = run_many(opt, work);
        if (!opt.keep) remove_tree(work);
        return status;
    }
    if (opt.frames) {
        const int status = run_frames(opt, work);
        if (!opt.keep) remove_tree(work);
        return status;
    }
    if (opt.pool)
        if (const std::optional<int> status = run_pool(opt, work)) {
            if (!opt.keep) remove_tree(work);
            return *status;
        }
    if (opt.drives)
        if (const std::optional<int> status = run_drives(opt, work)) {
            if (!opt.keep) remove_tree(work);
            return *status;
        }
    const int status = run_one_disk(opt, work);
    if (!opt.keep) remove_tree(work);
    return status;
}
