// The task rows of one offload job as the run keeps them: its hold of the
// shared database, the batch its row writes are made in, the rows a step
// reads once for its whole loop, and the outcome of each copy; and the
// job's own records (its row, camera, drives and status).
//
// Invariants:
// - every task-row write of the run is made by the ledger (`record_*` with
//   the run's batch, the others at once, each under a hold of its own that
//   the ledger never lends out), in the order the steps make them: a queued
//   write is made before any other use of the database by the run;
// - a loaded row (TaskRows) that a step records an outcome on changes with
//   the write, so the step's later decisions read what was recorded;
// - the ledger's list of mismatched copies holds exactly the copies whose
//   last recorded outcome is a read-back that differed from the source.
//
// Thread safety: `flush` and the reads and records that take a hold
// of their own and touch nothing else of the ledger (the media steps', the
// resume's and the finishing steps') may be called from any thread; the
// outcomes and the mismatched list belong to the run's own thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/seal_records.hpp"
#include "store/task_queries.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "workflow/row_batch.hpp"

namespace korvel::camera {
struct CameraInfo;
}

namespace korvel::workflow {

using job_store::TaskStatus;

// A job's task rows, read once for a whole step instead of one query per
// file and destination (a step over n files would otherwise cost n scans of
// the job's rows). The step keeps it in line with every change it makes
// (the ledger's `record_*` do); nothing else writes a running job's task
// rows.
class TaskRows {
public:
    // A text most rows never carry: without one it costs a pointer, where a
    // card of many small files has a row for each file and destination.
    class RareText {
    public:
        RareText() = default;
        explicit RareText(std::string text)
            : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
        RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
        RareText(RareText&&) noexcept = default;
        RareText& operator=(const RareText& other) { return *this = RareText(other); }
        RareText& operator=(RareText&&) noexcept = default;
        RareText& operator=(std::string text) { return *this = RareText(std::move(text)); }

        bool empty() const { return !text_; }
        const std::string& str() const;

    private:
        std::unique_ptr<std::string> text_;
    };

    struct Row {
        std::string id;
        std::string dest_path;
        TaskStatus status = TaskStatus::Pending;
        RareText error;  // the failure recorded with the row, as loaded
        // On a drive that folds the case of names: the path (below the
        // destination) of the job's first copy there whose name this copy's
        // folds to; this copy is then never made. Empty otherwise.
        RareText fold_twin;
    };

    TaskRows() = default;
    TaskRows(TaskRows&&) noexcept = default;
    TaskRows& operator=(TaskRows&&) noexcept = default;
    TaskRows(const TaskRows&) = delete;
    TaskRows& operator=(const TaskRows&) = delete;

    // Under the caller's hold of the lock.
    static Result<TaskRows> load(db::Connection& conn, std::string_view job_id);
    // Adds one row read from the job's list.
    void add(job_store::CheckpointRecord&& task);

    // The rows of one source file (its text), in insertion order.
    std::vector<Row>* of(std::string_view source);
    // The file's first row below a destination root (byte-exact prefix
    // "<root>/"), as the task lookups of the steps match it.
    Row* on_dest(std::string_view source, const std::filesystem::path& root);
    // The same, by the root's text prefix (source_paths::dest_prefix):
    // reads only, so threads may share the rows.
    const Row* on_dest_prefix(std::string_view source, std::string_view prefix) const;
    // The file's row of one exact destination file.
    Row* exact(std::string_view source, std::string_view dest);
    // Notes that every row of the file but the skipped ones was failed.
    void mark_failed(std::string_view source);
    // Marks the fold twins among the rows below the destination whose text
    // prefix is `prefix` (source_paths::dest_prefix), on a drive that folds
    // the case of names: of the copies whose paths below it fold to one, the
    // first in the job's order keeps its name, each other one is marked
    // with it (Row::fold_twin).
    void mark_fold_twins(std::string_view prefix);

private:
    // Looked up by a view of the source's text, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::vector<Row>, TextHash, std::equal_to<>> rows_;
    // The rows in the job's order: the source's entry and the row's place
    // in it (the map's entries stay where they are while it grows).
    std::vector<std::pair<std::vector<Row>*, std::size_t>> order_;
    // The text prefix of each destination root asked for (a run has few).
    std::vector<std::pair<std::filesystem::path, std::string>> prefixes_;
};

class TaskLedger {
public:
    // The ledger of job `job_id` on `db` (none: every use of the database
    // fails with "no database connection").
    TaskLedger(db::SharedConnection db, std::string job_id);
    // Writes the rows still queued.
    ~TaskLedger();
    TaskLedger(const TaskLedger&) = delete;
    TaskLedger& operator=(const TaskLedger&) = delete;

    const std::string& job_id() const { return job_id_; }

    // Makes the queued writes now: before the run waits for anything.
    Status flush() const;
    // The job's rows in insertion order, read a page of a few thousand at a
    // time, each page under its own hold (the queued writes made first):
    // the rows of a card of many files never hold the database for long.
    // `each` gets every row, with no hold taken.
    Status for_each_task(const std::function<Status(job_store::CheckpointRecord&&)>& each) const;
    Result<std::vector<job_store::CheckpointRecord>> all_tasks() const;
    // The same for the source and destination file of each row alone.
    Status for_each_task_paths(const std::function<Status(job_store::TaskPaths&&)>& each) const;
    // The same for the job's "completed" and "skipped" rows with their
    // digests.
    Status for_each_finished(const std::function<Status(job_store::FinishedTask&&)>& each) const;
    // The job's source files whose copies are all made (completed or
    // skipped) and their bytes, counted a page of files at a time.
    Result<job_store::DoneSources> done_sources() const;
    // The digests stored with each source file's tasks, by source path, read
    // a page of rows at a time.
    Result<std::unordered_map<std::string, job_store::TaskHashes>> source_hashes() const;
    // The job's rows of one status, under one hold: the job's entries of
    // that status in the index, not all its rows.
    Result<std::vector<job_store::CheckpointRecord>> tasks_with_status(TaskStatus status) const;
    // The job's rows, read a page at a time as for_each_task reads them.
    Result<TaskRows> load_rows() const;

    // --- what the media steps read and record of the job's files, each
    // under a hold of its own (the queued writes made first); a source is
    // its text as the rows store it

    // The first task of `source` whose destination lies below `root`.
    Result<std::optional<job_store::TaskRow>> task_below(std::string_view source,
                                                         const std::filesystem::path& root) const;
    // The source files whose clip metadata is stored, and those whose tasks
    // name a still (reads that fail part-way answer what they read).
    Result<std::vector<std::string>> described_sources() const;
    Result<std::vector<std::string>> thumbnailed_sources() const;
    // What a probe of `source` found, on every task of the file; answers
    // the first failure after trying every task.
    Status record_media(std::string_view source, const job_store::TaskMediaMetadata& media);
    // The still, and the proxy, made of `source`'s copy, on every task of
    // the file.
    Status record_thumbnail(std::string_view source, std::string_view still);
    Status record_proxy(std::string_view source, std::string_view proxy);
    // The proxy and the start timecode recorded for `source` (none: none).
    Result<std::optional<std::string>> source_proxy(std::string_view source) const;
    Result<std::optional<std::string>> source_timecode(std::string_view source) const;

    // --- the job's records, and what the run's steps read and record of its
    // tasks, each under a hold of its own (the queued writes made first):
    // where an outcome turns on what is read, one hold covers both, so
    // nothing changes between the read and the write

    // The job's row (none: fails with NotFound).
    Result<job_store::JobSummary> job_summary() const;
    // The job's row ("pending") and its drives, for the ledger's job whatever
    // `job.id` says; its tasks come with add_tasks.
    Status create_job(job_store::NewJob job);
    // One batch of the job's task rows, in one transaction; with `last` the
    // job's tasks are all recorded.
    Status add_tasks(std::span<const job_store::NewTask> tasks, bool last);
    // What the card's walk told of its camera.
    Status record_camera(const camera::CameraInfo& info);
    // The job's row and every task row written so far.
    Status delete_job();
    // The job's status as `status` answers it under the hold: a rule that
    // turns on what another writer decides under the same hold (a pause)
    // sees that writer's last word.
    Status set_job_status(const std::function<job_store::JobStatus()>& status);

    // The job's counters as the database keeps them.
    Result<job_store::JobProgress> kept_progress() const;
    // The source files with at least one failed task.
    Result<std::uint64_t> count_failed_sources() const;
    // The source file's tasks (its skipped ones left out) and how many of
    // them failed.
    Result<job_store::SourceTaskCounts> source_task_counts(std::string_view source) const;
    // The digests of the source file's first task that has any (none: no
    // task of it has), and those stored with one task (none: no such task);
    // a read that fails answers none too, a hold that cannot be taken fails.
    Result<std::optional<job_store::TaskHashes>> source_digests(std::string_view source) const;
    Result<std::optional<job_store::TaskHashes>> task_digests(std::string_view task_id) const;
    // The stills, and the proxies, the job's tasks name: none where the
    // database cannot be held (a read that fails fails).
    Result<std::optional<std::vector<std::string>>> thumbnail_paths() const;
    Result<std::optional<std::vector<std::string>>> proxy_paths() const;

    // Every task of the source file but the skipped ones failed with the
    // error's text (each one's retry count grows by one); `loaded`, when
    // given, changes with it.
    Status fail_source(std::string_view source, const Error& error, TaskRows* loaded = nullptr);
    // Of those tasks, the ones `fails` picks by the digests stored with them
    // (none: their read failed) failed the same way.
    Status fail_source_if(std::string_view source, const Error& error,
                          const std::function<bool(const std::optional<job_store::TaskHashes>&)>& fails);
    // The first task of the source file below the destination root failed
    // the same way; answers whether there was one.
    Result<bool> fail_task_below(std::string_view source, const std::filesystem::path& root, const Error& error);
    // Each row of the job that `why` gives an error for failed with it;
    // `loaded`, when given, changes with it. `why` is asked of every row, in
    // the job's order, under the hold: it never waits.
    Status fail_tasks_where(const std::function<std::optional<Error>(const job_store::CheckpointRecord&)>& why,
                            TaskRows* loaded = nullptr);
    // The source file's "failed" tasks below the destination root set back
    // to "pending" without an error, to be copied again (their earlier
    // mismatches no longer stand); answers whether there were any.
    Result<bool> reopen_failed_below(std::string_view source, const std::filesystem::path& root);
    // Notes the success of this attempt on the source file's tasks completed
    // after a failed round.
    Status record_retry_successes(std::string_view source);

    // One round of retries: the tasks set back to be copied again (as read,
    // in the job's order), and how many of those wanted had no attempt left.
    struct RetryRound {
        std::vector<job_store::CheckpointRecord> retried;
        std::size_t over_limit = 0;
    };
    // Of the job's interrupted tasks ("copying", "verifying", "failed"),
    // those `wanted` picks (asked under the hold: it never waits) whose retry
    // count is below `limit` set back to "pending" without an error, their
    // earlier mismatches forgotten.
    Result<RetryRound> reopen_interrupted(std::uint32_t limit,
                                          const std::function<bool(const job_store::CheckpointRecord&)>& wanted);

    // --- what the resume and the finishing steps read and record of the
    // job, each under a hold of its own (the queued writes made first); a
    // read and the writes that turn on it are made under one hold

    // The configuration stored with the job (none: a job created without a
    // run).
    Result<std::optional<std::string>> job_config() const;
    // For each digest column in stored order (job_records' kDigestColumns),
    // how many of the job's tasks hold one.
    Result<std::array<std::uint64_t, 5>> stored_digest_counts() const;
    Result<job_store::JobStatus> job_status() const;
    // Whether the job's rows were all written before its run stopped.
    Result<bool> job_tasks_recorded() const;
    // How many of the job's tasks have each status, on the status index.
    Result<std::vector<std::pair<TaskStatus, std::uint64_t>>> count_tasks_by_status() const;
    // The job runs again with `status`, whatever its last run ended with.
    Status reopen_job(job_store::JobStatus status);
    // The drives the job was written to, and those it is written to now
    // added to them.
    Result<std::vector<job_store::JobDrive>> job_drives() const;
    Status add_job_drives(const std::vector<job_store::JobDrive>& drives);
    // Each listed task failed with its error's text (its retry count grows
    // by one); the first failure to write stops the rest.
    Status fail_tasks(const std::vector<std::pair<std::string_view, Error>>& failures);
    // The tasks of the source file still waiting for a copy set to "failed"
    // (their error text stays), read and written under one hold; answers
    // how many.
    Result<std::size_t> fail_waiting(std::string_view source);
    // The job's recorded ASC MHL generations in the order they were made,
    // whether the job was recorded before generations were, and one more
    // generation recorded.
    Result<std::vector<job_store::JobSeal>> job_seals() const;
    Result<bool> seals_unrecorded() const;
    Status record_seal(const job_store::JobSeal& seal);
    // The destination files of the "skipped" tasks that carry digests: the
    // copies left in place because their content was proven identical to
    // the source (a skip the user chose stores none).
    Result<std::set<std::string, std::less<>>> proven_skip_destinations() const;

    // --- the outcome of one copy on a loaded row, written with the run's
    // batch; `row` (none: a file without a task row, nothing is recorded)
    // changes with it. An outcome (completed, skipped, failed, any status
    // set by record_status) replaces the copy's earlier mismatch.

    // "copying": the status alone, the row's error and counts stay.
    Status record_copying(TaskRows::Row* row);
    // "completed" with the copy's digests.
    Status record_completed(TaskRows::Row* row, const job_store::TaskHashes& digests);
    // "skipped" with the digests that prove the copy left in place (none: a
    // skip the user chose).
    Status record_skipped(TaskRows::Row* row, const job_store::TaskHashes& digests = {});
    // Failed with the error's text; `mismatch_of`, when given, is the source
    // (its text) whose copy read back different.
    Status record_failed(TaskRows::Row* row, const Error& error, std::optional<std::string> mismatch_of = std::nullopt);
    // Any other outcome (completed, pending again, ...): the copy is no
    // longer a mismatch.
    Status record_status(TaskRows::Row* row, TaskStatus status);
    // The copy of `source` that the row planned is written to `dest` instead
    // (a kept-both name).
    Status record_renamed(std::string_view source, TaskRows::Row* row, std::string dest);

    // A copy set back to wait for another attempt: its earlier mismatch no
    // longer stands.
    void forget_mismatch(const std::string& dest_path) { mismatched_.erase(dest_path); }
    // The same for the copies of one source (its text) whose destination
    // file starts with `prefix`.
    void forget_mismatches(std::string_view source, std::string_view prefix);
    // The copies whose last read-back differed (destination file to its
    // source's text).
    const std::map<std::string, std::string>& mismatched() const { return mismatched_; }

private:
    // One hold of the shared connection for one read or record of the
    // ledger (never across a wait); a poisoned lock fails with "poisoned
    // lock: another task failed inside". The queued writes are made first.
    Result<Locked<db::Connection>::Guard> lock() const;
    // Queues a write of task rows into the run's batch (workflow/
    // row_batch.hpp), made with the next ones in one transaction; a full
    // batch is written at once.
    Status defer(detail::RowBatch::Write write, detail::RowBatch::RowWrite what);
    // Nothing more to record on the row's copy as a mismatch.
    void outcome_of(const TaskRows::Row& row) { mismatched_.erase(row.dest_path); }

    db::SharedConnection db_;
    std::string job_id_;
    mutable detail::RowBatch batch_;
    std::map<std::string, std::string> mismatched_;
};

namespace detail {
using JobTasks = TaskRows;
}

// Writes the ledger's queued rows when it goes out of scope: every way out
// of a step (its errors and a cancellation included) leaves the database
// with what the step recorded. A failure to write then shows at the next
// use of the database.
class WrittenOnExit {
public:
    explicit WrittenOnExit(const TaskLedger& ledger) : ledger_(ledger) {}
    ~WrittenOnExit() { (void)ledger_.flush(); }
    WrittenOnExit(const WrittenOnExit&) = delete;
    WrittenOnExit& operator=(const WrittenOnExit&) = delete;

private:
    const TaskLedger& ledger_;
};

}  // namespace korvel::workflow
