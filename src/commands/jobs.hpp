// The job list and the job store commands: list_jobs, get_job_progress,
// get_job_config, clear_logs and create_job.
//
// JobInfo is the job summary the interface shows; the commands that start or
// repair offloads answer it too, so its builders live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::commands {

struct JobInfo {
    std::string id;
    std::string name;
    std::string status;
    std::string source_path;
    std::uint64_t total_tasks = 0;
    std::uint64_t completed_tasks = 0;  // "completed" or "skipped"
    std::uint64_t failed_tasks = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t copied_bytes = 0;  // bytes of the completed and skipped tasks
    double progress_percent = 0.0;   // copied / total * 100, unrounded; 0 without bytes

    // The summary from a jobs row and its counters, with the stored status.
    static JobInfo from(std::string id, std::string name, std::string status, std::string source_path,
                        const job_store::JobProgress& progress);

    // {id, name, status, sourcePath, totalTasks, completedTasks, failedTasks,
    // totalBytes, copiedBytes, progressPercent}
    json::OJson to_json() const;
};

// The status the job list shows: a "pending" job with work under way reads
// "copying", a "completed" job with failed tasks "completed_with_errors";
// every other status as stored (a word this build does not know too).
std::string display_status(const job_store::JobSummary& job, const job_store::JobProgress& progress);

// One job with its stored status: the counters first, then the jobs row. An
// id that no job has fails with "Query returned no rows". The caller holds
// the database lock.
Result<JobInfo> read_job_info(db::Connection& conn, std::string_view job_id);

// The job store's "no such row" failure in the words the interface shows.
Error with_no_rows_text(Error error);

void register_job_commands(Table& table);

}  // namespace korvel::commands
