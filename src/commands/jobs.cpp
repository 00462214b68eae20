#include "commands/jobs.hpp"

#include <sys/stat.h>
#include <map>
#include <set>

#include "commands/offload.hpp"
#include "files/source_paths.hpp"
#include "hash/algorithm.hpp"
#include "store/coded_error.hpp"
#include "store/task_queries.hpp"
#include "util/text.hpp"
#include "workflow/destinations.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoRowsText = "Query returned no rows";
constexpr const char* kCreateJobModule = "commands::create_job";

// The argument of create_job. `hash_algorithms` is read (the record must be
// whole) but a job created here hashes nothing; a name Korvel does not
// offer still refuses the request, as it would refuse a start.
struct CreateJobRequest {
    std::string name;
    std::string source_path;
    std::vector<std::string> dest_paths;
    std::vector<std::string> hash_algorithms;

    static Result<CreateJobRequest> from_json(const json::Json& v) {
        constexpr const char* kWhat = "struct CreateJobRequest";
        CreateJobRequest r;
        if (v.is_array()) {
            if (v.size() < 4) return fail(json::invalid_length(v.size(), fmt::format("{} with 4 elements", kWhat)));
            if (v.size() > 4) return fail(json::invalid_length(v.size(), "fewer elements in array"));
            const auto element = [&v]<class T>(std::size_t i, T& out) -> Status {
                auto value = json::read<T>(v[i]);
                if (!value) return fail(json::at_index(value.error(), i));
                out = std::move(*value);
                return ok();
            };
            json::PathText source;
            std::vector<json::PathText> dests;
            KTRY(element(0, r.name));
            KTRY(element(1, source));
            KTRY(element(2, dests));
            KTRY(element(3, r.hash_algorithms));
            r.source_path = std::move(source.value);
            r.dest_paths = json::path_values(std::move(dests));
            return r;
        }
        const json::Fields f = KTRY(json::Fields::of(v, kWhat));
        r.name = KTRY(f.req<std::string>("name"));
        r.source_path = KTRY(f.req<json::PathText>("sourcePath")).value;
        r.dest_paths = json::path_values(KTRY(f.req<std::vector<json::PathText>>("destPaths")));
        r.hash_algorithms = KTRY(f.req<std::vector<std::string>>("hashAlgorithms"));
        return r;
    }
};

// The list's entries: the job rows with their counters from `counters`; a
// job left out there is read alone on `conn`.
json::OJson job_list(db::Connection& conn, std::vector<job_store::JobSummary> rows,
                     std::map<std::string, job_store::JobProgress> counters) {
    json::OJson list = json::OJson::array();
    for (job_store::JobSummary& row : rows) {
        // A job whose counters cannot be read is still listed, with zeros.
        job_store::JobProgress progress{row.id};
        if (auto it = counters.find(row.id); it != counters.end()) {
            progress = std::move(it->second);
        } else if (auto counted = job_store::get_job_progress(conn, row.id)) {
            progress = std::move(*counted);
        }
        std::string shown = display_status(row, progress);
        JobInfo info = JobInfo::from(std::move(row.id), std::move(row.name), std::move(row.status_word),
                                     std::move(row.source_path), progress);
        info.status = std::move(shown);
        list.push_back(info.to_json());
    }
    return list;
}

// The window's polls never wait for a holder of the shared connection: a
// poll that finds it held reads the job rows through the state's reader and
// the counters from the board, as the last holder left them. None when
// there is no reader, the board is not ready or the reader fails: the poll
// then waits for the shared connection, as any other call.
using SharedGuard = Locked<db::Connection>::Guard;

Result<std::optional<SharedGuard>> shared_if_free(AppState& state) {
    return state.db->lock_until(std::chrono::steady_clock::now());
}

std::optional<json::OJson> list_beside_holder(AppState& state) {
    if (!state.reader) return std::nullopt;
    std::optional<std::map<std::string, job_store::JobProgress>> counters = state.progress->all();
    if (!counters) return std::nullopt;
    auto guard = state.reader->lock();
    if (!guard) return std::nullopt;
    auto rows = job_store::list_jobs(**guard);
    if (!rows) return std::nullopt;
    return job_list(**guard, std::move(*rows), std::move(*counters));
}

Answer list_jobs(AppState& state) {
    std::optional<SharedGuard> held = KTRY(shared_if_free(state));
    if (!held) {
        if (auto list = list_beside_holder(state)) return CommandResult::ok(std::move(*list)).to_json();
        held.emplace(KTRY(state.db->lock()));
    }
    db::Connection& conn = **held;

    std::vector<job_store::JobSummary> rows = KTRY(job_store::list_jobs(conn));
    // Every job's counters at once, whatever the history (the connection
    // keeps them and reads again only the jobs written since); a job left
    // out (no rows, or a damaged one) is read alone, and a read that fails
    // reads every job alone.
    std::map<std::string, job_store::JobProgress> counters =
        job_store::get_all_job_progress(conn).value_or(std::map<std::string, job_store::JobProgress>{});
    if (!state.progress->ready()) (void)job_store::publish_progress(conn, *state.progress);
    return CommandResult::ok(job_list(conn, std::move(rows), std::move(counters))).to_json();
}

// One job's answer beside a holder, as read_job_info reads it; none as for
// list_beside_holder, or for a job whose rows do not read.
std::optional<Result<JobInfo>> job_info_beside_holder(AppState& state, std::string_view job_id) {
    if (!state.reader) return std::nullopt;
    std::optional<job_store::JobProgress> progress = state.progress->job(job_id);
    if (!progress) return std::nullopt;
    auto guard = state.reader->lock();
    if (!guard) return std::nullopt;
    auto job = job_store::get_job_summary(**guard, job_id);
    if (!job && job.error().is(ErrorKind::NotFound)) return Result<JobInfo>(fail(with_no_rows_text(job.error())));
    if (!job) return std::nullopt;
    return JobInfo::from(std::move(job->id), std::move(job->name), std::move(job->status_word),
                         std::move(job->source_path), *progress);
}

Answer get_job_progress(AppState& state, const std::string& job_id) {
    std::optional<SharedGuard> held = KTRY(shared_if_free(state));
    if (!held) {
        if (auto info = job_info_beside_holder(state, job_id))
            return CommandResult::ok(KTRY(std::move(*info)).to_json()).to_json();
        held.emplace(KTRY(state.db->lock()));
    }
    JobInfo info = KTRY(read_job_info(**held, job_id));
    if (!state.progress->ready()) (void)job_store::publish_progress(**held, *state.progress);
    return CommandResult::ok(info.to_json()).to_json();
}

Answer get_job_config(AppState& state, const std::string& job_id) {
    auto guard = KTRY(state.db->lock());
    auto config = job_store::get_job_config(*guard, job_id);
    if (!config) return CommandResult::err(with_no_rows_text(config.error())).to_json();
    return CommandResult::ok(*config ? json::OJson(**config) : json::OJson(nullptr)).to_json();
}

// Deletes the jobs created more than `days` days ago, with their tasks,
// except the jobs now running: an offload still writes to its rows, and
// taking them away would leave it copying for a job that no longer exists.
// One transaction, so a failure deletes nothing.
Result<std::uint64_t> clear_old_jobs_except(db::Connection& conn, const WorkflowMap& running, std::uint32_t days) {
    return job_store::clear_old_jobs_except(conn, days,
                                            [&running](const std::string& id) { return running.contains(id); });
}

Answer clear_logs(AppState& state, std::uint32_t older_than_days) {
    // Lock order: running offloads, then the database.
    auto running = KTRY(state.workflows->lock());
    auto guard = KTRY(state.db->lock());
    auto deleted = clear_old_jobs_except(*guard, *running, older_than_days);
    if (!deleted) return CommandResult::err(deleted.error()).to_json();
    return CommandResult::ok(*deleted).to_json();
}

// create_job: the rows of a job that has not run yet, written in one
// transaction so that a failure leaves no half-made job behind.
Answer create_job(AppState& state, const CreateJobRequest& request) {
    const std::string job_id = text::random_uuid();
    const fs::path source(request.source_path);

    const auto coded_failure = [&](const KorvelError& error) -> Answer {
        auto guard = KTRY(state.db->lock());
        return CommandResult::err_and_log(*guard, error, kCreateJobModule, std::nullopt).to_json();
    };

    // A created job is run by resume_offload: its folders pass the checks of
    // a fresh start, or its tasks would copy into the card or beside it.
    if (auto why = offloads_refused(state)) return CommandResult::err(*why).to_json();
    if (request.dest_paths.empty()) return CommandResult::err(std::string(kNoDestinationText)).to_json();
    if (auto paths = check_request_paths(request.source_path, request.dest_paths); !paths)
        return CommandResult::err(paths.error()).to_json();
    if (auto algorithms = hash_engine::parse_algorithm_names(request.hash_algorithms); !algorithms)
        return CommandResult::err(algorithms.error()).to_json();

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return coded_failure(KorvelError::source_not_found(request.source_path));

    // The engine's own walk, so the rows are those a run would write.
    const std::vector<workflow::SourceFile> files = KTRY(workflow::scan_source_tree(source));
    if (files.empty())
        return coded_failure(
            KorvelError::path_not_accessible(request.source_path, Error("no file to offload in the source folder")));

    std::vector<fs::path> dest_roots;
    dest_roots.reserve(request.dest_paths.size());
    for (const std::string& dest : request.dest_paths) dest_roots.push_back(source_paths::normalize_root(dest));

    // Two files under one relative path have their tasks failed from the
    // start, as a run does.
    job_store::NewJob job{job_id,
                          request.name,
                          request.source_path,
                          std::nullopt,
                          workflow::new_task_rows(files, dest_roots),
                          workflow::current_drives(dest_roots)};
    // The card's walk runs before the lock: nobody waits on the database for it.
    const camera::CameraInfo camera_info = camera::identify_camera(source);

    auto guard = KTRY(state.db->lock());
    db::Connection& conn = *guard;
    {
        db::Transaction tx = KTRY(conn.transaction());
        KTRY(job_store::create_job_rows(conn, job));
        KTRY(workflow::store_camera_info(conn, job_id, camera_info));
        KTRY(tx.commit());
    }
    const job_store::JobProgress progress = KTRY(job_store::get_kept_job_progress(conn, job_id));
    JobInfo info = JobInfo::from(job_id, request.name, std::string(job_store::to_text(job_store::JobStatus::Pending)),
                                 request.source_path, progress);
    info.progress_percent = 0.0;
    return CommandResult::ok(info.to_json()).to_json();
}

}  // namespace

JobInfo JobInfo::from(std::string id, std::string name, std::string status, std::string source_path,
                      const job_store::JobProgress& progress) {
    JobInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.status = std::move(status);
    info.source_path = std::move(source_path);
    info.total_tasks = progress.total_tasks;
    info.completed_tasks = progress.completed_tasks;
    info.failed_tasks = progress.failed_tasks;
    info.total_bytes = progress.total_bytes;
    info.copied_bytes = progress.done_bytes;
    info.progress_percent = progress.total_bytes == 0 ? 0.0
                                                      : static_cast<double>(progress.done_bytes) /
                                                            static_cast<double>(progress.total_bytes) * 100.0;
    return info;
}

json::OJson JobInfo::to_json() const {
    json::OJson out = json::OJson::object();
    out["id"] = id;
    out["name"] = name;
    out["status"] = status;
    out["sourcePath"] = source_path;
    out["totalTasks"] = total_tasks;
    out["completedTasks"] = completed_tasks;
    out["failedTasks"] = failed_tasks;
    out["totalBytes"] = total_bytes;
    out["copiedBytes"] = copied_bytes;
    out["progressPercent"] = progress_percent;
    return out;
}

std::string display_status(const job_store::JobSummary& job, const job_store::JobProgress& p) {
    using job_store::JobStatus;
    using job_store::to_text;
    if (job.status == JobStatus::Pending &&
        (p.active_tasks > 0 || (p.completed_tasks > 0 && p.completed_tasks < p.total_tasks)))
        return std::string(to_text(JobStatus::Copying));
    if (job.status == JobStatus::Completed && p.failed_tasks > 0)
        return std::string(to_text(JobStatus::CompletedWithErrors));
    return job.status_word;
}

Error with_no_rows_text(Error error) {
    if (error.is(ErrorKind::NotFound)) return Error(ErrorKind::NotFound, kNoRowsText);
    return error;
}

Result<JobInfo> read_job_info(db::Connection& conn, std::string_view job_id) {
    const job_store::JobProgress progress = KTRY(job_store::get_kept_job_progress(conn, job_id));
    auto job = job_store::get_job_summary(conn, job_id);
    if (!job) return std::unexpected(with_no_rows_text(std::move(job).error()));
    return JobInfo::from(std::move(job->id), std::move(job->name), std::move(job->status_word),
                         std::move(job->source_path), progress);
}

void register_job_commands(Table& table) {
    table.add<Needs::State>("list_jobs", Mode::Async, keys<>(), [](AppState& s) { return list_jobs(s); });
    table.add<Needs::State>("get_job_progress", Mode::Async, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return get_job_progress(s, id); });
    table.add<Needs::State>("get_job_config", Mode::Async, keys<std::string>("jobId"),
                            [](AppState& s, std::string id) { return get_job_config(s, id); });
    table.add<Needs::State>("clear_logs", Mode::Async, keys<std::uint32_t>("olderThanDays"),
                            [](AppState& s, std::uint32_t days) { return clear_logs(s, days); });
    table.add<Needs::State>("create_job", Mode::Async, keys<CreateJobRequest>("request"),
                            [](AppState& s, CreateJobRequest r) { return create_job(s, r); });
}

}  // namespace korvel::commands
