// Offload control: pause, continue, terminate and delete jobs.
//
// A run that is finishing (past its last pause point) refuses a pause: the
// answer says so, nothing is written, and the run goes on to its end.
//
// A running offload is reached only through the flags of its handle in the
// map of running offloads; the engine notices a changed flag at its next
// check, so nothing here waits for it. The flag is always changed before
// the job status is written, and the map is released before the database is
// taken (delete keeps the map while it deletes, so no run of that job can be
// registered in between).
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"

namespace korvel::commands {

namespace {

// The copies a terminate cut off: their tasks fail with this error.
constexpr const char* kCancelledTaskError = "Cancelled by user";

Status fail_cancelled_tasks(db::Connection& conn, const std::string& job_id) {
    return job_store::fail_active_tasks(conn, job_id, kCancelledTaskError);
}

enum class Action { Pause, Resume, Terminate };

// False when the run refuses the action: a pause once the run has passed
// its last pause point (it is finishing, and will not stop before its end).
bool apply(workflow::WorkflowHandle& handle, Action action) {
    switch (action) {
        case Action::Pause: return handle.pause_token.pause();
        case Action::Resume: handle.pause_token.resume(); break;
        case Action::Terminate: handle.cancel_token.cancel(); break;
    }
    return true;
}

Status write_after(db::Connection& conn, const std::string& job_id, Action action) {
    switch (action) {
        case Action::Pause: return job_store::update_job_status(conn, job_id, job_store::JobStatus::Paused);
        case Action::Resume: return job_store::update_job_status(conn, job_id, job_store::JobStatus::Copying);
        case Action::Terminate:
            KTRY(job_store::update_job_status(conn, job_id, job_store::JobStatus::Terminated));
            return fail_cancelled_tasks(conn, job_id);
    }
    return ok();
}

Answer control_one(AppState& state, const std::string& job_id, Action action) {
    {
        auto running = KTRY(state.workflows->lock());
        auto it = running->find(job_id);
        if (it == running->end())
            return CommandResult::err(fmt::format("No active workflow for job {}", job_id)).to_json();
        if (!apply(it->second, action))
            return CommandResult::err(fmt::format("Job {} is finishing and can no longer be paused", job_id)).to_json();
    }
    auto guard = KTRY(state.db->lock());
    KTRY(write_after(*guard, job_id, action));
    return CommandResult::ok(true).to_json();
}

Answer control_batch(AppState& state, const std::vector<std::string>& job_ids, Action action) {
    std::vector<std::string> found;
    {
        auto running = KTRY(state.workflows->lock());
        for (const std::string& id : job_ids) {
            auto it = running->find(id);
            if (it == running->end() || !apply(it->second, action)) continue;
            found.push_back(id);
        }
    }
    auto guard = KTRY(state.db->lock());
    for (const std::string& id : found) {
        // Each write on its own: one failing write does not stop the others.
        if (action == Action::Terminate) {
            (void)job_store::update_job_status(*guard, id, job_store::JobStatus::Terminated);
            (void)fail_cancelled_tasks(*guard, id);
        } else {
            (void)job_store::update_job_status(*guard, id, job_store::JobStatus::Paused);
        }
    }
    return CommandResult::ok(static_cast<std::uint64_t>(found.size())).to_json();
}

Answer delete_job(AppState& state, const std::string& job_id) {
    auto running = KTRY(state.workflows->lock());
    if (running->contains(job_id))
        return CommandResult::err("Cannot delete an active job. Terminate it first.").to_json();
    auto guard = KTRY(state.db->lock());
    auto deleted = job_store::delete_job_by_id(*guard, job_id);
    if (!deleted) return CommandResult::err(deleted.error()).to_json();
    return CommandResult::ok(true).to_json();
}

Answer batch_delete(AppState& state, const std::vector<std::string>& job_ids) {
    auto running = KTRY(state.workflows->lock());
    auto guard = KTRY(state.db->lock());
    std::uint64_t deleted = 0;
    for (const std::string& id : job_ids) {
        if (running->contains(id)) continue;
        if (job_store::delete_job_by_id(*guard, id)) ++deleted;
    }
    return CommandResult::ok(deleted).to_json();
}

}  // namespace

void register_control_commands(Table& table) {
    using Ids = std::vector<std::string>;
    table.add<Needs::State>("pause_offload", Mode::Sync, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return control_one(s, id, Action::Pause); });
    table.add<Needs::State>("resume_paused_offload", Mode::Sync, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return control_one(s, id, Action::Resume); });
    table.add<Needs::State>("terminate_offload", Mode::Sync, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return control_one(s, id, Action::Terminate); });
    table.add<Needs::State>("batch_pause", Mode::Sync, keys<Ids>("jobIds"),
                            [](AppState& s, Ids ids) { return control_batch(s, ids, Action::Pause); });
    table.add<Needs::State>("batch_terminate", Mode::Sync, keys<Ids>("jobIds"),
                            [](AppState& s, Ids ids) { return control_batch(s, ids, Action::Terminate); });
    table.add<Needs::State>("delete_job", Mode::Async, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return delete_job(s, id); });
    table.add<Needs::State>("batch_delete", Mode::Async, keys<Ids>("jobIds"),
                            [](AppState& s, Ids ids) { return batch_delete(s, ids); });
}

}  // namespace korvel::commands
