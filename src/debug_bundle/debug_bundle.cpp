/*
 * Gathers a snapshot of the program and its machine into one JSON document and writes it to the
 * "reports" folder under the application's data folder. create_debug_bundle drives it: it queries
 * the database over the caller's connection, reads the log and files of /proc and /etc, runs a few
 * child programs, and writes once at the end. The collectors do not report errors. A source that
 * fails gives an empty array, a zero or a fallback word, and the bundle goes on without it. An
 * error comes back when the folder cannot be made or the file cannot be written.
 */
#include "debug_bundle/debug_bundle.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "files/export_target.hpp"
#include "store/error_log.hpp"
#include "store/job_store.hpp"
#include "store/queries.hpp"
#include "util/log.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "version/version.hpp"

namespace korvel::debug_bundle {

namespace fs = std::filesystem;
using job_store::TaskStatus;
using json::OJson;

namespace {

using text::parse_u64;
using text::trim;

constexpr const char* kLogTarget = "korvel::debug_bundle";
constexpr std::size_t kTailLines = 200;
// Counted in bytes, not characters: a name that is cut inside a multi-byte character comes out
// shorter.
constexpr std::size_t kHostnameBytes = 8;

// The trimmed standard output of a child that exited with status 0 within
// the time-out; none otherwise.
std::optional<std::string> answer_of(const std::vector<std::string>& argv, const Options& options) {
    // The call blocks until the child ends or the time-out passes, so children asked one after the
    // other can add up their waits.
    auto out = subprocess::run_process(argv, {options.process_timeout});
    if (!out || !out->success()) return std::nullopt;
    return std::string(trim(text::lossy_utf8(out->stdout_bytes)));
}

// Reads through the stream buffer to the end instead of asking for the size first, because files
// of /proc report a size of 0. An empty file gives an empty string, not none: inserting nothing
// marks `buffer` as failed, and the test below looks at `in`.
std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

// "KEY=value" of /etc/os-release, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The '=' must follow the key directly, so the key "VERSION" would not match a line that
        // starts with "VERSION_ID=".
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view v = trim(std::string_view(line).substr(key.size() + 1));
        // Quotes go only as a matching pair, and the size test keeps a lone quote from counting as
        // both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

// The distribution's name and the kernel release, or "".
std::string os_version(const utsname& uts, bool have_uts) {
    std::string name;
    if (auto text = read_text_file("/etc/os-release")) {
        // VERSION_ID stands in when PRETTY_NAME is absent or empty.
        name = os_release_value(*text, "PRETTY_NAME").value_or("");
        if (name.empty()) name = os_release_value(*text, "VERSION_ID").value_or("");
    }
    if (!have_uts) return name;
    // With the name "Example 1" and the release "6.1.0" this gives "Example 1, kernel 6.1.0";
    // without a name, "kernel 6.1.0".
    return name.empty() ? fmt::format("kernel {}", uts.release) : fmt::format("{}, kernel {}", name, uts.release);
}

// The value after "key<blanks>:" on the first line that starts with key.
std::optional<std::string> field_of(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key)) continue;
        const auto colon = line.find(':');
        // Only blanks may stand between key and colon, so "model" does not match "model name : X".
        // The subtraction cannot wrap as long as the key itself holds no colon: the line starts
        // with the key, so the colon comes after it.
        if (colon == std::string::npos || trim(std::string_view(line).substr(key.size(), colon - key.size())) != "")
            continue;
        return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

// /proc/cpuinfo repeats its block for each processor; field_of stops at the first, so the model is
// that of the first processor listed.
std::string hardware_model() {
    auto cpuinfo = read_text_file("/proc/cpuinfo");
    return cpuinfo ? field_of(*cpuinfo, "model name").value_or("") : "";
}

std::uint64_t total_memory_bytes() {
    auto meminfo = read_text_file("/proc/meminfo");
    if (!meminfo) return 0;
    auto total = field_of(*meminfo, "MemTotal");
    if (!total) return 0;
    std::string_view v = *total;
    // The kernel writes the amount as "16384 kB" and means units of 1024 bytes: the suffix goes,
    // 16384 is parsed, and the result is 16777216.
    if (v.ends_with("kB")) v = trim(v.substr(0, v.size() - 2));
    const auto kib = parse_u64(v);
    // The bound is tested before multiplying, since the product would otherwise wrap; an
    // unreadable or too large number gives 0, the same as an unknown amount.
    return kib && *kib <= std::numeric_limits<std::uint64_t>::max() / 1024 ? *kib * 1024 : 0;
}

// Counts the processors this process may run on, which an affinity mask can make fewer than the
// machine has. When the call fails, as it does where the kernel's mask is larger than cpu_set_t,
// the answer is 1.
std::int64_t cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return 1;
}

OJson system_info(const Options& options) {
    utsname uts{};
    const bool have_uts = uname(&uts) == 0;
    const std::string arch = have_uts ? uts.machine : "x86_64";
    const std::string osv = os_version(uts, have_uts);
    const std::string model = hardware_model();
    const std::uint64_t memory = total_memory_bytes();
    // A failed child becomes "", which hostname_prefix turns into "unknown"; the full host name
    // does not enter the bundle unless it fits the prefix length.
    const std::string host = hostname_prefix(answer_of({"hostname"}, options).value_or(""));
    const char* lang = std::getenv("LANG");
    // The environment may hold arbitrary bytes, so LANG is checked before it becomes a JSON
    // string.
    const std::string locale = lang && text::is_valid_utf8(lang) ? lang : "unknown";

    OJson o = OJson::object();
    o["appVersion"] = version::VersionInfo::current().to_json();
    o["os"] = "linux " + arch;
    o["arch"] = arch;
    o["cpuCount"] = cpu_count();
    o["osVersion"] = osv;
    o["hardwareModel"] = model;
    o["totalMemoryBytes"] = memory;
    o["hostnamePrefix"] = host;
    o["locale"] = locale;
    o["frameworkVersion"] = "2.x";
    o["compilerVersion"] = answer_of({"c++", "--version"}, options).value_or("unknown");
    return o;
}

OJson disk_info(const Options& options) {
    OJson disks = OJson::array();
    // -H prints sizes in powers of 1000, which is what parse_df_size multiplies by; changing it to
    // -h would make the totals wrong. -l leaves out network file systems.
    auto out = subprocess::run_process({"df", "-Hl"}, {options.process_timeout});
    if (!out || !out->success()) return disks;
    for (const DiskInfo& d : parse_df_listing(text::lossy_utf8(out->stdout_bytes))) {
        OJson o = OJson::object();
        o["mountPoint"] = d.mount_point;
        o["totalBytes"] = d.total_bytes;
        o["availableBytes"] = d.available_bytes;
        o["filesystem"] = d.filesystem;
        disks.push_back(std::move(o));
    }
    return disks;
}

OJson task_summary_json(const TaskSummary& s) {
    OJson o = OJson::object();
    o["total"] = s.total;
    o["completed"] = s.completed;
    o["failed"] = s.failed;
    o["pending"] = s.pending;
    o["copying"] = s.copying;
    o["skipped"] = s.skipped;
    return o;
}

OJson recent_jobs(db::Connection& conn) {
    OJson jobs = OJson::array();
    auto stmt = conn.prepare(queries::kBundleRecentJobs);
    if (!stmt) return jobs;
    std::vector<std::array<std::string, 6>> rows;
    while (true) {
        // An error and the end of the rows both stop the loop, and the rows read so far are kept.
        auto row = stmt->step();
        if (!row || !*row) break;
        std::array<std::string, 6> values;
        bool readable = true;
        for (int i = 0; i < 6 && readable; ++i) {
            auto v = stmt->get<std::string>(i);
            if (v) values[static_cast<std::size_t>(i)] = std::move(*v);
            else readable = false;
        }
        // One unreadable column drops the whole row, so a job is never listed with a blank
        // standing in for a missing value.
        if (readable) rows.push_back(std::move(values));
    }
    // The summaries run a query of their own per job on the same connection, so they start only
    // after the loop above has finished stepping through the job list.
    for (const auto& v : rows) {
        OJson o = OJson::object();
        o["id"] = v[0];
        o["name"] = v[1];
        o["status"] = v[2];
        o["sourcePath"] = v[3];
        o["createdAt"] = v[4];
        o["updatedAt"] = v[5];
        o["taskSummary"] = task_summary_json(collect_task_summary(conn, v[0]));
        jobs.push_back(std::move(o));
    }
    return jobs;
}

OJson failed_tasks(db::Connection& conn) {
    OJson tasks = OJson::array();
    auto stmt = conn.prepare(queries::kBundleFailedTasks);
    if (!stmt) return tasks;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto id = stmt->get<std::string>(0);
        auto job = stmt->get<std::string>(1);
        auto source = stmt->get<std::string>(2);
        auto dest = stmt->get<std::string>(3);
        auto size = stmt->get<std::int64_t>(4);
        auto error = stmt->get<std::string>(5);
        auto retries = stmt->get<std::int32_t>(6);
        auto updated = stmt->get<std::string>(7);
        // Each column is read with its own type, and a row is listed only when all eight could be
        // read.
        if (!id || !job || !source || !dest || !size || !error || !retries || !updated) continue;
        OJson o = OJson::object();
        o["taskId"] = *id;
        o["jobId"] = *job;
        o["sourcePath"] = *source;
        o["destPath"] = *dest;
        o["fileSize"] = *size;
        o["errorMsg"] = *error;
        o["retryCount"] = *retries;
        o["updatedAt"] = *updated;
        tasks.push_back(std::move(o));
    }
    return tasks;
}

// The root and mounts below the usual places for attached drives. The trailing slashes matter:
// "/mnt/card" qualifies, "/mnt" itself does not.
bool qualifying_mount(std::string_view mount) {
    return mount == "/" || mount.starts_with("/media/") || mount.starts_with("/run/media/") ||
           mount.starts_with("/mnt/");
}

}  // namespace

std::int64_t collect_db_stats(db::Connection& conn, std::string_view table) {
    // Only the tables the bundle knows: a name is never written into SQL.
    const std::string_view sql = queries::count_rows_of(table);
    // An unknown table, a failed query and an empty table all give 0, so a caller cannot tell them
    // apart.
    if (sql.empty()) return 0;
    auto count = conn.query_value<std::int64_t>(sql);
    return count ? *count : 0;
}

TaskSummary collect_task_summary(db::Connection& conn, std::string_view job_id) {
    TaskSummary s;
    auto stmt = conn.prepare(queries::kBundleTaskSummary);
    // If the statement cannot be prepared or bound, the summary goes back as it was constructed.
    if (!stmt || !stmt->bind_all(job_id)) return s;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto word = stmt->get<std::string>(0);
        auto count = stmt->get<std::int64_t>(1);
        if (!word || !count) continue;
        // Added before the status word is looked up, so the total can exceed the sum of the other
        // counts.
        s.total += *count;
        // A word this build does not know counts in the total alone.
        const std::optional<TaskStatus> status = job_store::parse_task_status(*word);
        if (!status) continue;
        switch (*status) {
            case TaskStatus::Completed: s.completed = *count; break;
            case TaskStatus::Failed: s.failed = *count; break;
            case TaskStatus::Pending: s.pending = *count; break;
            case TaskStatus::Skipped: s.skipped = *count; break;
            // Two states share one number, hence the addition: 2 copying and 3 verifying give 5.
            // The plain assignments above rely on the query giving one row per status.
            case TaskStatus::Copying:
            case TaskStatus::Verifying: s.copying += *count; break;
        }
    }
    return s;
}

// Reads a size as df prints it, with decimal units: "1.5T" gives 1500000000000. Without a unit
// letter the text must be a whole number, so the "-" of a missing value gives 0.
std::uint64_t parse_df_size(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.empty()) return 0;
    double unit = 0;
    switch (text.back()) {
        case 'K':
        case 'k': unit = 1e3; break;
        case 'M':
        case 'm': unit = 1e6; break;
        case 'G':
        case 'g': unit = 1e9; break;
        case 'T':
        case 't': unit = 1e12; break;
        default: return parse_u64(text).value_or(0);
    }
    const std::string number(text.substr(0, text.size() - 1));
    double value = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so the end is
    // compared as well: "1,5G" counts as 0, not as 1 GB.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) value = 0;
    const double bytes = value * unit;
    // from_chars also accepts "nan" and "inf"; the first ends here, the second at the upper limit
    // below.
    if (std::isnan(bytes) || bytes <= 0) return 0;
    // The constant is 2^64. Converting a double of that size or more to a 64-bit integer is
    // undefined, so such values are clamped before the cast.
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

std::vector<DiskInfo> parse_df_listing(std::string_view output) {
    std::vector<DiskInfo> disks;
    bool header = true;
    for (std::string_view rest = output; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (std::exchange(header, false)) continue;
        // The columns are device, size, used, available, use% and mount point. "/dev/sda1 500G
        // 200G 300G 40% /" gives the mount "/", 500000000000 bytes in total and 300000000000
        // available.
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (true) {
            pos = line.find_first_not_of(" \t\r\f\v", pos);
            if (pos == std::string_view::npos) break;
            // find_first_of answers npos for the last field; min turns that into the end of the
            // line.
            const auto stop = std::min(line.find_first_of(" \t\r\f\v", pos), line.size());
            fields.push_back(line.substr(pos, stop - pos));
            pos = stop;
        }
        if (fields.size() < 6 || !qualifying_mount(fields.back())) continue;
        disks.push_back(
            {std::string(fields.back()), parse_df_size(fields[1]), parse_df_size(fields[3]), std::string(fields[0])});
    }
    return disks;
}

std::string hostname_prefix(std::string_view raw) {
    const std::string_view name = trim(raw);
    if (name.empty()) return "unknown";
    if (name.size() <= kHostnameBytes) return std::string(name);
    // name[cut] is the first byte left out, and it exists because the name is longer than the
    // limit. While it continues a UTF-8 character the cut moves back: seven ASCII letters followed
    // by a two-byte character are cut at 7, not 8. "workstation" becomes "workstat" and the
    // ellipsis.
    std::size_t cut = kHostnameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut)) + "\u2026";
}

std::vector<std::string> log_tail(const std::optional<fs::path>& log_dir) {
    std::error_code ec;
    // Failures are answered with a single line of text in place of the log, so the bundle shows
    // why the tail is missing.
    if (!log_dir || !fs::exists(*log_dir, ec)) return {"(no log directory found)"};
    struct Entry {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Entry> logs;
    for (fs::directory_iterator it(*log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".log") continue;
        // A separate error code, because `ec` also controls the loop: one file without a readable
        // time must not end the walk.
        std::error_code time_ec;
        auto modified = fs::last_write_time(it->path(), time_ec);
        // Such a file counts as modified in 1970, which puts it behind files with an ordinary
        // date.
        if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        logs.push_back({it->path(), modified});
    }
    std::stable_sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    if (logs.empty()) return {"(could not read log file)"};
    // Only the newest log is tried; when it cannot be read or is not UTF-8, older ones are not
    // used instead.
    const auto text = read_text_file(logs.front().path);
    if (!text || !text::is_valid_utf8(*text)) return {"(could not read log file)"};

    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A carriage return goes only when a line feed follows it. A final line feed adds no empty
        // line: "a\r\nb\n" gives "a" and "b".
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Of 250 lines the first 50 are erased, and the order stays oldest first.
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kTailLines));
    return lines;
}

// The email settings are copied field by field, so a field added there stays out of the bundle
// until it is named here. The other three sections go in whole: whatever their to_json writes is
// exported, which matters when one of them gains a private value.
OJson redacted_settings(const settings::AppSettings& settings) {
    OJson o = OJson::object();
    o["offload"] = settings.offload.to_json();
    o["ioScheduling"] = settings.io_scheduling.to_json();
    o["emailEnabled"] = settings.email.enabled;
    o["smtpPort"] = settings.email.smtp_port;
    o["report"] = settings.report.to_json();
    return o;
}

Result<fs::path> create_debug_bundle(db::Connection& conn, const fs::path& app_data_dir,
                                     const settings::AppSettings& settings, const Options& options) {
    KLOG_INFO(kLogTarget, "Generating debug bundle...");
    error_log::ErrorLogFilter filter;
    // Bounds the bundle's size when the error log is long; errorLogCount below still gives the
    // table's own count.
    filter.limit = 500;
    auto errors = error_log::query_error_log(conn, filter);
    OJson error_entries = OJson::array();
    // A failed query leaves the array empty and does not stop the bundle.
    if (errors)
        for (const auto& e : *errors) error_entries.push_back(e.to_json());
    const OJson error_summary = error_log::error_log_summary(conn).to_json();
    const std::vector<std::string> tail = log_tail(options.log_dir);
    const std::string generated_at = timestamp::rfc3339_utc_now();
    OJson system = system_info(options);
    OJson disks = disk_info(options);

    OJson stats = OJson::object();
    // These names must be ones count_rows_of knows; a misspelt one would quietly show as 0.
    stats["jobsCount"] = collect_db_stats(conn, "jobs");
    stats["copyTasksCount"] = collect_db_stats(conn, "copy_tasks");
    stats["errorLogCount"] = collect_db_stats(conn, "error_log");
    stats["volumesCount"] = collect_db_stats(conn, "volumes");

    OJson bundle = OJson::object();
    bundle["bundleVersion"] = 2;
    bundle["generatedAt"] = generated_at;
    bundle["systemInfo"] = std::move(system);
    bundle["diskInfo"] = std::move(disks);
    bundle["dbStats"] = std::move(stats);
    bundle["recentJobs"] = recent_jobs(conn);
    bundle["failedTasks"] = failed_tasks(conn);
    // Taken before the move on the next line, after which the array's content can no longer be
    // relied on.
    const std::size_t error_count = error_entries.size();
    bundle["errorLog"] = std::move(error_entries);
    bundle["errorSummary"] = error_summary;
    bundle["settings"] = redacted_settings(settings);
    bundle["logTail"] = tail;
    const std::size_t failed_count = bundle["failedTasks"].size();

    const fs::path folder = app_data_dir / "reports";
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(folder, ec);
    if (ec) return fail(kind_of(ec), "Cannot create {}: {}", text::quoted(folder), ec.message());
    const fs::path file = folder / fmt::format("korvel-debug-v{}-{}.json", version::VersionInfo::current().full_string,
                                               timestamp::local_file_stamp(timestamp::Clock::now()));
    const std::string text = json::dump_pretty(bundle);
    // The whole text is built in memory first, so its size is known for the log line. A failed
    // write is returned with the underlying error kept beneath the message.
    if (Status written = export_target::write(file, text); !written)
        return fail(Error("Failed to write debug bundle file", written.error()));
    KLOG_INFO(kLogTarget, "Debug bundle exported to {} ({} bytes, {} error entries, {} failed tasks)",
              text::quoted(file), text.size(), error_count, failed_count);
    return file;
}

}  // namespace korvel::debug_bundle
