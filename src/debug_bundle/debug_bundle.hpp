// The diagnostic bundle: machine and build facts, disks, database figures,
// the error log, a settings extract and the end of the newest log file, in
// one pretty-printed JSON file "korvel-debug-v{version}-{local stamp}.json"
// in the "reports" folder of the application data directory.
//
// Almost every part falls back to a fixed value instead of failing; only
// creating the folder and writing the file can fail the export. The
// settings extract carries no secret, no e-mail address or server and no
// cloud setting. The caller holds the database and the settings locks for
// the whole call; child processes (hostname, df, the compiler's --version)
// run with short time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::debug_bundle {

struct Options {
    // The folder the log facility writes into; none counts as missing.
    std::optional<std::filesystem::path> log_dir;
    // The longest any one child process may run.
    std::chrono::milliseconds process_timeout{3000};
};

struct DiskInfo {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::string filesystem;

    bool operator==(const DiskInfo&) const = default;
};

struct TaskSummary {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
    std::int64_t copying = 0;  // "copying" and "verifying"
    std::int64_t skipped = 0;

    bool operator==(const TaskSummary&) const = default;
};

// Writes the bundle and answers its full path. Errors: the file-system error
// of creating "reports", "Failed to write debug bundle file".
Result<std::filesystem::path> create_debug_bundle(db::Connection& conn, const std::filesystem::path& app_data_dir,
                                                  const settings::AppSettings& settings, const Options& options = {});

// The row count of one of the tables the bundle counts ("jobs",
// "copy_tasks", "volumes", "hash_records", "error_log"); 0 for any other
// name and on any failure.
std::int64_t collect_db_stats(db::Connection& conn, std::string_view table);

// The copy tasks of one job by status; all zero when the query fails.
TaskSummary collect_task_summary(db::Connection& conn, std::string_view job_id);

// A df -H size ("1.5T", "512K", "0B", "123") in bytes; 0 when unreadable.
std::uint64_t parse_df_size(std::string_view text);

// The local volumes of df -Hl output: "/" and the removable-media mount
// roots (/media/..., /run/media/..., /mnt/...), in listing order.
std::vector<DiskInfo> parse_df_listing(std::string_view output);

// A host name of at most 8 bytes whole; a longer one cut to at most 8 bytes
// (never inside a character) followed by "…".
std::string hostname_prefix(std::string_view hostname);

// The last 200 lines of the newest "*.log" in `log_dir`, or one fallback
// line: "(no log directory found)", "(could not read log file)".
std::vector<std::string> log_tail(const std::optional<std::filesystem::path>& log_dir);

// {offload, ioScheduling, emailEnabled, smtpPort, report}.
json::OJson redacted_settings(const settings::AppSettings& settings);

}  // namespace korvel::debug_bundle
