/*
 * Keeps a job's task rows in memory, grouped by source path: one load fills them, the lookups then
 * search them, and status changes made here are not written to the database.
 */
#include "files/source_paths.hpp"
#include "store/job_store.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow::detail {

Result<JobTasks> JobTasks::load(db::Connection& conn, std::string_view job_id) {
    JobTasks out;
    // Rows are appended as the query returns them, which decides the task a lookup finds first.
    for (auto& t : KTRY(job_store::get_all_tasks(conn, job_id)))
        out.rows_[std::move(t.source_path)].push_back(
            Row{std::move(t.id), std::move(t.dest_path), t.status, t.error_msg.value_or("")});
    return out;
}

std::vector<JobTasks::Row>* JobTasks::of(std::string_view source) {
    const auto it = rows_.find(std::string(source));
    return it == rows_.end() ? nullptr : &it->second;
}

JobTasks::Row* JobTasks::on_dest(std::string_view source, const std::filesystem::path& root) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    // The match is by bytes, so case counts: the prefix "/mnt/Backup/" does not match
    // "/mnt/backup/a.mov".
    const std::string prefix = source_paths::dest_prefix(root);
    for (Row& r : *rows)
        if (r.dest_path.size() >= prefix.size() && r.dest_path.compare(0, prefix.size(), prefix) == 0) return &r;
    return nullptr;
}

JobTasks::Row* JobTasks::exact(std::string_view source, std::string_view dest) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    for (Row& r : *rows)
        if (r.dest_path == dest) return &r;
    return nullptr;
}

// Completed rows turn to Failed too; error texts stay as loaded, and an unknown source changes
// nothing.
void JobTasks::mark_failed(std::string_view source) {
    if (auto* rows = of(source))
        for (Row& r : *rows)
            if (r.status != job_store::TaskStatus::Skipped) r.status = job_store::TaskStatus::Failed;
}

}  // namespace korvel::workflow::detail
