#include "workflow/task_ledger.hpp"

#include "files/source_paths.hpp"

namespace korvel::workflow {

Result<TaskRows> TaskRows::load(db::Connection& conn, std::string_view job_id) {
    TaskRows out;
    for (auto& t : KTRY(job_store::get_all_tasks(conn, job_id)))
        out.rows_[std::move(t.source_path)].push_back(
            Row{std::move(t.id), std::move(t.dest_path), t.status, t.error_msg.value_or("")});
    return out;
}

std::vector<TaskRows::Row>* TaskRows::of(std::string_view source) {
    const auto it = rows_.find(std::string(source));
    return it == rows_.end() ? nullptr : &it->second;
}

TaskRows::Row* TaskRows::on_dest(std::string_view source, const std::filesystem::path& root) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    const std::string prefix = source_paths::dest_prefix(root);
    for (Row& r : *rows)
        if (r.dest_path.size() >= prefix.size() && r.dest_path.compare(0, prefix.size(), prefix) == 0) return &r;
    return nullptr;
}

TaskRows::Row* TaskRows::exact(std::string_view source, std::string_view dest) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    for (Row& r : *rows)
        if (r.dest_path == dest) return &r;
    return nullptr;
}

void TaskRows::mark_failed(std::string_view source) {
    if (auto* rows = of(source))
        for (Row& r : *rows)
            if (r.status != TaskStatus::Skipped) r.status = TaskStatus::Failed;
}

TaskLedger::TaskLedger(db::SharedConnection db, std::string job_id) : db_(std::move(db)), job_id_(std::move(job_id)) {}

TaskLedger::~TaskLedger() { (void)flush(); }

Result<Locked<db::Connection>::Guard> TaskLedger::lock() const {
    if (!db_) return fail("no database connection");
    auto guard = KTRY(db_->lock());
    if (!batch_.empty()) KTRY(batch_.flush_into(*guard));
    return guard;
}

Status TaskLedger::defer(detail::RowBatch::Write write) const {
    if (batch_.add(std::move(write))) return flush();
    return ok();
}

Status TaskLedger::flush() const {
    if (batch_.empty() || !db_) return ok();
    auto guard = KTRY(db_->lock());
    return batch_.flush_into(*guard);
}

Result<TaskRows> TaskLedger::load_rows() const {
    auto guard = KTRY(lock());
    return TaskRows::load(*guard, job_id_);
}

Status TaskLedger::record_failed(TaskRows::Row* row, std::string message, std::optional<std::string> mismatch_of) {
    if (!row) return ok();
    row->status = TaskStatus::Failed;
    if (mismatch_of) mismatched_[row->dest_path] = std::move(*mismatch_of);
    else mismatched_.erase(row->dest_path);
    return defer([id = row->id, message = std::move(message)](db::Connection& conn) {
        return job_store::update_task_failed(conn, id, message);
    });
}

Status TaskLedger::record_status(TaskRows::Row* row, TaskStatus status) {
    if (!row) return ok();
    row->status = status;
    mismatched_.erase(row->dest_path);
    return defer(
        [id = row->id, status](db::Connection& conn) { return job_store::update_task_status(conn, id, status); });
}

void TaskLedger::forget_mismatches(std::string_view source, std::string_view prefix) {
    std::erase_if(mismatched_,
                  [&](const auto& copy) { return copy.second == source && copy.first.starts_with(prefix); });
}

}  // namespace korvel::workflow
