// The task rows of one offload job as the run keeps them: its hold of the
// shared database, the batch its row writes are made in, the rows a step
// reads once for its whole loop, and the outcome of each copy.
//
// Invariants:
// - every task-row write of the run is made through the ledger (`record_*`,
//   `defer`, or under `lock`), in the order the steps make them: a queued
//   write is made before any other use of the database by the run;
// - a loaded row (TaskRows) that a step records an outcome on changes with
//   the write, so the step's later decisions read what was recorded;
// - the ledger's list of mismatched copies holds exactly the copies whose
//   last recorded outcome is a read-back that differed from the source.
//
// Thread safety: `lock`, `defer` and `flush` may be called from any thread;
// the outcomes and the mismatched list belong to the run's own thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "workflow/row_batch.hpp"

namespace korvel::workflow {

using job_store::TaskStatus;

// A job's task rows, read once for a whole step instead of one query per
// file and destination (a step over n files would otherwise cost n scans of
// the job's rows). The step keeps it in line with every change it makes
// (the ledger's `record_*` do); nothing else writes a running job's task
// rows.
class TaskRows {
public:
    struct Row {
        std::string id;
        std::string dest_path;
        TaskStatus status = TaskStatus::Pending;
        std::string error;  // the failure recorded with the row, as loaded
    };

    // Under the caller's hold of the lock.
    static Result<TaskRows> load(db::Connection& conn, std::string_view job_id);

    // The rows of one source file (its text), in insertion order.
    std::vector<Row>* of(std::string_view source);
    // The file's first row below a destination root (byte-exact prefix
    // "<root>/"), as the task lookups of the steps match it.
    Row* on_dest(std::string_view source, const std::filesystem::path& root);
    // The file's row of one exact destination file.
    Row* exact(std::string_view source, std::string_view dest);
    // Notes that every row of the file but the skipped ones was failed.
    void mark_failed(std::string_view source);

private:
    std::unordered_map<std::string, std::vector<Row>> rows_;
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

    // One hold of the shared connection for one step (never across a wait);
    // a poisoned lock fails with "poisoned lock: another task failed inside".
    // The queued writes are made first.
    Result<Locked<db::Connection>::Guard> lock() const;
    // Queues a write of task rows into the run's batch (workflow/
    // row_batch.hpp), made with the next ones in one transaction; a full
    // batch is written at once.
    Status defer(detail::RowBatch::Write write) const;
    // Makes the queued writes now: before the run waits for anything.
    Status flush() const;
    // The job's rows, read under one hold.
    Result<TaskRows> load_rows() const;

    // --- the outcome of one copy, with the run's batch; `row` (none: a file
    // without a task row, nothing is recorded) changes with it

    // Failed with `message`; `mismatch_of`, when given, is the source (its
    // text) whose copy read back different.
    Status record_failed(TaskRows::Row* row, std::string message,
                         std::optional<std::string> mismatch_of = std::nullopt);
    // Any other outcome (completed, pending again, ...): the copy is no
    // longer a mismatch.
    Status record_status(TaskRows::Row* row, TaskStatus status);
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
    db::SharedConnection db_;
    std::string job_id_;
    mutable detail::RowBatch batch_;
    std::map<std::string, std::string> mismatched_;
};

namespace detail {
using JobTasks = TaskRows;
}

}  // namespace korvel::workflow
