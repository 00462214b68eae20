// history_bench: the calls the window repeats, over months of history.
//
// Builds a database of N jobs of 500 file copies each (one real job written
// through the store's own functions: completed, skipped and failed copies
// with digests and clip metadata; then cloned N - 1 times, the jobs spread
// over 50 days) with a few hundred error-log rows, in a child process so
// that the figures of the application below do not carry the build. Then
// times, through the command dispatcher and a main loop that runs the calls
// in order the way the window's main thread does:
//   list_jobs, get_report_dates, get_day_report, get_rushes_log of a day,
//   get_error_log (100 rows), get_error_log_summary, get_job_report and
//   recover_job,
// the wait of a trivial call (get_app_version) issued while list_jobs runs,
// and the peak resident size of the process. The first list_jobs after
// opening (every job's counters read) is printed on its own line.
// Targets at N = 1,000: list_jobs and the rushes log of a day <= 150 ms;
// every other read <= 500 ms; the trivial call <= 100 ms; peak resident
// size <= 400 MiB.
//
// The soak mode runs offloads of a 300-file card in a row, two destinations
// each, with the window's poll of list_jobs every 3 s, and compares the
// cycle times of the first and the last ten offloads (target: within 25 %).
//
//   history_bench [--jobs N] [--runs R] [--dir PARENT] [--quick]
//   history_bench --soak CYCLES [--files F] [--dir PARENT]
// --quick builds three jobs and runs two soak cycles: it checks only that
// everything works (the CTest run).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/offload.hpp"
#include "headless_shell.hpp"
#include "platform/credential_store.hpp"
#include "shell/shell.hpp"
#include "store/coded_error.hpp"
#include "store/db.hpp"
#include "store/error_log.hpp"
#include "store/job_store.hpp"
#include "store/settings.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel::bench;

constexpr int kTasksPerJob = 500;
constexpr int kDays = 50;

struct Options {
    int jobs = 1000;
    int runs = 5;
    int soak = 0;
    int files = 300;
    bool quick = false;
    fs::path parent = fs::current_path();
};

// ---------------------------------------------------------------- the history

void check(const korvel::Status& st, const char* what) {
    if (!st) die(fmt::format("{}: {}", what, st.error().chain()));
}

// The columns of `table` other than those the clone sets itself.
std::vector<std::string> other_columns(korvel::db::Connection& conn, const char* table,
                                       const std::vector<std::string>& set) {
    auto stmt = conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    if (!stmt) die(stmt.error().chain());
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) {
        std::string name = stmt->get<std::string>(0).value_or("");
        if (std::find(set.begin(), set.end(), name) == set.end()) out.push_back(name);
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The model job: 250 source files to two destinations; five skipped, three
// failed, the rest completed with digests; clips carry their metadata.
void write_model_job(korvel::db::Connection& conn, const std::string& id) {
    namespace js = korvel::job_store;
    js::NewJob job;
    job.id = id;
    job.name = "A001";
    job.source_path = "/media/card/A001";
    job.config_json = R"({"jobName":"A001"})";
    for (int i = 0; i < kTasksPerJob; ++i) {
        const int file = i / 2;
        const std::string rel = fmt::format("DCIM/A001C{:03d}.MOV", file);
        js::NewTask t;
        t.id = fmt::format("{}-{}", id, i);
        t.source_path = job.source_path + "/" + rel;
        t.dest_path = fmt::format("/mnt/{}/A001/{}", i % 2 ? "B" : "A", rel);
        t.file_size = 100'000'000 + static_cast<std::uint64_t>(file) * 1000;
        job.tasks.push_back(std::move(t));
    }
    check(js::create_job_rows(conn, job), "model job");
    auto tx = conn.transaction();
    if (!tx) die(tx.error().chain());
    for (int i = 0; i < kTasksPerJob; ++i) {
        const std::string& tid = job.tasks[static_cast<std::size_t>(i)].id;
        js::TaskHashes h;
        h.hash_xxh64 = fmt::format("{:016x}", 0x1234567890ull + static_cast<unsigned>(i / 2));
        h.hash_sha256 = std::string(64, 'a');
        if (i >= kTasksPerJob - 3) {
            check(js::update_task_failed(conn, tid, "write failed"), "failed task");
        } else if (i < 5) {
            check(js::update_task_skipped(conn, tid, h), "skipped task");
        } else {
            check(js::update_task_completed(conn, tid, h), "completed task");
        }
        js::TaskMediaMetadata m;
        m.resolution = "3840x2160";
        m.frame_rate = "25";
        m.codec = "prores";
        m.timecode_start = "01:00:00:00";
        m.duration_secs = 12.5;
        check(js::update_task_media_metadata(conn, tid, m), "clip metadata");
    }
    check(js::update_job_status(conn, id, js::JobStatus::Completed), "job status");
    check(tx->commit(), "model job");
}

void build_history(const fs::path& db_path, int jobs) {
    auto opened = korvel::db::init_database(db_path.string());
    if (!opened) die("cannot open the database: " + opened.error().chain());
    korvel::db::Connection& conn = *opened;
    const std::string model = "job-00000";
    write_model_job(conn, model);

    const std::vector<std::string> job_cols = other_columns(conn, "jobs", {"id", "name", "created_at", "updated_at"});
    const std::vector<std::string> task_cols = other_columns(conn, "copy_tasks", {"id", "job_id"});
    const std::string clone_job = fmt::format(
        "INSERT INTO jobs (id, name, created_at, updated_at, {0}) SELECT ?1, ?2, datetime('now', ?3), "
        "datetime('now', ?3), {0} FROM jobs WHERE id = ?4",
        joined(job_cols));
    const std::string clone_tasks = fmt::format(
        "INSERT INTO copy_tasks (id, job_id, {0}) SELECT ?1 || '-' || rowid, ?1, {0} FROM copy_tasks "
        "WHERE job_id = ?2 ORDER BY rowid",
        joined(task_cols));
    auto tx = conn.transaction();
    if (!tx) die(tx.error().chain());
    for (int i = 1; i < jobs; ++i) {
        const std::string id = fmt::format("job-{:05d}", i);
        // Day i % 50 back, a few minutes apart within the day.
        const std::string age = fmt::format("-{} minutes", (i % kDays) * 1440 + (i / kDays) * 7 + 1);
        auto a = conn.execute(clone_job, id, fmt::format("A{:03d}", i % 1000), age, model);
        if (!a) die(a.error().chain());
        auto b = conn.execute(clone_tasks, id, model);
        if (!b) die(b.error().chain());
    }
    for (int i = 0; i < 300; ++i) {
        const auto e = korvel::KorvelError::source_not_found(fmt::format("/media/card/missing-{}", i));
        auto logged = korvel::error_log::log_error(conn, e, "bench::history",
                                                   fmt::format("job-{:05d}", i % std::max(jobs, 1)), std::nullopt);
        if (!logged) die(logged.error().chain());
    }
    check(tx->commit(), "history");
    (void)conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Builds in a child process: its memory is not the application's.
void build_in_child(const fs::path& db_path, int jobs) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        build_history(db_path, jobs);
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("building the history failed");
}

// ---------------------------------------------------------------- the application

// The window shell as the commands see it, without a window: it tells when
// an offload has ended.
class BenchShell final : public HeadlessShell {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ended_type_.clear();
    }
    std::string wait_end() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !ended_type_.empty(); });
        return ended_type_;
    }

    void emit(std::string_view event, const korvel::json::OJson& payload) override {
        if (event != "offload-event") return;
        const std::string type = payload.at("event").at("type").get<std::string>();
        if (type != "complete" && type != "error" && type != "terminated") return;
        std::lock_guard lock(mutex_);
        ended_type_ = type;
        ended_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::string ended_type_;
};

// One thread that runs what is posted to it in order: the window's main loop.
class MainLoop {
public:
    MainLoop() : thread_([this] { run(); }) {}
    ~MainLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

struct Answered {
    korvel::shell::Outcome outcome;
    double secs = 0;  // from the post to the answer
};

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
            korvel::commands::command_table(), shell_, [this] { return state_.get(); }, *runtime_);
        loop_ = std::make_unique<MainLoop>();
    }
    ~App() {
        loop_.reset();
        dispatcher_.reset();
        runtime_.reset();
        state_->offload_tasks->wait_idle();
    }

    BenchShell& shell() { return shell_; }
    korvel::AppState& state() { return *state_; }

    // Posts a call to the main loop; the future answers it with its wait.
    std::future<Answered> post(std::string name, korvel::json::Json args) {
        auto promise = std::make_shared<std::promise<Answered>>();
        auto future = promise->get_future();
        const auto start = Clock::now();
        loop_->post([this, promise, start, name = std::move(name), args = std::move(args)]() mutable {
            korvel::shell::Call call{name, std::move(args), false,
                                     korvel::shell::Responder([promise, start](korvel::shell::Outcome o) {
                                         promise->set_value(Answered{std::move(o), seconds_since(start)});
                                     })};
            if (!dispatcher_->handle(call)) die("no such command: " + name);
        });
        return future;
    }
    Answered call(std::string name, korvel::json::Json args) { return post(std::move(name), std::move(args)).get(); }

private:
    fs::path data_dir_;
    BenchShell shell_;
    std::unique_ptr<korvel::AppState> state_;
    std::unique_ptr<korvel::runtime::Runtime> runtime_;
    std::unique_ptr<korvel::commands::Dispatcher> dispatcher_;
    std::unique_ptr<MainLoop> loop_;
};

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A successful CommandResult, or a bare value (a call that is not rejected).
bool answered_well(const korvel::shell::Outcome& o) {
    if (!o.ok) return false;
    auto v = korvel::json::parse(o.text);
    if (!v) return false;
    if (v->is_object() && v->contains("success")) return v->value("success", false);
    return true;
}

// ---------------------------------------------------------------- the history figures

int run_history(const Options& opt) {
    const fs::path work = opt.parent / fmt::format("history_bench-{}", ::getpid());
    fs::create_directories(work);
    const fs::path data = work / "data";
    fs::create_directories(data);

    const auto build_start = Clock::now();
    build_in_child(data / "korvel.db", opt.jobs);
    std::printf("history: %d jobs, %d copies, built in %.1f s; load %s\n", opt.jobs, opt.jobs * kTasksPerJob,
                seconds_since(build_start), load_average().c_str());

    bool all_ok = true;
    {
        App app(data);
        // The first job list after opening reads every job's counters; the
        // later ones only what changed since.
        const Answered cold = app.call("list_jobs", korvel::json::Json::object());
        all_ok = all_ok && answered_well(cold.outcome);
        // A day with jobs (the newest), and one job of it.
        const Answered dates = app.call("get_report_dates", korvel::json::Json::object());
        auto parsed = korvel::json::parse(dates.outcome.text);
        if (!parsed || !parsed->value("success", false) || parsed->at("data").empty())
            die("get_report_dates failed: " + dates.outcome.text);
        const std::string day = parsed->at("data").at(0).get<std::string>();
        const std::string job = fmt::format("job-{:05d}", opt.jobs / 2);

        struct Case {
            std::string label;
            std::string command;
            korvel::json::Json args;
            double target_ms;
        };
        const std::vector<Case> cases = {
            {"list_jobs", "list_jobs", korvel::json::Json::object(), 150},
            {"report dates", "get_report_dates", korvel::json::Json::object(), 500},
            {"day report", "get_day_report", {{"date", day}}, 500},
            {"rushes log of a day", "get_rushes_log", {{"date", day}}, 150},
            {"error log (100 rows)", "get_error_log", {{"filter", {{"limit", 100}}}}, 500},
            {"error log summary", "get_error_log_summary", korvel::json::Json::object(), 500},
            {"job report", "get_job_report", {{"jobId", job}}, 500},
            {"recovery of a job", "recover_job", {{"jobId", job}}, 500},
        };
        std::printf("%-24s %10s %10s %10s\n", "call", "median ms", "max ms", "target ms");
        std::printf("%-24s %10.1f %10s %10s\n", "list_jobs, first call", cold.secs * 1000, "", "");
        for (const Case& c : cases) {
            std::vector<double> ms;
            bool ok = true;
            for (int r = 0; r < opt.runs; ++r) {
                const Answered a = app.call(c.command, c.args);
                ok = ok && answered_well(a.outcome);
                if (!answered_well(a.outcome))
                    std::printf("  %s answered: %.200s\n", c.command.c_str(), a.outcome.text.c_str());
                ms.push_back(a.secs * 1000);
            }
            const double med = median(ms);
            const double max = *std::max_element(ms.begin(), ms.end());
            const bool met = ok && med <= c.target_ms;
            all_ok = all_ok && ok;
            std::printf("%-24s %10.1f %10.1f %10.0f %s\n", c.label.c_str(), med, max, c.target_ms,
                        ok ? (met ? "" : "MISSED") : "FAILED");
        }

        // A trivial call issued right behind list_jobs.
        std::vector<double> waits;
        for (int r = 0; r < opt.runs; ++r) {
            auto list = app.post("list_jobs", korvel::json::Json::object());
            auto version = app.post("get_app_version", korvel::json::Json::object());
            waits.push_back(version.get().secs * 1000);
            (void)list.get();
        }
        const double worst = *std::max_element(waits.begin(), waits.end());
        std::printf("%-24s %10.1f %10.1f %10.0f %s\n", "trivial call behind list", median(waits), worst, 100.0,
                    worst <= 100 ? "" : "MISSED");
    }
    const double rss = peak_rss_mib();
    std::printf("%-24s %10.1f %10s %10.0f %s\n", "peak resident MiB", rss, "", 400.0, rss <= 400 ? "" : "MISSED");
    std::printf("load after: %s\n", load_average().c_str());
    fs::remove_all(work);
    return all_ok ? 0 : 1;
}

// ---------------------------------------------------------------- the soak

void make_card(const fs::path& root, int files) {
    fs::create_directories(root / "DCIM");
    std::string bytes(16 * 1024, '\0');
    for (int i = 0; i < files; ++i) {
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i * 7) & 0xff);
        std::ofstream(root / "DCIM" / fmt::format("C{:04d}.DAT", i), std::ios::binary) << bytes;
    }
}

int run_soak(const Options& opt) {
    const fs::path work = opt.parent / fmt::format("history_soak-{}", ::getpid());
    fs::create_directories(work);
    const fs::path card = work / "card";
    make_card(card, opt.files);
    std::printf("soak: %d offloads of %d files, two destinations, list_jobs every 3 s; load %s\n", opt.soak, opt.files,
                load_average().c_str());

    std::vector<double> cycles;
    bool all_ok = true;
    {
        App app(work / "data");
        std::atomic<bool> stop{false};
        std::thread poller([&] {
            while (!stop.load()) {
                (void)app.call("list_jobs", korvel::json::Json::object());
                for (int i = 0; i < 30 && !stop.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        for (int c = 0; c < opt.soak; ++c) {
            const fs::path d1 = work / "d1" / fmt::format("{}", c);
            const fs::path d2 = work / "d2" / fmt::format("{}", c);
            fs::create_directories(d1);
            fs::create_directories(d2);
            korvel::json::Json request = {{"name", fmt::format("soak {}", c)},
                                          {"sourcePath", card.string()},
                                          {"destPaths", korvel::json::Json::array({d1.string(), d2.string()})}};
            const auto start = Clock::now();
            app.shell().begin();
            const Answered a = app.call("start_offload", {{"request", request}});
            if (!answered_well(a.outcome)) die("start_offload failed: " + a.outcome.text);
            const std::string end = app.shell().wait_end();
            app.state().offload_tasks->wait_idle();
            cycles.push_back(seconds_since(start));
            if (end != "complete") {
                all_ok = false;
                std::printf("cycle %d ended with %s\n", c, end.c_str());
            }
            fs::remove_all(d1);
            fs::remove_all(d2);
            if ((c + 1) % 10 == 0) std::printf("  cycle %d: %.2f s\n", c + 1, cycles.back());
        }
        stop.store(true);
        poller.join();
    }
    const std::size_t n = std::min<std::size_t>(10, cycles.size());
    const std::vector<double> head(cycles.begin(), cycles.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<double> tail(cycles.end() - static_cast<std::ptrdiff_t>(n), cycles.end());
    double first = 0, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        first += head[i];
        last += tail[i];
    }
    first /= static_cast<double>(std::max<std::size_t>(n, 1));
    last /= static_cast<double>(std::max<std::size_t>(n, 1));
    // The median as well: on a shared machine one cycle slowed by another
    // load moves a mean of ten.
    const double first_median = median(head);
    const double last_median = median(tail);
    const double change = first > 0 ? (last - first) / first * 100.0 : 0;
    const double median_change = first_median > 0 ? (last_median - first_median) / first_median * 100.0 : 0;
    std::printf("first %zu cycles: mean %.2f s, median %.2f s; last %zu: mean %.2f s, median %.2f s\n", n, first,
                first_median, n, last, last_median);
    std::printf("change: mean %+.1f %%, median %+.1f %% (target within 25 %%)%s\n", change, median_change,
                std::abs(median_change) <= 25 ? "" : " MISSED");
    std::printf("every cycle (s):");
    for (double c : cycles) std::printf(" %.2f", c);
    std::printf("\n");
    std::printf("peak resident MiB: %.1f; load after: %s\n", peak_rss_mib(), load_average().c_str());
    fs::remove_all(work);
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--jobs") opt.jobs = std::max(1, std::stoi(value()));
        else if (a == "--runs") opt.runs = std::max(1, std::stoi(value()));
        else if (a == "--soak") opt.soak = std::max(1, std::stoi(value()));
        else if (a == "--files") opt.files = std::max(1, std::stoi(value()));
        else if (a == "--dir") opt.parent = value();
        else if (a == "--quick") opt.quick = true;
        else die("unknown option " + a);
    }
    if (opt.quick) {
        opt.jobs = 3;
        opt.runs = 1;
        Options soak = opt;
        soak.soak = 2;
        soak.files = 5;
        const int a = run_history(opt);
        const int b = run_soak(soak);
        return a != 0 || b != 0 ? 1 : 0;
    }
    if (opt.soak > 0) return run_soak(opt);
    return run_history(opt);
}
