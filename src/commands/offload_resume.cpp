// rerun_offload, resume_offload and recover_job: a job started again from its
// stored configuration, a cut-off job picked up where it stopped, and the
// repair of a cut-off job's tasks alone.
#include <algorithm>
#include <set>
#include <system_error>

#include "commands/jobs.hpp"
#include "commands/offload.hpp"
#include "store/coded_error.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"
#include "util/text.hpp"
#include "workflow/destinations.hpp"
#include "workflow/resume.hpp"
#include "workflow/task_ledger.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using job_store::CheckpointRecord;

namespace {

constexpr const char* kResumeModule = "commands::resume_offload";
constexpr const char* kNoConfigText = "No saved configuration for this job";

// Claims the job for a repair or a start, or answers why not (Refused): it
// is running, or another command is repairing it right now.
Result<Result<JobClaims::Claim>> claim_job(AppState& state, const std::shared_ptr<JobClaims>& claims,
                                           const std::string& job_id) {
    auto map = KTRY(state.workflows->lock());
    auto claim = claims->try_claim(*map, job_id);
    if (!claim) return Result<JobClaims::Claim>(fail(refused("Job {} is already running", job_id)));
    return Result<JobClaims::Claim>(std::move(*claim));
}

// The repair of the tasks a cut-off run left behind, worked out before
// anything is changed: the tasks set back to "pending" (every interrupted
// one but those `keep` spares), the destination files whose temporary
// files go, and the statuses the job's tasks have once it is made.
struct Repair {
    std::vector<std::string> reset;
    std::vector<std::string> leftovers;
    workflow::TaskTally tally;
};

// The caller holds the job's claim: no run writes its rows meanwhile. Reads
// the interrupted tasks alone and a count of the others by status, under
// one hold: never every row of a card of many files.
template <class Keep>
Result<Repair> plan_repair(AppState& state, const std::string& job_id, Keep keep) {
    using job_store::TaskStatus;
    Repair repair;
    std::set<std::string> reset;
    auto guard = KTRY(state.db->lock());
    for (const auto& [status, count] : KTRY(job_store::count_tasks_by_status(*guard, job_id)))
        if (count > 0 && status != TaskStatus::Copying && status != TaskStatus::Verifying) repair.tally.add(status);
    for (const CheckpointRecord& t : KTRY(job_store::get_interrupted_tasks(*guard, job_id))) {
        repair.leftovers.push_back(t.dest_path);
        const bool set_back = !keep(t);
        if (set_back && reset.insert(t.id).second) repair.reset.push_back(t.id);
        repair.tally.add(set_back ? TaskStatus::Pending : t.status);
    }
    return repair;
}

// Makes the repair: its tasks set back to "pending" in one transaction,
// then what their cut-off copies left beside their files removed, each
// through the held folder of its destination in `destinations` (a file
// that lies on none of them is left where it is). Only once every check of
// the command has passed: a refused command changes nothing.
Status make_repair(AppState& state, const Repair& repair, const workflow::DestinationSet& destinations) {
    {
        auto guard = KTRY(state.db->lock());
        KTRY(job_store::reset_tasks(*guard, repair.reset));
    }
    for (const std::string& dest : repair.leftovers)
        if (const workflow::Destination* d = destinations.holding(dest)) d->remove_leftovers(fs::path(dest), false);
    return ok();
}

Result<std::vector<job_store::JobDrive>> recorded_drives(AppState& state, const std::string& job_id) {
    auto guard = KTRY(state.db->lock());
    return job_store::get_job_drives(*guard, job_id);
}

// The refusal (Refused) of the first destination that now lies on another
// drive than the job `job_id` was written to, judged by the folders as they
// are (nothing is made): none when all are where they were (or the job
// recorded no drives).
Result<std::optional<Error>> moved_drive(AppState& state, const std::string& job_id,
                                         const std::vector<fs::path>& roots) {
    auto moved = workflow::first_moved_drive(KTRY(recorded_drives(state, job_id)), workflow::current_drives(roots));
    if (!moved) return std::optional<Error>();
    return std::optional<Error>(Error(ErrorKind::Refused, std::move(*moved)));
}

// The same for the destinations as a run holds them.
Result<std::optional<Error>> moved_drive(AppState& state, const std::string& job_id,
                                         const workflow::DestinationSet& destinations) {
    const auto moved = destinations.moved_drives(KTRY(recorded_drives(state, job_id)));
    if (moved.empty()) return std::optional<Error>();
    return std::optional<Error>(Error(ErrorKind::Refused, moved.front().text));
}

// ---------------------------------------------------------------------------
// rerun_offload

// The configuration stored with the job; none when it has none.
Result<std::optional<workflow::OffloadConfig>> stored_config(AppState& state, const std::string& job_id) {
    std::optional<std::string> stored;
    {
        auto guard = KTRY(state.db->lock());
        auto read = job_store::get_job_config(*guard, job_id);
        if (!read) return std::unexpected(with_no_rows_text(std::move(read).error()));
        stored = std::move(*read);
    }
    if (!stored) return std::optional<workflow::OffloadConfig>();
    auto parsed = workflow::OffloadConfig::from_json_text(*stored);
    if (!parsed) return fail(ErrorKind::Damaged, "Invalid config JSON: {}", parsed.error().chain());
    return std::optional<workflow::OffloadConfig>(std::move(*parsed));
}

// Starts `launch`, a run from a stored configuration. Its destinations are
// compared with the drives job `recorded_job` was written to first (a drive
// now mounted elsewhere is named where it is), before anything is made
// there, and once more as the run will hold them; its folders pass the
// checks of a fresh start: a stored configuration is no licence to write
// into the card or onto the system disk in place of an unplugged drive.
Answer launch_stored(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                     const std::string& recorded_job, OffloadLaunch launch) {
    const workflow::OffloadConfig& config = launch.config;
    std::vector<std::string> dest_texts;
    for (const fs::path& dest : config.dest_paths) dest_texts.push_back(text::path_text(dest));
    if (dest_texts.empty()) return CommandResult::err(std::string(kNoDestinationText)).to_json();
    if (auto moved = KTRY(moved_drive(state, recorded_job, config.dest_paths)))
        return CommandResult::err(*moved).to_json();
    auto paths = check_request_paths(text::path_text(config.source_path), dest_texts);
    if (!paths) return CommandResult::err(paths.error()).to_json();
    if (auto why = offloads_refused(state)) return CommandResult::err(*why).to_json();
    if (auto why = running->conflicts(*paths, text::path_text(config.source_path), config.dest_paths))
        return CommandResult::err(*why).to_json();
    auto destinations = open_run_destinations(config, *paths, state.file_calls);
    if (!destinations) return CommandResult::err(destinations.error()).to_json();
    if (auto moved = KTRY(moved_drive(state, recorded_job, **destinations)))
        return CommandResult::err(*moved).to_json();

    const std::string job_id = config.job_id;
    launch.paths = std::move(*paths);
    launch.destinations = std::move(*destinations);
    const Refusal refusal = KTRY(launch_offload(shell, state, running, std::move(launch)));
    if (refusal) return CommandResult::err(*refusal).to_json();
    return CommandResult::ok(job_id).to_json();
}

Answer rerun_offload(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                     const std::shared_ptr<JobClaims>& claims, const std::string& original_job_id,
                     const std::optional<std::string>& override_name) {
    // A run of the job still going (or being resumed) writes the very files a
    // re-run would write: one at a time.
    {
        auto map = KTRY(state.workflows->lock());
        if (claims->busy(*map, original_job_id))
            return CommandResult::err(refused("Job {} is still running", original_job_id)).to_json();
    }

    std::optional<workflow::OffloadConfig> stored = KTRY(stored_config(state, original_job_id));
    if (!stored) return CommandResult::err(kNoConfigText).to_json();
    OffloadLaunch launch;
    launch.config = std::move(*stored);
    launch.config.job_id = text::random_uuid();
    launch.config.job_name = override_name ? *override_name : fmt::format("{} (Re-run)", launch.config.job_name);
    launch.config.conflict_resolutions.clear();
    launch.rules = rerun_rules();
    return launch_stored(shell, state, running, original_job_id, std::move(launch));
}

// ---------------------------------------------------------------------------
// resume_offload

Answer coded_failure(AppState& state, const KorvelError& error, const std::string& job_id) {
    auto guard = KTRY(state.db->lock());
    return CommandResult::err_and_log(*guard, error, kResumeModule, job_id).to_json();
}

// The repair of a resume: a copy left "verifying" with a stored digest was
// complete (its reading back is all that is left to do); every other
// interrupted task is copied again.
Result<Repair> resume_repair(AppState& state, const std::string& job_id) {
    return plan_repair(state, job_id, [](const CheckpointRecord& t) {
        return t.status == job_store::TaskStatus::Verifying && (t.hash_xxh64 || t.hash_sha256);
    });
}

// Every destination of the job, in the order its tasks were made (the first
// is the job's first destination): a destination whose copies all finished
// before the interruption is still read back and sealed with the others.
// The files of the rows alone are read, a page at a time, and none is kept.
Result<std::vector<std::string>> job_destination_roots(AppState& state, const std::string& job_id,
                                                       const fs::path& job_source) {
    std::vector<std::string> roots;
    KTRY(workflow::TaskLedger(state.db, job_id).for_each_task_paths([&](job_store::TaskPaths&& t) -> Status {
        if (auto root = destination_root_of(job_source, t.source_path, t.dest_path))
            if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(std::move(*root));
        return ok();
    }));
    return roots;
}

// The launch of a resumed run, its configuration and destinations aside.
// The job's status is written only once the run is certain to start: a
// refused resume leaves it as it was.
OffloadLaunch resume_launch(AppState& state, const std::string& job_id, bool copy_mode) {
    OffloadLaunch launch;
    launch.run = [](workflow::OffloadWorkflow& wf) { return wf.execute_resume(); };
    launch.rules = resume_rules();
    launch.before_start = [&state, &job_id, copy_mode]() -> Status {
        auto guard = KTRY(state.db->lock());
        return job_store::reopen_job(*guard, job_id,
                                     copy_mode ? job_store::JobStatus::Copying : job_store::JobStatus::Verifying);
    };
    return launch;
}

// A job whose run was cut off while it recorded its card (a quit during its
// scan) runs again from its scan under its own id and stored configuration:
// the task rows it wrote are deleted once the run is certain to start, and
// the run records the card anew. The caller holds the job's claim.
Answer record_again(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                    const std::string& job_id) {
    std::optional<workflow::OffloadConfig> stored = KTRY(stored_config(state, job_id));
    if (!stored) return CommandResult::err(kNoConfigText).to_json();
    OffloadLaunch launch;
    launch.config = std::move(*stored);
    launch.config.job_id = job_id;
    launch.rules = resume_rules();
    launch.before_start = [&state, &job_id]() -> Status {
        auto guard = KTRY(state.db->lock());
        return job_store::clear_unrecorded_tasks(*guard, job_id);
    };
    return launch_stored(shell, state, running, job_id, std::move(launch));
}

// What a job still owes of its finishing steps (a seal of a drive whose
// copies are all done, the proxies it has not made).
// Whether it owes them is asked only where the resume's decision turns on
// it (the job's rows are then read): nothing waits then and the repair sets
// nothing back, so its rows as they are are the rows as the repair leaves
// them.
struct Owed {
    workflow::FinishingWanted wanted;
    bool owes = false;
};
Result<Owed> owed_by(AppState& state, const job_store::JobSummary& job, const Repair& repair, bool generate_mhl) {
    Owed out;
    {
        auto guard = KTRY(state.db->lock());
        out.wanted = KTRY(workflow::finishing_wanted(*guard, job.id, generate_mhl));
    }
    if (!workflow::mode_turns_on_owed(job.status, repair.tally)) return out;
    const std::vector<CheckpointRecord> tasks = KTRY(workflow::TaskLedger(state.db, job.id).all_tasks());
    out.owes = KTRY(workflow::owes_finishing(state.db, job.id, fs::path(job.source_path), tasks, out.wanted));
    return out;
}

// Starts the resumed run of `launch` (its configuration and folders set) on
// the drives the job was written to, once the last checks pass: the repair
// is made only then, its leftovers removed through the folders the run will
// hold.
Answer launch_resume(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                     const Repair& repair, OffloadLaunch launch) {
    const std::string job_id = launch.config.job_id;
    if (auto why = offloads_refused(state)) return CommandResult::err(*why).to_json();
    if (auto why =
            running->conflicts(*launch.paths, text::path_text(launch.config.source_path), launch.config.dest_paths))
        return CommandResult::err(*why).to_json();
    auto destinations = open_run_destinations(launch.config, *launch.paths, state.file_calls);
    if (!destinations) return CommandResult::err(destinations.error()).to_json();
    if (auto moved = KTRY(moved_drive(state, job_id, **destinations))) return CommandResult::err(*moved).to_json();

    KTRY(make_repair(state, repair, **destinations));

    launch.destinations = std::move(*destinations);
    const Refusal refusal = KTRY(launch_offload(shell, state, running, std::move(launch)));
    if (refusal) return CommandResult::err(*refusal).to_json();
    return CommandResult::ok(job_id).to_json();
}

Answer resume_offload(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                      const std::shared_ptr<JobClaims>& claims, const std::string& job_id) {
    job_store::JobSummary job;
    bool recorded = true;
    {
        auto guard = KTRY(state.db->lock());
        auto row = job_store::get_job_summary(*guard, job_id);
        if (!row)
            return CommandResult::err_and_log(*guard, KorvelError::db_record_not_found(fmt::format("Job {}", job_id)),
                                              kResumeModule, job_id)
                .to_json();
        job = std::move(*row);
        recorded = KTRY(job_store::job_tasks_recorded(*guard, job_id));
    }

    // Held until the resumed run is registered as running.
    auto claim = KTRY(claim_job(state, claims, job_id));
    if (!claim) return CommandResult::err(claim.error()).to_json();
    // A job whose run stopped while it wrote its tasks lists only part of
    // its card: never resumed as if that were all of it.
    if (!recorded) return record_again(shell, state, running, job_id);

    // Every check comes before the repair: a refused resume changes no row
    // and removes no file. The decisions are made on the tasks as the
    // repair will leave them.
    const Repair repair = KTRY(resume_repair(state, job_id));
    const settings::AppSettings settings = *KTRY(state.settings.lock());
    const fs::path job_source(job.source_path);
    const Owed owed = KTRY(owed_by(state, job, repair, settings.offload.generate_mhl));
    const workflow::FinishingWanted& wanted = owed.wanted;
    // The same decision the engine makes when the run begins.
    const std::optional<workflow::ResumeMode> mode = workflow::resume_mode(job.status, repair.tally, owed.owes);
    if (!mode)
        return coded_failure(state,
                             KorvelError::db_record_not_found(fmt::format("No pending tasks for job {}", job_id)),
                             job_id);
    const bool copy_mode = *mode == workflow::ResumeMode::Copy;

    const std::vector<std::string> roots = KTRY(job_destination_roots(state, job_id, job_source));
    if (roots.empty())
        return coded_failure(state, KorvelError::dest_not_writable("Could not determine destination paths"), job_id);

    // A destination now on another drive than the job was written to (the
    // drive pulled and its mount folder left, or another drive there) is
    // refused first, before anything is made or looked for there, naming
    // where the drive is when it is mounted elsewhere.
    if (auto moved = KTRY(moved_drive(state, job_id, std::vector<fs::path>(roots.begin(), roots.end()))))
        return CommandResult::err(*moved).to_json();

    // The folders the tasks lead to pass the checks of a fresh start (a job
    // made without a run was never checked).
    auto paths = check_request_paths(job.source_path, roots);
    if (!paths) return CommandResult::err(paths.error()).to_json();

    std::error_code ec;
    if (copy_mode && !fs::exists(job_source, ec))
        return coded_failure(state, KorvelError::source_not_found(job.source_path), job_id);
    for (const std::string& root : roots)
        if (!fs::exists(fs::path(root), ec)) return coded_failure(state, KorvelError::dest_not_writable(root), job_id);

    workflow::ResumedJob resumed{job_id,         job.name,           job_source, {roots.begin(), roots.end()},
                                 wanted.proxies, wanted.proxy_config};
    OffloadLaunch launch = resume_launch(state, job_id, copy_mode);
    launch.config = workflow::resume_config(resumed, settings, state.app_data_dir);
    launch.paths = std::move(*paths);
    return launch_resume(shell, state, running, repair, std::move(launch));
}

// ---------------------------------------------------------------------------
// recover_job

// Why the repair of a job may not touch its destinations `roots`: one now
// lies on another drive than the job was written to (the drive pulled and
// its mount folder left, or another drive there); none when all are where
// they were. Judged before anything is changed, and again on the folders as
// they are held for the repair.
Result<std::optional<Error>> repair_refused(AppState& state, const std::string& job_id,
                                            const std::vector<fs::path>& roots, const workflow::DestinationSet& held) {
    if (auto moved = KTRY(moved_drive(state, job_id, roots))) return moved;
    return moved_drive(state, job_id, held);
}

Answer recover_job(AppState& state, const std::shared_ptr<JobClaims>& claims, const std::string& job_id) {
    // Resetting a running job's tasks and deleting its temporary files would
    // pull the files out from under its copies.
    auto claim = KTRY(claim_job(state, claims, job_id));
    if (!claim) return CommandResult::err(claim.error()).to_json();

    // The drives are checked first: a refused repair changes no row and
    // removes no file.
    const Repair repair = KTRY(plan_repair(state, job_id, [](const CheckpointRecord&) { return false; }));
    std::optional<job_store::JobSummary> job;
    {
        auto guard = KTRY(state.db->lock());
        if (auto row = job_store::get_job_summary(*guard, job_id)) job = std::move(*row);
    }
    std::vector<fs::path> roots;
    if (job)
        for (const std::string& root : KTRY(job_destination_roots(state, job_id, fs::path(job->source_path))))
            roots.emplace_back(root);
    // Held as they are (nothing is made): what the leftovers are removed
    // through.
    auto held = workflow::DestinationSet::open(roots, false, state.file_calls);
    if (!held) return CommandResult::err(held.error()).to_json();
    if (auto why = KTRY(repair_refused(state, job_id, roots, **held))) return CommandResult::err(*why).to_json();
    KTRY(make_repair(state, repair, **held));

    auto guard = KTRY(state.db->lock());
    return CommandResult::ok(KTRY(read_job_info(*guard, job_id)).to_json()).to_json();
}

}  // namespace

// ---------------------------------------------------------------------------

JobClaims::Claim::~Claim() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->claimed_.erase(job_id_);
}

std::optional<JobClaims::Claim> JobClaims::try_claim(const WorkflowMap& running, const std::string& job_id) {
    if (running.contains(job_id)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!claimed_.insert(job_id).second) return std::nullopt;
    return Claim(shared_from_this(), job_id);
}

bool JobClaims::busy(const WorkflowMap& running, const std::string& job_id) const {
    if (running.contains(job_id)) return true;
    std::lock_guard lock(mutex_);
    return claimed_.contains(job_id);
}

RunnerRules rerun_rules() {
    RunnerRules rules;
    rules.label = "Re-run offload";
    rules.error_module = "workflow::rerun";
    return rules;
}

RunnerRules resume_rules() {
    RunnerRules rules;
    rules.label = "Resume offload";
    rules.error_module = "workflow::resume";
    return rules;
}

namespace {

// The path of `task_source` below `job_source` as text, compared component
// by component; none when it lies elsewhere.
std::optional<std::string> text_below(const fs::path& job_source, std::string_view task_source) {
    // A path that starts with the folder's text and a "/", and whose rest
    // has no empty component, is read off its text: each of a card's rows
    // takes this road.
    std::string_view base = job_source.native();
    while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
    if (base.starts_with('/')) {
        const std::size_t cut = base == "/" ? 1 : base.size() + 1;
        if (task_source.size() > cut && task_source.starts_with(base) && task_source[cut - 1] == '/') {
            const std::string_view rest = task_source.substr(cut);
            if (!rest.starts_with('/') && !rest.ends_with('/') && rest.find("//") == std::string_view::npos)
                return std::string(rest);
        }
    }
    const fs::path source(task_source);
    auto s = source.begin();
    for (const fs::path& part : job_source) {
        if (part.empty()) continue;  // the empty last component of a trailing "/"
        if (s == source.end() || *s != part) return std::nullopt;
        ++s;
    }
    fs::path rel;
    for (; s != source.end(); ++s)
        if (!s->empty()) rel /= *s;
    return rel.generic_string();
}

}  // namespace

std::optional<std::string> destination_root_of(const fs::path& job_source, std::string_view task_source,
                                               std::string_view task_dest) {
    const std::optional<std::string> below = text_below(job_source, task_source);
    if (!below) return std::nullopt;
    const std::string& rel_text = *below;

    if (!task_dest.ends_with(rel_text)) return std::nullopt;
    std::string_view root = task_dest.substr(0, task_dest.size() - rel_text.size());
    // Whole components only: "/x/yC001.mov" does not end with the file
    // "C001.mov" of a folder "/x/y".
    if (!rel_text.empty() && !root.ends_with('/')) return std::nullopt;
    while (root.ends_with('/')) root.remove_suffix(1);
    return std::string(root);
}

void register_rerun_commands(Table& table, const std::shared_ptr<RunningPaths>& running,
                             const std::shared_ptr<JobClaims>& claims) {
    table.add<Needs::AppAndState>("rerun_offload", Mode::Async,
                                  keys<std::string, std::optional<std::string>>("originalJobId", "overrideName"),
                                  [running, claims](shell::Shell& shell, AppState& state, std::string id,
                                                    std::optional<std::string> name) {
                                      return rerun_offload(shell, state, running, claims, id, name);
                                  });
    table.add<Needs::AppAndState>("resume_offload", Mode::Async, keys<std::string>("jobId"),
                                  [running, claims](shell::Shell& shell, AppState& state, std::string id) {
                                      return resume_offload(shell, state, running, claims, id);
                                  });
    table.add<Needs::State>("recover_job", Mode::Async, keys<std::string>("jobId"),
                            [claims](AppState& state, std::string id) { return recover_job(state, claims, id); });
}

}  // namespace korvel::commands
