// The narrower reads and writes of the job and task rows that the offload
// steps and the job commands make: a file's tasks by source path, by exact
// destination file or below a destination root, the job list, the retry
// bookkeeping and the clip records. Like the rest of the job store, every
// call takes the open connection under the caller's lock and keeps no state.
//
// A task below a destination root is matched by an exact byte prefix of
// `dest_path`: the root followed by "/" (source_paths::dest_prefix). No
// wildcard, no case folding, so /mnt/Backup and /mnt/backup never read each
// other's rows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "util/result.hpp"

namespace korvel::job_store {

// The SQL condition "dest_path starts with the prefix bound to ?N", compared
// as bytes.
std::string dest_prefix_condition(int parameter);

// Jobs ------------------------------------------------------------------------

// A job's row as the job list shows it. A status word this build does not
// know is shown, not refused: `status` is then none and `status_word` holds
// the word as it is stored.
struct JobSummary {
    std::string id;
    std::string name;
    std::string source_path;
    std::optional<JobStatus> status;
    std::string status_word;

    bool operator==(const JobSummary&) const = default;
};

// Every job, the newest first.
Result<std::vector<JobSummary>> list_jobs(db::Connection& conn);
// One job; a job id without a row fails with db::no_rows_error() (NotFound).
Result<JobSummary> get_job_summary(db::Connection& conn, std::string_view job_id);
// The stored status; a job id without a row fails with db::no_rows_error()
// (NotFound), a word this build does not know with Damaged.
Result<JobStatus> get_job_status(db::Connection& conn, std::string_view job_id);

// What the card's walk told of the camera, kept with the job for its rushes log.
struct JobCamera {
    std::string brand;
    std::string model;
    std::string reel_name;
    std::uint32_t clip_count = 0;
    std::string first_clip;
    std::string last_clip;
};
Status update_job_camera(db::Connection& conn, std::string_view job_id, const JobCamera& camera);

// Deletes every job created more than `days` days ago (0: before the current
// second) with its tasks, except those `spared` keeps, in one transaction (a
// failure deletes nothing). Answers the number of jobs deleted.
Result<std::uint64_t> clear_old_jobs_except(db::Connection& conn, std::uint32_t days,
                                            const std::function<bool(const std::string&)>& spared);

// Tasks: lookups -------------------------------------------------------------

// One task as the steps look it up: its id, destination file and status.
struct TaskRow {
    std::string id;
    std::string dest_path;
    TaskStatus status = TaskStatus::Pending;
};

// The task of one source file and one exact destination file; none when
// there is no such row.
Result<std::optional<std::string>> find_task_id(db::Connection& conn, std::string_view job_id, std::string_view source,
                                                std::string_view dest);

// The first task (in insertion order) of a source file whose destination
// lies below `dest_prefix`.
Result<std::optional<TaskRow>> find_task_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                               std::string_view dest_prefix);

// The digests stored with one task; none when there is no such row.
Result<std::optional<TaskHashes>> get_task_hashes(db::Connection& conn, std::string_view task_id);

// The digests of the first task of a source file that has any; none when no
// task of the file has one.
Result<std::optional<TaskHashes>> find_source_hashes(db::Connection& conn, std::string_view job_id,
                                                     std::string_view source);

// The same for every source file of the job that has any, by its source
// path: one pass over the job's rows in insertion order instead of a
// lookup per file.
Result<std::unordered_map<std::string, TaskHashes>> all_source_hashes(db::Connection& conn, std::string_view job_id);
// The same read into `out` over one page of the job's rows with digests: at
// most `limit` (0: all) after the row at rowid `after` (0: from the first);
// `after` moves to the last row read. Answers whether there may be more. A
// caller that releases the database between pages reads a job of any size
// without holding it long.
Result<bool> source_hashes_page(db::Connection& conn, std::string_view job_id, std::int64_t& after, std::size_t limit,
                                std::unordered_map<std::string, TaskHashes>& out);

// The first non-empty clip timecode stored with a source file's tasks.
Result<std::optional<std::string>> find_source_timecode(db::Connection& conn, std::string_view job_id,
                                                        std::string_view source);

// The ids of a source file's tasks, in insertion order, that are ...
// ... "completed" after a failed round (they carry a retry note);
Result<std::vector<std::string>> retried_completed_task_ids(db::Connection& conn, std::string_view job_id,
                                                            std::string_view source);
// ... not "skipped";
Result<std::vector<std::string>> unskipped_task_ids(db::Connection& conn, std::string_view job_id,
                                                    std::string_view source);
// ... still waiting for a copy ("pending" or "copying").
Result<std::vector<std::string>> waiting_task_ids(db::Connection& conn, std::string_view job_id,
                                                  std::string_view source);
// A task id that cannot be read is passed over in the three lists above.

// All of a source file's task ids, for the clip records: a read that fails
// part-way answers the ids read before it (the records are a courtesy and
// never stop a run).
Result<std::vector<std::string>> source_task_ids(db::Connection& conn, std::string_view job_id,
                                                 std::string_view source);

// The source files whose clip metadata is already stored (a resolution, a
// codec or a thumbnail), as the clip records read them: a read that fails
// part-way answers what it read before.
Result<std::vector<std::string>> described_sources(db::Connection& conn, std::string_view job_id);

// The source files whose tasks already name a thumbnail.
Result<std::vector<std::string>> thumbnailed_sources(db::Connection& conn, std::string_view job_id);

// The first non-empty proxy recorded for a source file.
Result<std::optional<std::string>> find_source_proxy(db::Connection& conn, std::string_view job_id,
                                                     std::string_view source);

// The still made of a source file's copy, on every task of the file.
Status set_thumbnail_path(db::Connection& conn, std::string_view job_id, std::string_view source,
                          std::string_view thumbnail_path);

// The destination files of the "skipped" tasks that carry a digest.
Result<std::vector<std::string>> proven_skip_dest_paths(db::Connection& conn, std::string_view job_id);

// The distinct non-empty thumbnail files, and proxy files, that a job's
// tasks name (what the cloud step uploads); a value that cannot be read is
// passed over.
Result<std::vector<std::string>> thumbnail_paths(db::Connection& conn, std::string_view job_id);
Result<std::vector<std::string>> proxy_paths(db::Connection& conn, std::string_view job_id);

// A source file with a "completed" or "skipped" task, and its smallest
// recorded size; in the order the files were first recorded. A row that
// cannot be read is passed over.
struct FinishedSource {
    std::string source_path;
    std::int64_t file_size = 0;
};
Result<std::vector<FinishedSource>> finished_sources(db::Connection& conn, std::string_view job_id);

// Every "completed" or "skipped" task with its digests, in insertion order.
struct FinishedTask {
    std::string source_path;
    std::int64_t file_size = 0;
    TaskHashes hashes;
};
Result<std::vector<FinishedTask>> finished_tasks(db::Connection& conn, std::string_view job_id);
// One page of them: at most `limit` after the task at rowid `after` (0: from
// the first); `after` moves to the last task looked at.
Result<std::vector<FinishedTask>> finished_tasks_page(db::Connection& conn, std::string_view job_id,
                                                      std::int64_t& after, std::size_t limit);

// The source and destination file of one task.
struct TaskPaths {
    std::string source_path;
    std::string dest_path;
};
// One page of the job's tasks' files in insertion order, as
// job_store::get_tasks_page pages the tasks: at most `limit` after the task
// at rowid `after` (0: from the first); `after` moves to the last one read.
Result<std::vector<TaskPaths>> task_paths_page(db::Connection& conn, std::string_view job_id, std::int64_t& after,
                                               std::size_t limit);

// Tasks: counts --------------------------------------------------------------

// How many of the job's tasks have each status (those it has), counted on
// the job's entries in the status index; a status word this build does not
// know fails the count.
Result<std::vector<std::pair<TaskStatus, std::uint64_t>>> count_tasks_by_status(db::Connection& conn,
                                                                                std::string_view job_id);

// The number of source files with at least one "failed" task.
Result<std::uint64_t> count_failed_sources(db::Connection& conn, std::string_view job_id);

// The source files all of whose tasks are "completed" or "skipped" (every
// copy made), and the sum of their sizes (each file once).
struct DoneSources {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
Result<DoneSources> count_done_sources(db::Connection& conn, std::string_view job_id);
// The same counted into `done` over one page of the job's source files in
// path order: at most `limit` after the path `after` (empty: from the first);
// `after` moves to the last one looked at. Answers whether there may be more.
Result<bool> count_done_sources_page(db::Connection& conn, std::string_view job_id, std::string& after,
                                     std::size_t limit, DoneSources& done);

// The counters of the job's tasks below one destination (`dest_prefix`,
// "<root>/"), as get_job_progress counts the whole job's: what a run's end
// and the job's report tell of that destination.
Result<JobProgress> get_destination_progress(db::Connection& conn, std::string_view job_id,
                                             std::string_view dest_prefix);
// The same counters of several destinations at once, from the job's rows
// given one by one (read a page at a time by a caller that lets the
// database go between pages): a row below a destination's prefix counts
// for it. A destination whose byte sums would be negative (a damaged row)
// fails totals(), as get_destination_progress fails for it.
class DestinationTally {
public:
    DestinationTally(std::string job_id, std::vector<std::string> dest_prefixes);
    void add(const CheckpointRecord& task);
    Result<std::vector<JobProgress>> totals() const;

private:
    struct Sums {
        JobProgress p;
        std::int64_t bytes = 0, done = 0;
    };
    std::string job_id_;
    std::vector<std::string> prefixes_;
    std::vector<Sums> sums_;
};

// A source file's tasks that are not "skipped", and how many of them failed.
struct SourceTaskCounts {
    std::uint64_t total = 0;
    std::uint64_t failed = 0;
};
Result<SourceTaskCounts> count_source_tasks(db::Connection& conn, std::string_view job_id, std::string_view source);

// The "failed" tasks of a source file below a destination prefix.
Result<std::uint64_t> count_failed_tasks_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                               std::string_view dest_prefix);

// For each digest column, in stored order (hash_xxh64, hash_sha256, hash_md5,
// hash_xxh128, hash_xxh3), the number of the job's tasks that hold one.
Result<std::array<std::uint64_t, 5>> count_stored_digests(db::Connection& conn, std::string_view job_id);

// Tasks: writes --------------------------------------------------------------

// The status alone: error text, digests and counts stay as they are
// (update_task_status also clears the error of every status but "failed").
Status set_task_status(db::Connection& conn, std::string_view task_id, TaskStatus status);
// The same for the task of one source file and one exact destination file.
Status set_task_status_at(db::Connection& conn, std::string_view job_id, std::string_view source, std::string_view dest,
                          TaskStatus status);

// Sets every listed task back to "pending" without an error, in one
// transaction.
Status reset_tasks(db::Connection& conn, const std::vector<std::string>& task_ids);

// Sets a source file's "failed" tasks below a destination prefix back to
// "pending" without an error.
Status reset_failed_tasks_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                std::string_view dest_prefix);

// Fails the job's tasks that are "copying" or "verifying" with `error`
// (retry count and notes stay as they are).
Status fail_active_tasks(db::Connection& conn, std::string_view job_id, std::string_view error);

// Records that the copy of a source file planned at `from` is written to `to`.
Status rename_task_dest(db::Connection& conn, std::string_view job_id, std::string_view source, std::string_view from,
                        std::string_view to);

// The proxy made from a source file's copy, on every task of the file.
Status set_proxy_path(db::Connection& conn, std::string_view job_id, std::string_view source,
                      std::string_view proxy_path);

}  // namespace korvel::job_store
