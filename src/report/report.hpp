// Job and day reports: the records built from the rows that offloads leave in
// the job database (jobs and copy_tasks), and the days that have reports.
//
// Every call takes the open connection from its caller, who holds the
// database lock for the whole call; each prepares its statements afresh,
// reads in autocommit mode and writes nothing. A failure answers no partial
// record. A copy is one copy task (one source file on one destination); a
// file is one source file of the job, however many copies it has.
//
// Report days are the calendar dates of the jobs' stored UTC creation times
// (SQLite's date()), whatever the local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::report {

// The counters of one job, from its copy tasks. The first five count
// copies (named "files" in the records' keys, as they always were); the
// last two the job's source files.
struct JobStats {
    std::uint64_t total_files = 0;      // copies planned
    std::uint64_t completed_files = 0;  // copies "completed" or "skipped"
    std::uint64_t failed_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t completed_bytes = 0;  // bytes of the "completed" and "skipped" tasks
    std::uint64_t source_files = 0;     // the job's files, each once
    std::uint64_t source_bytes = 0;     // their sizes, each file once

    bool operator==(const JobStats&) const = default;
};

// One job.
struct JobSummary {
    std::string job_id;
    std::string job_name;
    std::string status;  // as stored
    std::string source_path;
    JobStats stats;
    std::string created_at;  // as stored: UTC "%Y-%m-%d %H:%M:%S"

    // {jobId, jobName, status, sourcePath, totalFiles, completedFiles,
    // failedFiles, totalBytes, completedBytes, createdAt, sourceFiles,
    // sourceBytes}
    json::OJson to_json() const;
};

// One shooting day.
struct DayReport {
    std::string date;               // exactly as asked for
    std::vector<JobSummary> jobs;   // oldest first
    std::uint64_t total_files = 0;  // copies planned
    std::uint64_t total_bytes = 0;  // their bytes
    std::uint64_t total_jobs = 0;
    std::uint64_t completed_jobs = 0;  // status exactly "completed"
    std::uint64_t failed_jobs = 0;     // status "failed" or containing "error"
    std::uint64_t completed_copies = 0;
    std::uint64_t source_files = 0;
    std::uint64_t source_bytes = 0;

    // {date, jobs, totalFiles, totalBytes, totalJobs, completedJobs,
    // failedJobs, completedCopies, sourceFiles, sourceBytes}
    json::OJson to_json() const;
};

// One copy task.
struct TaskDetail {
    std::string source_path;
    std::string dest_path;
    std::uint64_t file_size = 0;
    std::string status;
    std::optional<std::string> hash_xxh64;
    std::optional<std::string> hash_sha256;
    std::optional<std::string> hash_md5;
    std::optional<std::string> hash_xxh128;
    std::optional<std::string> hash_xxh3;
    std::optional<std::string> retry_note;

    // {sourcePath, destPath, fileSize, status, hashXxh64, hashSha256, hashMd5,
    // hashXxh128, hashXxh3[, retryNote]}: the digests are null when absent,
    // retryNote is left out.
    json::OJson to_json() const;
};

// One destination folder of a job and the newest ASC MHL generation the
// job recorded for it, as the job recorded it when it was made.
struct DestinationSeal {
    std::string dest_root;
    std::optional<std::string> manifest;  // none: the job sealed nothing there
    std::string sealed_at;                // UTC, as stored; empty with no manifest

    // {destRoot, manifest (null when none), sealedAt}
    json::OJson to_json() const;
};

// One job with its tasks.
struct JobReport {
    JobSummary summary;
    std::vector<TaskDetail> tasks;        // by source path, ascending bytes
    std::vector<std::string> dest_paths;  // the folders holding the destination files, first seen first
    // What the job's error log holds for it (a drive that left, a failed
    // cloud upload, a mail not sent), oldest first.
    std::vector<std::string> warnings;
    // Each destination folder the job copied into (the folder a copy's
    // source file lies as deep below as below the card), first seen first,
    // with what the job sealed there.
    std::vector<DestinationSeal> seals;

    // {summary, tasks, destPaths[, warnings], seals}: warnings only when
    // there are any.
    json::OJson to_json() const;
};

// Whether a job status counts as completed, or as failed, in a day's totals.
bool is_completed_status(std::string_view status);
bool is_failed_status(std::string_view status);

// The counters of a job (zero for an id without tasks). The first query
// that fails ends the call with the database's message.
Result<JobStats> query_job_stats(db::Connection& conn, std::string_view job_id);

// The jobs created on the UTC day `date` ("YYYY-MM-DD"); any other text
// matches no job and gives the empty report. Fails with the database's
// message when the query cannot be made, "Failed to read job records for day
// report" when its rows cannot be read.
Result<DayReport> get_day_report(db::Connection& conn, std::string_view date);

// Fails with "Job not found: {id}" when the job row cannot be read, with the
// database's message when a count or the task query cannot be made, and
// "Failed to read task details for job report" when a task row cannot be
// read (a NULL path or status, a negative or non-integer size).
Result<JobReport> get_job_report(db::Connection& conn, std::string_view job_id);

// The UTC creation days of all jobs, newest first, each once. Fails with the
// database's message when the query cannot be prepared, "Failed to read
// report dates" when its rows cannot be read.
Result<std::vector<std::string>> get_report_dates(db::Connection& conn);

// The destination folder a copy was written into: its destination path
// less as many components as its source file lies below the job's source
// (source_paths::copy_root).
std::string copy_destination_folder(std::string_view job_source, const TaskDetail& task);

// The folder that directly holds a destination file, as text (invalid UTF-8
// replaced); the empty text for a path without one.
std::string parent_folder_text(std::string_view dest_path);

}  // namespace korvel::report
