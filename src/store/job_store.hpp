// The job and task store: the rows of jobs and copy_tasks that make a job
// resumable. Every call takes the open connection (the caller holds the shared
// connection's lock for the whole call), prepares its statements afresh and
// keeps no state between calls. Task writes set the status they are given;
// a job's status is written only through update_job_status (which never
// overwrites a final status) and reopen_job (a resume). The lookups and
// writes the offload steps and job commands make by file, destination or
// job list are in store/task_queries.hpp; no other module writes job or task
// SQL.
//
// Task status words: "pending", "copying", "verifying", "completed",
// "skipped", "failed". Job status words: "pending", "copying", "verifying",
// "completed", "completed_with_errors", "failed", "paused", "terminated".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/result.hpp"

namespace korvel::job_store {

enum class JobStatus { Pending, Copying, Verifying, Completed, CompletedWithErrors, Failed, Paused, Terminated };
enum class TaskStatus { Pending, Copying, Verifying, Completed, Skipped, Failed };

// The stored words ("completed_with_errors", "skipped", ...).
std::string_view to_text(JobStatus status);
std::string_view to_text(TaskStatus status);
std::optional<JobStatus> parse_job_status(std::string_view text);
std::optional<TaskStatus> parse_task_status(std::string_view text);
// The status in column `column` of a row being read: a NULL or non-text
// value, or a word this build does not know, fails the read (Damaged).
Result<JobStatus> read_job_status(const db::Statement& row, int column);
Result<TaskStatus> read_task_status(const db::Statement& row, int column);
// "completed", "completed_with_errors", "failed" and "terminated": a run has
// ended with it, and nothing but a resume changes it.
bool is_final(JobStatus status);

// One copy_tasks row as the task lists answer it.
struct CheckpointRecord {
    std::string id;
    std::string job_id;
    std::string source_path;  // absolute path of the source file
    std::string dest_path;    // absolute path of the destination file
    std::int64_t file_size = 0;
    TaskStatus status = TaskStatus::Pending;
    std::optional<std::string> hash_xxh64;
    std::optional<std::string> hash_sha256;
    std::optional<std::string> error_msg;
    std::int32_t retry_count = 0;

    bool operator==(const CheckpointRecord&) const = default;
};

// The counters of one job, from its copy_tasks rows.
struct JobProgress {
    std::string job_id;
    std::uint64_t total_tasks = 0;
    std::uint64_t completed_tasks = 0;  // "completed" or "skipped"
    std::uint64_t pending_tasks = 0;
    std::uint64_t active_tasks = 0;  // "copying" or "verifying"
    std::uint64_t failed_tasks = 0;
    std::uint64_t skipped_tasks = 0;  // also counted in completed_tasks
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;  // bytes of the "completed" plus the "skipped" rows

    bool operator==(const JobProgress&) const = default;
};

// The digests stored with a finished or skipped task (lowercase hex; an
// absent one is stored as NULL).
struct TaskHashes {
    std::optional<std::string> hash_xxh64;
    std::optional<std::string> hash_sha256;
    std::optional<std::string> hash_md5;
    std::optional<std::string> hash_xxh128;
    std::optional<std::string> hash_xxh3;
};

// The clip metadata a task row keeps: the values of a probed clip's
// MediaMetadata that the store writes. Absent texts are stored as '', an
// absent bit depth as 0 and an absent duration as 0.0.
struct TaskMediaMetadata {
    std::optional<std::string> resolution;
    std::optional<std::string> frame_rate;
    std::optional<std::string> codec;
    std::optional<std::string> color_space;
    std::optional<std::uint32_t> bit_depth;
    std::optional<std::string> timecode_start;
    std::optional<double> duration_secs;
    std::optional<std::string> thumbnail_path;
};

// The notes a task's retry_note collects, joined by "; ".
std::string failure_note(std::int64_t attempt, std::string_view error);  // "Round {} failed: {}"
std::string retry_success_note(std::int64_t attempt);                    // "Round {} retry succeeded"

// Reads -----------------------------------------------------------------------

// A job's tasks in insertion order (scan order, and per file destination order).
// A row that does not convert (a status word among them) fails the whole
// read; no partial list is answered.
Result<std::vector<CheckpointRecord>> get_all_tasks(db::Connection& conn, std::string_view job_id);
// One page of the job's tasks in insertion order: at most `limit` of those
// after the task at rowid `after` (0: from the first); `after` moves to the
// last one read. A caller that releases the database between pages reads a
// job of any size without holding it long.
Result<std::vector<CheckpointRecord>> get_tasks_page(db::Connection& conn, std::string_view job_id, std::int64_t& after,
                                                     std::size_t limit);
// Only the tasks of one status, in insertion order: the job's index entries
// of that status, not all its rows.
Result<std::vector<CheckpointRecord>> get_tasks_with_status(db::Connection& conn, std::string_view job_id,
                                                            TaskStatus status);
// Only the "pending" tasks.
Result<std::vector<CheckpointRecord>> get_pending_tasks(db::Connection& conn, std::string_view job_id);
// Only the "copying", "verifying" and "failed" tasks: those a cut-off or
// failed run left behind.
Result<std::vector<CheckpointRecord>> get_interrupted_tasks(db::Connection& conn, std::string_view job_id);

// A job id without task rows (or without a job row) gives every counter 0.
// One grouped read of the job's rows by status.
Result<JobProgress> get_job_progress(db::Connection& conn, std::string_view job_id);
// The counters of every job that has task rows, by job id, from the rows
// grouped by job and status. The connection keeps the grouped totals in its
// temporary schema (nothing is written to the database file), carried along
// with each of its writes, and reads every job again after another
// connection's commit; when that fails, one pass over every row. A job with
// a row whose values cannot be read (or whose byte sums would be negative)
// is left out: its caller reads it alone with get_job_progress, which fails
// for it as before.
Result<std::map<std::string, JobProgress>> get_all_job_progress(db::Connection& conn);
// The same counters as get_job_progress, from the connection's kept totals:
// a few rows however many the job has (what the window polls while a card
// of many files is copied). A job the kept totals cannot answer is read
// with get_job_progress.
Result<JobProgress> get_kept_job_progress(db::Connection& conn, std::string_view job_id);

// The counters of every job as the program's shared connection was last let
// go of, for the window's polls while a holder keeps the connection: a poll
// then reads them here, and the job rows through a connection of its own,
// instead of waiting (a card of many files keeps a writer busy for most of
// its run). The holders keep it up to date: each one that changed rows
// publishes, as it lets go, the kept totals of the jobs it changed
// (publish_progress_on_release). Until it is first published in full, or
// after a publish failed, it is not ready and answers nothing.
//
// Thread safety: read from any thread; published only by a holder of the
// connection.
class ProgressBoard {
public:
    bool ready() const;
    // One job's counters (a job without tasks has every counter 0); none
    // when not ready or the job's rows do not read (get_job_progress tells
    // why).
    std::optional<JobProgress> job(std::string_view job_id) const;
    // The counters of every job with task rows, by job id, those whose rows
    // do not read left out (as get_all_job_progress); none when not ready.
    std::optional<std::map<std::string, JobProgress>> all() const;

private:
    friend Status publish_progress(db::Connection& conn, ProgressBoard& board);
    friend void publish_progress_on_release(db::Connection& conn, ProgressBoard& board);
    using Jobs = std::map<std::string, std::optional<JobProgress>, std::less<>>;
    void replace(Jobs jobs, bool whole, const std::vector<std::string>& changed);
    void unready();

    mutable std::mutex mutex_;
    bool ready_ = false;
    Jobs jobs_;
    // The publisher's own, under the shared connection's lock: the stamp of
    // the kept totals last published and the connection's changed-row count
    // then.
    std::string stamp_;
    std::int64_t published_changes_ = -1;
};

// Brings the board in step with the connection's kept totals (read again
// first when they are not current): every job when the board is not ready
// or the totals were read again since, else the jobs changed since. A
// failure leaves the board not ready.
Status publish_progress(db::Connection& conn, ProgressBoard& board);
// publish_progress for a holder letting go of the connection, when the
// board is ready, no transaction is open and the connection changed a row
// since the board was last published; nothing otherwise.
void publish_progress_on_release(db::Connection& conn, ProgressBoard& board);

// The job's stored configuration JSON; nullopt when the job has none; a job
// id without a row fails with db::no_rows_error() (NotFound).
Result<std::optional<std::string>> get_job_config(db::Connection& conn, std::string_view job_id);

// Writes ----------------------------------------------------------------------

// A new "pending" job; `config_json` is the serialized OffloadConfig, or
// nullopt for a job created without a run.
Status insert_job(db::Connection& conn, std::string_view job_id, std::string_view name, std::string_view source_path,
                  const std::optional<std::string>& config_json);

// A new "pending" task for one source file and one destination file. Fails
// for a size beyond the signed 64-bit range.
Status insert_task(db::Connection& conn, std::string_view task_id, std::string_view job_id,
                   std::string_view source_path, std::string_view dest_path, std::uint64_t file_size);

// The status of a job that is running or has just ended. A job whose status
// is final keeps it: a click or a phase change that lands after the end
// never makes a finished job read as running, paused or terminated.
Status update_job_status(db::Connection& conn, std::string_view job_id, JobStatus status);

// Everything a new job's rows hold: the "pending" job and one task per
// source file and destination.
struct NewTask {
    std::string id;
    std::string source_path;
    std::string dest_path;
    std::uint64_t file_size = 0;
    // Set: the task starts "failed" with this error (it must not be copied).
    std::optional<std::string> failed_error;
};
// The drive one destination of a job lay on when the job was made (the
// table job_drives): what a later resume or re-run compares the drive now
// there with.
struct JobDrive {
    std::int64_t position = 0;  // the destination's place in the job's list, from 0
    std::string dest_path;      // the destination folder as text
    std::optional<std::string> fs_uuid;
    std::string fs_type;
    std::string mount_source;
    std::string mount_point;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t mount_id = 0;

    bool operator==(const JobDrive&) const = default;
};

struct NewJob {
    std::string id;
    std::string name;
    std::string source_path;
    std::optional<std::string> config_json;
    std::vector<NewTask> tasks;
    std::vector<JobDrive> drives;
};

// Writes the job, all its tasks and its drives in one transaction: a failure
// part-way leaves no row of the job behind.
Status create_job_rows(db::Connection& conn, const NewJob& job);

// The job's own row and its drives, in one transaction, without its tasks
// (`job.tasks` is not read): a run writes the row as soon as it starts and
// adds the tasks of a card of many files in batches with add_job_tasks, so
// that the job is listed at once and nobody waits on the database for the
// rows of a whole card. Until the batch marked `last` is written the job
// reads as one whose tasks are not all recorded (job_tasks_recorded).
Status create_job_row(db::Connection& conn, const NewJob& job);
// Adds tasks to the job, in one transaction; with `last` the job's tasks are
// then all recorded.
Status add_job_tasks(db::Connection& conn, std::string_view job_id, std::span<const NewTask> tasks, bool last);
// Whether every task row of the job is written: false for a job whose run
// stopped while it was writing them (its rows list only part of its card).
// A job id without a row fails with db::no_rows_error() (NotFound).
Result<bool> job_tasks_recorded(db::Connection& conn, std::string_view job_id);
// Deletes the task rows of a job whose tasks are not all recorded, so that its
// card can be recorded again from the start; the job's row stays, its tasks
// not recorded. A job whose tasks are all recorded is left as it is
// (Refused): its rows are the record of what was copied.
Status clear_unrecorded_tasks(db::Connection& conn, std::string_view job_id);

// The job's recorded drives, by position; empty for a job recorded before
// drives were (or whose destinations could not be identified).
Result<std::vector<JobDrive>> get_job_drives(db::Connection& conn, std::string_view job_id);
// Records the drives of a job that has none yet (a job of an older
// release, taken up again); rows already there stay as they are.
Status add_job_drives(db::Connection& conn, std::string_view job_id, const std::vector<JobDrive>& drives);

// The status of a job that a resume takes up again, whatever it was before.
Status reopen_job(db::Connection& conn, std::string_view job_id, JobStatus status);

// Sets the status; every status but "failed" also clears the error text.
Status update_task_status(db::Connection& conn, std::string_view task_id, TaskStatus status);

// "completed" (or "skipped") with the digests; clears the error text.
Status update_task_completed(db::Connection& conn, std::string_view task_id, const TaskHashes& hashes);
Status update_task_skipped(db::Connection& conn, std::string_view task_id, const TaskHashes& hashes);

// "failed" with the error text; retry_count grows by one and the note of this
// attempt (retry_count + 1) is appended to retry_note.
Status update_task_failed(db::Connection& conn, std::string_view task_id, std::string_view error);

// Appends the success note of this attempt (retry_count + 1) to retry_note;
// status, error text and retry count stay as they are.
Status append_retry_success(db::Connection& conn, std::string_view task_id);

// Stores a clip's metadata in its task row (updated_at is left alone).
Status update_task_media_metadata(db::Connection& conn, std::string_view task_id, const TaskMediaMetadata& media);

// Deletes ---------------------------------------------------------------------

// Deletes the job's tasks, then the job; fails with "Job not found: {}" when
// there was no job row (its tasks are deleted all the same).
Status delete_job_by_id(db::Connection& conn, std::string_view job_id);

// Deletes every job created more than `days` days ago (0: before the current
// second), with its tasks, whatever its status. Answers the number of jobs.
Result<std::uint64_t> clear_old_jobs(db::Connection& conn, std::uint32_t days);

}  // namespace korvel::job_store
