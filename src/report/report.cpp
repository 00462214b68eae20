/*
 * Reads jobs, copy tasks, logged errors and seals through a database connection, gathers them into
 * day and job reports, and turns those into JSON objects. Both report builders get their counts
 * from the same per-job statistics query, so a job shows the same totals in its day as in its own
 * report. A day report sums those statistics over its jobs; a job report adds the tasks and, from
 * them, the destination folders and their seals. Within a job report the order matters, because
 * the seals are matched against the summary and tasks already filled in. Any failed read ends the
 * whole build with an error, so a partial report is never returned.
 */
#include "report/report.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "files/source_paths.hpp"
#include "store/job_store.hpp"
#include "store/queries.hpp"
#include "store/seal_records.hpp"
#include "util/text.hpp"

namespace korvel::report {

using job_store::TaskStatus;

namespace {

// Steps through every row of a prepared, bound statement, reading each with
// `read_row`; a failed step or read ends the whole read with `message`,
// the cause kept beneath it.
template <class T, class ReadRow>
Result<std::vector<T>> read_rows(db::Statement& stmt, const char* message, ReadRow read_row) {
    // Each step has three outcomes: an error, no further row, or a row to read. The rows gathered
    // so far are dropped on an error, and a statement that yields nothing gives an empty vector,
    // not a failure.
    std::vector<T> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return fail(more.error().context(message));
        if (!*more) return rows;
        Result<T> row = read_row(stmt);
        if (!row) return fail(row.error().context(message));
        rows.push_back(std::move(*row));
    }
}

}  // namespace

bool is_completed_status(std::string_view status) {
    return job_store::parse_job_status(status) == job_store::JobStatus::Completed;
}

// The search is case-sensitive and matches anywhere in the word. A status can satisfy this test
// without parsing as a known job status, so callers that sort jobs into groups should test for
// completion first, as get_day_report does.
bool is_failed_status(std::string_view status) {
    // "completed_with_errors", and any word that tells of an error.
    return job_store::parse_job_status(status) == job_store::JobStatus::Failed ||
           status.find("error") != std::string_view::npos;
}

// ---- JSON forms

json::OJson JobSummary::to_json() const {
    // The nested statistics are flattened here: readers of the JSON find the counts beside the
    // job's own fields, not in an object of their own.
    json::OJson o = json::OJson::object();
    o["jobId"] = job_id;
    o["jobName"] = job_name;
    o["status"] = status;
    o["sourcePath"] = source_path;
    o["totalFiles"] = stats.total_files;
    o["completedFiles"] = stats.completed_files;
    o["failedFiles"] = stats.failed_files;
    o["totalBytes"] = stats.total_bytes;
    o["completedBytes"] = stats.completed_bytes;
    o["createdAt"] = created_at;
    o["sourceFiles"] = stats.source_files;
    o["sourceBytes"] = stats.source_bytes;
    return o;
}

json::OJson DayReport::to_json() const {
    json::OJson list = json::OJson::array();
    for (const auto& job : jobs) list.push_back(job.to_json());
    json::OJson o = json::OJson::object();
    o["date"] = date;
    o["jobs"] = std::move(list);
    o["totalFiles"] = total_files;
    o["totalBytes"] = total_bytes;
    o["totalJobs"] = total_jobs;
    o["completedJobs"] = completed_jobs;
    o["failedJobs"] = failed_jobs;
    o["completedCopies"] = completed_copies;
    o["sourceFiles"] = source_files;
    o["sourceBytes"] = source_bytes;
    return o;
}

json::OJson TaskDetail::to_json() const {
    // A missing hash is written as an explicit null, so the five hash keys are present for every
    // task. The retry note differs: its key is left out when there is no note.
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(); };
    json::OJson o = json::OJson::object();
    o["sourcePath"] = source_path;
    o["destPath"] = dest_path;
    o["fileSize"] = file_size;
    o["status"] = status;
    o["hashXxh64"] = text_or_null(hash_xxh64);
    o["hashSha256"] = text_or_null(hash_sha256);
    o["hashMd5"] = text_or_null(hash_md5);
    o["hashXxh128"] = text_or_null(hash_xxh128);
    o["hashXxh3"] = text_or_null(hash_xxh3);
    if (retry_note) o["retryNote"] = *retry_note;
    return o;
}

json::OJson DestinationSeal::to_json() const {
    json::OJson o = json::OJson::object();
    o["destRoot"] = dest_root;
    // A destination for which the job has no seal still appears in the list, with a null manifest.
    o["manifest"] = manifest ? json::OJson(*manifest) : json::OJson();
    o["sealedAt"] = sealed_at;
    return o;
}

json::OJson JobReport::to_json() const {
    json::OJson task_list = json::OJson::array();
    for (const auto& t : tasks) task_list.push_back(t.to_json());
    json::OJson seal_list = json::OJson::array();
    for (const auto& s : seals) seal_list.push_back(s.to_json());
    json::OJson o = json::OJson::object();
    o["summary"] = summary.to_json();
    o["tasks"] = std::move(task_list);
    o["destPaths"] = dest_paths;
    // Only this key depends on its content. Tasks, destination paths and seals are written even
    // when empty, so a reader must treat a missing "warnings" as no warnings.
    if (!warnings.empty()) o["warnings"] = warnings;
    o["seals"] = std::move(seal_list);
    return o;
}

// ---- queries

Result<JobStats> query_job_stats(db::Connection& conn, std::string_view job_id) {
    // One grouped read of the job's copies by status.
    db::Statement stmt = KTRY(conn.prepare(queries::kJobStatusTotals));
    KTRY(stmt.bind_all(job_id));
    JobStats s;
    // The sums are kept signed while they are built, so that a negative value can still be
    // recognised below; in an unsigned type it would pass as a huge size.
    std::int64_t total_bytes = 0;
    std::int64_t completed_bytes = 0;
    while (KTRY(stmt.step())) {
        const std::int64_t bytes = KTRY(stmt.get<std::int64_t>(0));
        const std::uint64_t count = KTRY(stmt.get<std::uint64_t>(1));
        // A word this build does not know counts in the totals alone.
        const std::optional<TaskStatus> status = job_store::parse_task_status(KTRY(stmt.get<std::string>(2)));
        // Totals are raised before the status is looked at. With 5 completed, 2 skipped, 1 failed
        // and 3 copies in another status, total_files is 11, completed_files 7 and failed_files 1,
        // so the last two need not add up to the first.
        s.total_files += count;
        total_bytes += bytes;
        // A skipped copy counts as done, in files and in bytes alike.
        if (status == TaskStatus::Completed || status == TaskStatus::Skipped) {
            s.completed_files += count;
            completed_bytes += bytes;
        } else if (status == TaskStatus::Failed) {
            s.failed_files += count;
        }
    }
    // Sizes are never negative: a negative sum comes from a damaged row.
    if (total_bytes < 0 || completed_bytes < 0)
        return fail(ErrorKind::Damaged, "integer {} is out of range for u64", std::min(total_bytes, completed_bytes));
    // Both sums are known to be non-negative here, so the conversion keeps their values.
    s.total_bytes = static_cast<std::uint64_t>(total_bytes);
    s.completed_bytes = static_cast<std::uint64_t>(completed_bytes);

    // Source totals come from a query of their own, because the copies counted above include one
    // per destination: 10 source files sent to 2 destinations are 20 copies.
    db::Statement sources = KTRY(conn.prepare(queries::kJobSourceTotals));
    KTRY(sources.bind_all(job_id));
    if (KTRY(sources.step())) {
        s.source_files = KTRY(sources.get<std::uint64_t>(0));
        s.source_bytes = KTRY(sources.get<std::uint64_t>(1));
    }
    return s;
}

Result<DayReport> get_day_report(db::Connection& conn, std::string_view date) {
    // Jobs created in the same second keep the order they were written in.
    db::Statement stmt = KTRY(conn.prepare(queries::kDayReportJobs));
    KTRY(stmt.bind_all(date));
    // All job rows are read before the statistics are queried, one job at a time, in the loop
    // below. A date without jobs gives a report with an empty list.
    std::vector<JobSummary> rows = KTRY(read_rows<JobSummary>(stmt, "Failed to read job records for day report",
                                                              [](const db::Statement& s) -> Result<JobSummary> {
                                                                  JobSummary j;
                                                                  j.job_id = KTRY(s.get<std::string>(0));
                                                                  j.job_name = KTRY(s.get<std::string>(1));
                                                                  j.status = KTRY(s.get<std::string>(2));
                                                                  j.source_path = KTRY(s.get<std::string>(3));
                                                                  j.created_at = KTRY(s.get<std::string>(4));
                                                                  return j;
                                                              }));

    DayReport day;
    day.date = std::string(date);
    for (JobSummary& job : rows) {
        job.stats = KTRY(query_job_stats(conn, job.job_id));
        day.total_files += job.stats.total_files;
        day.total_bytes += job.stats.total_bytes;
        day.completed_copies += job.stats.completed_files;
        day.source_files += job.stats.source_files;
        day.source_bytes += job.stats.source_bytes;
        // Completion is tested first and each job enters at most one group. A job that is neither
        // completed nor failed counts only in total_jobs, so the two counters can sum to less than
        // it.
        if (is_completed_status(job.status)) ++day.completed_jobs;
        else if (is_failed_status(job.status)) ++day.failed_jobs;
        // The move comes last because it empties the job, whose id, status and statistics are used
        // above.
        day.jobs.push_back(std::move(job));
    }
    day.total_jobs = day.jobs.size();
    return day;
}

std::string copy_destination_folder(std::string_view job_source, const TaskDetail& task) {
    return source_paths::copy_root(job_source, task.source_path, task.dest_path);
}

namespace {

// Each destination folder of the job's copies, first seen first, with the
// newest generation the job recorded for it.
Result<std::vector<DestinationSeal>> destination_seals(db::Connection& conn, const JobReport& report) {
    // Needs the report's source path, job id and tasks to be set already. Folders are compared by
    // their seal key, not their text, so two spellings with the same key become one entry that
    // shows the first spelling.
    std::vector<DestinationSeal> out;
    std::unordered_set<std::string> seen;
    for (const TaskDetail& t : report.tasks) {
        std::string root = copy_destination_folder(report.summary.source_path, t);
        if (seen.insert(job_store::seal_root_key(root)).second) out.push_back(DestinationSeal{std::move(root), {}, {}});
    }
    // A later seal overwrites an earlier one for the same folder, so showing the newest relies on
    // get_job_seals listing older seals first. A seal whose folder matches none of the job's
    // copies is left out.
    for (const job_store::JobSeal& seal : KTRY(job_store::get_job_seals(conn, report.summary.job_id)))
        for (DestinationSeal& d : out)
            if (job_store::seal_root_key(d.dest_root) == job_store::seal_root_key(seal.dest_root)) {
                d.manifest = seal.manifest_name;
                d.sealed_at = seal.created_at;
            }
    return out;
}

}  // namespace

// Works on the text alone, without touching the disk. "/a/b/c.mov" gives "/a/b", "/a/b/" gives
// "/a", and "/c.mov" gives "/". The loop stops at one character so that "/" itself survives to the
// check for a path without a parent.
std::string parent_folder_text(std::string_view dest_path) {
    std::string_view p = dest_path;
    // Trailing separators name no further component ("a/b/" is "a/b").
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::filesystem::path path{std::string(p)};
    if (!path.has_relative_path()) return "";  // "", "/": no parent
    return text::path_text(path.parent_path());
}

Result<JobReport> get_job_report(db::Connection& conn, std::string_view job_id) {
    JobReport report;
    {
        // The lookup runs in a lambda so that KTRY leaves only the lambda. Every failure in it,
        // from preparing the statement to reading a column, then passes through the one place
        // below that adds the job id to the message.
        auto job = [&]() -> Status {
            db::Statement stmt = KTRY(conn.prepare(queries::kReportJob));
            KTRY(stmt.bind_all(job_id));
            // No row is turned into an error here, since an unknown job must not produce an empty
            // report.
            if (!KTRY(stmt.step())) return fail(db::no_rows_error());
            report.summary.job_name = KTRY(stmt.get<std::string>(0));
            report.summary.status = KTRY(stmt.get<std::string>(1));
            report.summary.source_path = KTRY(stmt.get<std::string>(2));
            report.summary.created_at = KTRY(stmt.get<std::string>(3));
            return ok();
        }();
        if (!job) return fail(job.error().context(fmt::format("Job not found: {}", job_id)));
    }
    report.summary.job_id = std::string(job_id);
    report.summary.stats = KTRY(query_job_stats(conn, job_id));

    // Tasks of one source file (one per destination) keep the order they
    // were written in, so equal source paths never swap between two calls.
    db::Statement stmt = KTRY(conn.prepare(queries::kReportTasks));
    KTRY(stmt.bind_all(job_id));
    report.tasks = KTRY(read_rows<TaskDetail>(stmt, "Failed to read task details for job report",
                                              [](const db::Statement& s) -> Result<TaskDetail> {
                                                  TaskDetail t;
                                                  t.source_path = KTRY(s.get<std::string>(0));
                                                  t.dest_path = KTRY(s.get<std::string>(1));
                                                  t.file_size = KTRY(s.get<std::uint64_t>(2));
                                                  t.status = KTRY(s.get<std::string>(3));
                                                  // The hashes and the retry note are read as
                                                  // optional, so a NULL column becomes an empty value
                                                  // instead of failing the read.
                                                  t.hash_xxh64 = KTRY(s.get<std::optional<std::string>>(4));
                                                  t.hash_sha256 = KTRY(s.get<std::optional<std::string>>(5));
                                                  t.hash_md5 = KTRY(s.get<std::optional<std::string>>(6));
                                                  t.hash_xxh128 = KTRY(s.get<std::optional<std::string>>(7));
                                                  t.hash_xxh3 = KTRY(s.get<std::optional<std::string>>(8));
                                                  t.retry_note = KTRY(s.get<std::optional<std::string>>(9));
                                                  return t;
                                              }));

    // Each folder once, in the order the tasks first name it, so the same
    // rows always give the same report.
    std::unordered_set<std::string> seen;
    for (const TaskDetail& t : report.tasks) {
        std::string folder = parent_folder_text(t.dest_path);
        // The set takes a copy, so the folder can still be moved into the list. Copies in "/A/x",
        // "/B/x" and "/A/x" again give "/A/x", "/B/x".
        if (seen.insert(folder).second) report.dest_paths.push_back(std::move(folder));
    }

    db::Statement logged = KTRY(conn.prepare(queries::kReportJobLog));
    KTRY(logged.bind_all(job_id));
    report.warnings = KTRY(read_rows<std::string>(logged, "Failed to read the error log for job report",
                                                  [](const db::Statement& s) { return s.get<std::string>(0); }));
    // Must follow the reading of the tasks and the summary, from which the destination folders are
    // worked out.
    report.seals = KTRY(destination_seals(conn, report));
    return report;
}

Result<std::vector<std::string>> get_report_dates(db::Connection& conn) {
    db::Statement stmt = KTRY(conn.prepare(queries::kReportDates));
    return read_rows<std::string>(stmt, "Failed to read report dates",
                                  [](const db::Statement& s) { return s.get<std::string>(0); });
}

}  // namespace korvel::report
