// The named SQL of the reads that the reports, the rushes log and the
// diagnostic bundle make of "korvel.db". The modules that build those
// documents hold no SQL text of their own: they prepare these by name, so
// every statement over the job history lives in the store, where its plan
// is checked against the indexes (see repeated_queries()).
//
// Values always travel as bound parameters (?1, ?2, ...).
#pragma once

#include <span>
#include <string_view>

namespace korvel::queries {

// Jobs and their copies -------------------------------------------------------

// Per status of one job (?1): the sum of the copies' sizes, their number
// and the status.
inline constexpr std::string_view kJobStatusTotals =
    "SELECT COALESCE(SUM(file_size), 0), COUNT(*), status FROM copy_tasks WHERE job_id = ?1 GROUP BY status";

// Of one job's (?1) source files: how many, and the sum of their sizes
// (each file once, however many copies it has).
inline constexpr std::string_view kJobSourceTotals =
    "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM (SELECT MAX(file_size) AS file_size FROM copy_tasks "
    "WHERE job_id = ?1 GROUP BY source_path)";

// The generations one job (?1) recorded, in the order it made them.
inline constexpr std::string_view kJobSeals =
    "SELECT dest_root, manifest_name, manifest_digest, sequence_nr, file_count, created_at FROM job_seals "
    "WHERE job_id = ?1 ORDER BY rowid";

// The same for every job in one pass, by job and status.
inline constexpr std::string_view kAllJobStatusTotals =
    "SELECT job_id, COALESCE(SUM(file_size), 0), COUNT(*), status FROM copy_tasks GROUP BY job_id, status";

// The job list's counters, kept per connection in its temporary schema
// (nothing is stored in the database file): the grouped totals of every job
// by status. Temporary triggers carry each insert, update and delete of a
// copy into its job's totals as it is made, so a poll reads a few rows per
// job however many copies the jobs have, never the copies themselves; a
// commit by another connection (PRAGMA data_version) or a change of the
// tables themselves (the schema version: a trigger goes with its table) has
// them all read again. A size that is not an integer is counted in `bad`:
// the job's totals then read as damaged, as a sum over its rows would. Each
// job whose totals a trigger changes is noted in `job_counts_changed`, so a
// copy of the totals kept beside the connection is brought up to date job
// by job (job_store::ProgressBoard).
inline constexpr std::string_view kCountersSetup =
    "CREATE TEMP TABLE IF NOT EXISTS job_counts (job_id TEXT NOT NULL, status TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, n INTEGER NOT NULL, bad INTEGER NOT NULL, PRIMARY KEY (job_id, status));"
    "CREATE TEMP TABLE IF NOT EXISTS counters_state (stamp TEXT NOT NULL);"
    "CREATE TEMP TABLE IF NOT EXISTS job_counts_changed (job_id TEXT PRIMARY KEY);"
    "CREATE TEMP TRIGGER IF NOT EXISTS job_counts_insert AFTER INSERT ON main.copy_tasks BEGIN "
    "INSERT INTO job_counts (job_id, status, bytes, n, bad) VALUES (NEW.job_id, NEW.status, CASE "
    "typeof(NEW.file_size) WHEN 'integer' THEN NEW.file_size ELSE 0 END, 1, (typeof(NEW.file_size) NOT "
    "IN ('integer', 'null'))) ON CONFLICT (job_id, status) DO UPDATE SET bytes = bytes + excluded.bytes, "
    "n = n + 1, bad = bad + excluded.bad; "
    "INSERT OR IGNORE INTO job_counts_changed (job_id) VALUES (NEW.job_id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS job_counts_update AFTER UPDATE OF job_id, status, file_size "
    "ON main.copy_tasks BEGIN "
    "UPDATE job_counts SET bytes = bytes - CASE typeof(OLD.file_size) WHEN 'integer' THEN "
    "OLD.file_size ELSE 0 END, n = n - 1, bad = bad - (typeof(OLD.file_size) NOT IN ('integer', 'null')) "
    "WHERE job_id = OLD.job_id AND status = OLD.status; "
    "INSERT INTO job_counts (job_id, status, bytes, n, bad) VALUES (NEW.job_id, NEW.status, CASE "
    "typeof(NEW.file_size) WHEN 'integer' THEN NEW.file_size ELSE 0 END, 1, (typeof(NEW.file_size) NOT "
    "IN ('integer', 'null'))) ON CONFLICT (job_id, status) DO UPDATE SET bytes = bytes + excluded.bytes, "
    "n = n + 1, bad = bad + excluded.bad; "
    "INSERT OR IGNORE INTO job_counts_changed (job_id) VALUES (OLD.job_id), (NEW.job_id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS job_counts_delete AFTER DELETE ON main.copy_tasks BEGIN "
    "UPDATE job_counts SET bytes = bytes - CASE typeof(OLD.file_size) WHEN 'integer' THEN "
    "OLD.file_size ELSE 0 END, n = n - 1, bad = bad - (typeof(OLD.file_size) NOT IN ('integer', 'null')) "
    "WHERE job_id = OLD.job_id AND status = OLD.status; "
    "INSERT OR IGNORE INTO job_counts_changed (job_id) VALUES (OLD.job_id); END;";
// The data and schema versions the kept counters were read at (no row:
// never read), and those of now.
inline constexpr std::string_view kCountersVersion = "SELECT MAX(stamp) FROM temp.counters_state";
inline constexpr std::string_view kDataVersion =
    "SELECT (SELECT data_version FROM pragma_data_version) || '/' || (SELECT schema_version FROM "
    "pragma_schema_version)";
// Every job read again (then stamped with kCountersStamp).
inline constexpr std::string_view kCountersRebuild =
    "DELETE FROM temp.job_counts;"
    "INSERT INTO temp.job_counts (job_id, status, bytes, n, bad) "
    "SELECT job_id, status, SUM(CASE typeof(copy_tasks.file_size) WHEN 'integer' THEN "
    "copy_tasks.file_size ELSE 0 END), COUNT(*), SUM((typeof(copy_tasks.file_size) NOT IN ('integer', "
    "'null'))) "
    "FROM main.copy_tasks GROUP BY job_id, status;"
    "DELETE FROM temp.job_counts_changed;"
    "DELETE FROM temp.counters_state;";
inline constexpr std::string_view kCountersStamp = "INSERT INTO temp.counters_state (stamp) VALUES (?1)";
// The kept totals of every job, or of one (?1); a damaged job's bytes read
// as NULL.
inline constexpr std::string_view kCountersRead =
    "SELECT job_id, CASE WHEN bad = 0 THEN bytes END, n, status FROM temp.job_counts WHERE n > 0";
inline constexpr std::string_view kCountersReadJob =
    "SELECT CASE WHEN bad = 0 THEN bytes END, n, status FROM temp.job_counts WHERE job_id = ?1 AND n > 0";
// The jobs whose kept totals changed since they were last let go of
// (kCountersForgetChanged), and those totals, as kCountersRead reads them.
inline constexpr std::string_view kCountersChangedJobs = "SELECT job_id FROM temp.job_counts_changed";
inline constexpr std::string_view kCountersReadChanged =
    "SELECT job_id, CASE WHEN bad = 0 THEN bytes END, n, status FROM temp.job_counts WHERE n > 0 AND job_id IN "
    "(SELECT job_id FROM temp.job_counts_changed)";
inline constexpr std::string_view kCountersForgetChanged = "DELETE FROM temp.job_counts_changed";

// One page of the job's (?1) task paths in insertion order, at most ?3 after
// row ?2 (the last row id read).
inline constexpr std::string_view kTaskPathsPage =
    "SELECT source_path, dest_path, rowid FROM copy_tasks WHERE job_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";

// One page of a job's (?1) copies in insertion order: at most ?3 after the
// one at rowid ?2, read through the job's entries of its index from there.
inline constexpr std::string_view kTasksPage =
    "SELECT id, job_id, source_path, dest_path, file_size, status, hash_xxh64, hash_sha256, error_msg, "
    "retry_count, rowid FROM copy_tasks WHERE job_id = ?1 AND rowid > ?2 ORDER BY rowid ASC LIMIT ?3";
// The job's (?1) copies of one status (?2), in insertion order: the job's
// index entries of that status (never every copy of the status in the
// history), sorted.
inline constexpr std::string_view kTasksOfStatus =
    "SELECT id, job_id, source_path, dest_path, file_size, status, hash_xxh64, hash_sha256, error_msg, "
    "retry_count FROM copy_tasks WHERE job_id = ?1 AND status = ?2 ORDER BY +rowid ASC";
// One page of the job's (?1) finished copies with their digests, as
// kTasksPage reads its pages.
inline constexpr std::string_view kFinishedTasksPage =
    "SELECT source_path, file_size, rowid, hash_xxh64, hash_sha256, hash_md5, hash_xxh128, hash_xxh3 FROM "
    "copy_tasks WHERE job_id = ?1 AND +status IN ('completed', 'skipped') AND rowid > ?2 ORDER BY rowid LIMIT ?3";

// One page of the job's (?1) source files in path order, at most ?3 after
// the path ?2: each with its largest size and how many of its tasks are
// neither completed nor skipped (read along the job's index by source path).
inline constexpr std::string_view kDoneSourcesPage =
    "SELECT source_path, MAX(file_size), SUM(CASE WHEN status IN ('completed', 'skipped') THEN 0 ELSE 1 END) "
    "FROM copy_tasks WHERE job_id = ?1 AND source_path > ?2 GROUP BY source_path ORDER BY source_path LIMIT ?3";

// Every job, the newest first.
inline constexpr std::string_view kJobList = "SELECT id, name, source_path, status FROM jobs ORDER BY created_at DESC";

// The interrupted copies of one job (?1), in insertion order: what recovery
// and resumption repair.
inline constexpr std::string_view kInterruptedTasks =
    "SELECT id, job_id, source_path, dest_path, file_size, status, hash_xxh64, hash_sha256, error_msg, "
    "retry_count FROM copy_tasks WHERE job_id = ?1 AND status IN ('copying', 'verifying', 'failed') "
    "ORDER BY rowid ASC";

// The copies of one job (?1) still copying or verifying, failed with ?2
// when the job is terminated.
inline constexpr std::string_view kFailActiveTasks =
    "UPDATE copy_tasks SET status = 'failed', error_msg = ?2, updated_at = datetime('now') "
    "WHERE job_id = ?1 AND status IN ('copying', 'verifying')";

// Reports ---------------------------------------------------------------------

// The messages of a job's (?1) error-log rows, in the order they were logged.
inline constexpr std::string_view kReportJobLog = "SELECT message FROM error_log WHERE job_id = ?1 ORDER BY id ASC";

// The days with jobs, the newest first.
inline constexpr std::string_view kReportDates = "SELECT DISTINCT date(created_at) as d FROM jobs ORDER BY d DESC";

// The jobs of one day (?1); jobs created in the same second keep the order
// they were written in.
inline constexpr std::string_view kDayReportJobs =
    "SELECT id, name, status, source_path, created_at FROM jobs "
    "WHERE date(created_at) = ?1 ORDER BY created_at ASC, rowid ASC";

// One job (?1) as its report heads it.
inline constexpr std::string_view kReportJob = "SELECT name, status, source_path, created_at FROM jobs WHERE id = ?1";

// The copies of one job (?1) as its report lists them: by source file, and
// the copies of one file in the order they were written in.
inline constexpr std::string_view kReportTasks =
    "SELECT source_path, dest_path, file_size, status, hash_xxh64, hash_sha256, hash_md5, hash_xxh128, "
    "hash_xxh3, retry_note FROM copy_tasks WHERE job_id = ?1 ORDER BY source_path ASC, rowid ASC";

// Rushes log ------------------------------------------------------------------

// The jobs of one day (?1) with what the card's walk told of the camera.
inline constexpr std::string_view kRushesJobs =
    "SELECT j.id, j.name, j.source_path, j.status, j.created_at, j.updated_at, "
    "COALESCE(j.camera_brand, '') as camera_brand, COALESCE(j.camera_model, '') as camera_model, "
    "COALESCE(j.reel_name, '') as reel_name, COALESCE(j.clip_count, 0) as clip_count, "
    "COALESCE(j.first_clip, '') as first_clip, COALESCE(j.last_clip, '') as last_clip "
    "FROM jobs j WHERE date(j.created_at) = ?1 ORDER BY j.created_at ASC";

// Each of one job's (?1) source files, in order: its size, how many of its
// copies failed, how many are neither proven nor failed, its resolution and
// its proxy.
inline constexpr std::string_view kRushesSources =
    "SELECT source_path, COALESCE(MAX(file_size), 0) AS file_size, "
    "SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END) AS failed_count, "
    "SUM(CASE WHEN status NOT IN ('completed','skipped','failed') THEN 1 ELSE 0 END) AS active_count, "
    "COALESCE(MAX(NULLIF(resolution, '')), '') AS resolution, "
    "COALESCE(MAX(NULLIF(proxy_path, '')), '') AS proxy_path "
    "FROM copy_tasks WHERE job_id = ?1 GROUP BY source_path ORDER BY source_path ASC";

// Every copy of one job (?1): source and destination file.
inline constexpr std::string_view kRushesDestinations =
    "SELECT source_path, dest_path FROM copy_tasks WHERE job_id = ?1";

// The copies a seal lists: only those the job (?1) made and proved.
inline constexpr std::string_view kRushesSealedCopies =
    "SELECT source_path, dest_path, COALESCE(hash_xxh64, ''), COALESCE(hash_sha256, ''), COALESCE(hash_md5, ''), "
    "COALESCE(hash_xxh128, ''), COALESCE(hash_xxh3, '') FROM copy_tasks WHERE job_id = ?1 AND status = 'completed'";

// The clip metadata of the job's (?1) first described copy.
inline constexpr std::string_view kRushesMetadata =
    "SELECT COALESCE(resolution, ''), COALESCE(frame_rate, ''), COALESCE(codec, ''), "
    "COALESCE(color_space, ''), COALESCE(timecode_start, ''), COALESCE(thumbnail_path, '') "
    "FROM copy_tasks WHERE job_id = ?1 AND resolution != '' AND resolution IS NOT NULL LIMIT 1";

// Diagnostic bundle -----------------------------------------------------------

// The 20 newest jobs.
inline constexpr std::string_view kBundleRecentJobs =
    "SELECT id, name, status, source_path, created_at, COALESCE(updated_at, created_at) as updated_at "
    "FROM jobs ORDER BY created_at DESC LIMIT 20";

// The 50 failed copies changed last, of every job.
inline constexpr std::string_view kBundleFailedTasks =
    "SELECT id, job_id, source_path, dest_path, file_size, COALESCE(error_msg, '') as error_msg, retry_count, "
    "COALESCE(updated_at, '') as updated_at FROM copy_tasks WHERE status = 'failed' "
    "ORDER BY updated_at DESC LIMIT 50";

// The copies of one job (?1) by status.
inline constexpr std::string_view kBundleTaskSummary =
    "SELECT status, COUNT(*) FROM copy_tasks WHERE job_id = ?1 GROUP BY status";

// The rows of each table the bundle counts.
inline constexpr std::string_view kCountJobs = "SELECT COUNT(*) FROM jobs";
inline constexpr std::string_view kCountCopyTasks = "SELECT COUNT(*) FROM copy_tasks";
inline constexpr std::string_view kCountVolumes = "SELECT COUNT(*) FROM volumes";
inline constexpr std::string_view kCountHashRecords = "SELECT COUNT(*) FROM hash_records";
inline constexpr std::string_view kCountErrorLog = "SELECT COUNT(*) FROM error_log";

// The row count of a table the bundle counts by name ("jobs", "copy_tasks",
// "volumes", "hash_records", "error_log"); empty for any other name.
std::string_view count_rows_of(std::string_view table);

// -----------------------------------------------------------------------------

// A statement the window runs again and again, by name; `whole_history` is
// true for the one pass over every job's copies that the job list makes
// (it may read the whole index, never the table).
struct NamedQuery {
    std::string_view name;
    std::string_view sql;
    bool whole_history = false;
};

// Every statement the window repeats over the history: the job list and its
// counters, recovery, report dates, the day and job reports, the rushes log
// of a day, the error log and its summary, the diagnostic bundle.
std::span<const NamedQuery> repeated_queries();

}  // namespace korvel::queries
