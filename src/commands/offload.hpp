// Starting offloads and the two tasks behind every running offload.
//
// `start_offload` checks a request, turns it and the current settings into
// an OffloadConfig with a new job id and hands it to launch_offload, which
// registers the job's WorkflowHandle and starts:
//   - the runner, which owns the job's OffloadWorkflow, runs it and records
//     how it ended (log record, last event, job status, error-log row), then
//     takes the handle out of the map of running offloads;
//   - the forwarder, which drains the job's event channel, switches the tray
//     icon and emits every event to the page as "offload-event".
// Each of the two blocks for the whole run, so each gets a thread of its own
// rather than a place on a shared pool that a few long copies would fill.
//
// Every command that starts a run (a fresh start, a re-run, a resume) goes
// through launch_offload with its own RunnerRules and run body.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "camera/transcode.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "files/folder.hpp"
#include "shell/shell.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_config.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::commands {

// A check's refusal: an error of kind Refused with the text.
template <class... Args>
Error refused(fmt::format_string<Args...> format, Args&&... args) {
    return Error(ErrorKind::Refused, fmt::format(format, std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------
// Where running offloads read and write

// The folders of one run, canonical (links resolved, lexically normal), and
// where they are as folders (files::FolderPlace, by device and inode), which
// is what "the same folder" and "inside" are judged by where it is known.
struct RunPaths {
    std::filesystem::path source;
    std::vector<std::filesystem::path> destinations;
    files::FolderPlace source_place;
    std::vector<files::FolderPlace> destination_places;  // one per destination
};

// The folders of the runs now going, by job id. A run is added when its
// handle is registered and removed when its runner takes the handle out, both
// while the map of running offloads is held, so the two always agree.
class RunningPaths {
public:
    // Why `destination` cannot be written while the runs go on: it is, lies
    // inside or holds the source of a running job, or it is the same as, or
    // nested with, a destination a running job is writing to. `shown` is the
    // path as the user gave it, `place` where it is as a folder (compared
    // with the runs' folders where both are known, else the paths). None
    // when it is free; the refusal is of kind Refused.
    std::optional<Error> conflict(const std::filesystem::path& destination, std::string_view shown,
                                  const files::FolderPlace& place = {}) const;
    // Why `source` cannot be read while the runs go on: it is, lies inside
    // or holds a destination a running job is writing to. None when free.
    std::optional<Error> source_conflict(const std::filesystem::path& source, std::string_view shown,
                                         const files::FolderPlace& place = {}) const;

    // The first conflict of a whole run's folders (`shown`: the folders as
    // the user gave them, in order): its source, then each destination.
    std::optional<Error> conflicts(const RunPaths& paths, std::string_view shown_source,
                                   const std::vector<std::filesystem::path>& shown) const;

    void add(const std::string& job_id, RunPaths paths);
    void remove(const std::string& job_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, RunPaths> runs_;
};

// `inner` is `outer` or lies below it, component by component (both
// lexically normal).
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A canonical form of a folder that may not exist yet: links resolved as far
// as the path exists, the rest taken lexically, no trailing separator.
std::filesystem::path canonical_folder(const std::filesystem::path& path);

// The jobs a command is repairing or preparing to run again. A command that
// resets a job's tasks and deletes its temporary files claims the job while
// it holds the map of running offloads and has found the job not running,
// and keeps the claim until its run is registered in the map (or it gives
// up): no other command can then reset, delete or start the same job's
// files in between.
class JobClaims : public std::enable_shared_from_this<JobClaims> {
public:
    class Claim {
    public:
        Claim(std::shared_ptr<JobClaims> owner, std::string job_id)
            : owner_(std::move(owner)), job_id_(std::move(job_id)) {}
        Claim(Claim&& other) noexcept = default;
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();

    private:
        std::shared_ptr<JobClaims> owner_;
        std::string job_id_;
    };

    // The claim, or none when the job is in `running` (the map of running
    // offloads, held by the caller) or claimed already.
    std::optional<Claim> try_claim(const WorkflowMap& running, const std::string& job_id);
    // Whether the job is in `running` (held by the caller) or claimed.
    bool busy(const WorkflowMap& running, const std::string& job_id) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> claimed_;
};

// ---------------------------------------------------------------------------
// The runner and the forwarder

// How a runner ends its run; the kinds of start differ only here.
struct RunnerRules {
    // First words of the runner's log records: "{label} {job} completed ...".
    std::string label = "Offload";
    // Module text of the runner's error-log rows.
    std::string error_module = "workflow::offload";
    // After a user's termination: send `terminated` as the run's last event.
    // (The CopyCancelled row and the status "terminated" are always written.)
    bool emit_terminated = true;
    // After a failure: send `error` as the run's last event and write the
    // status "failed". (The converted error's row is always written.)
    bool report_failure = true;
};

// What the runner awaits: OffloadWorkflow::execute for a fresh job.
using RunBody = std::function<Result<workflow::OffloadResult>(workflow::OffloadWorkflow&)>;

struct OffloadLaunch {
    workflow::OffloadConfig config;  // with its job id
    RunBody run;                     // empty: OffloadWorkflow::execute
    RunnerRules rules;
    // The run's folders, checked against the other running offloads under
    // the map's lock and registered with the handle; none: not checked.
    std::optional<RunPaths> paths;
    // Runs under the map's lock once every check has passed, just before the
    // handle is registered: what a start writes only when it will run (a
    // resume's job status). Its failure refuses the launch.
    std::function<Status()> before_start;
    // The run's destinations, held from the command's checks on (none: the
    // run opens them itself).
    std::shared_ptr<workflow::DestinationSet> destinations;
    // The guard of the source's card, held from before the command's scan
    // of it (none: the run holds the card itself when it begins): a card
    // that leaves while it is scanned is then told as a card that left.
    std::shared_ptr<const volume::MountGuard> source_drive;
};

// The refusal (Refused) of every offload while the data folder cannot be
// written (a run's rows could not be kept); none when offloads may start.
std::optional<Error> offloads_refused(const AppState& state);

// The limit of a quit's waits once the e-mails are sent.
inline constexpr std::chrono::milliseconds kQuitLimit{10'000};

// The quit of the runs started from `state`: no new run or e-mail starts;
// the e-mails being sent are awaited (each bounded by the sender's own
// time-out); then, all within `limit`: `close_database` runs with the
// deadline (it gives up on a database still held then), so that the runs'
// rows keep the status they had (the next start resumes them), the runs are
// cancelled and their threads joined. No wait outlasts the deadline, however
// a run's drive hangs. Answers how many threads were still running at the
// deadline (they end with the process).
std::size_t quit_offloads(AppState& state,
                          const std::function<void(std::chrono::steady_clock::time_point deadline)>& close_database,
                          std::chrono::milliseconds limit = kQuitLimit);

// A launch that did not start: the error (Refused) the command answers as
// its plain failure.
using Refusal = std::optional<Error>;

// Registers the job's handle (fresh, clear tokens) and starts its runner and
// forwarder; answers none once both run. Refused, with nothing registered or
// started, when the job id is already running ("Job {} is already running")
// or a destination conflicts with a running offload (RunningPaths). Fails
// with "poisoned lock: another task failed inside" when the map cannot be
// taken, or when a thread cannot be started (the handle is removed again).
Result<Refusal> launch_offload(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                               OffloadLaunch launch);

// ---------------------------------------------------------------------------
// start_offload

// One decision of the conflict dialog.
struct ConflictResolution {
    std::string rel_path;
    std::string dest_path;  // the full path of the existing file
    workflow::ConflictAction action = workflow::ConflictAction::Skip;

    // {relPath, destPath, action} or the array of the three. The action is
    // "skip", "overwrite" or "keepBoth", or a one-key object with that name
    // and null.
    static Result<ConflictResolution> from_json(const json::Json& value);
};

// The argument of start_offload. Optional members are none when absent or
// null.
struct StartOffloadRequest {
    std::string name;
    std::string source_path;
    std::vector<std::string> dest_paths;
    std::optional<std::vector<std::string>> hash_algorithms;
    std::optional<bool> source_verify;
    std::optional<bool> post_verify;
    std::optional<bool> generate_mhl;
    std::optional<bool> cascade;
    std::optional<std::vector<ConflictResolution>> conflict_resolutions;
    std::optional<bool> generate_proxies;
    std::optional<camera::transcode::ProxyConfig> proxy_config;

    // The object with the keys above in camelCase, or an array of exactly
    // eleven values in that order.
    static Result<StartOffloadRequest> from_json(const json::Json& value);
};

// The configuration a start runs by: the request's choices over the offload
// defaults of `settings`, the algorithms parsed (XXH64 + SHA256 when the
// list is empty), the conflict map keyed by "{relPath}::{destPath}" (a later
// decision for the same key wins), the cloud settings copied whole.
// Destinations are kept as given. An algorithm name Korvel does not offer,
// in the request or in the settings it falls back on, refuses the start
// (hash_engine::parse_algorithm_names).
Result<workflow::OffloadConfig> start_config(const StartOffloadRequest& request, const settings::AppSettings& settings,
                                             const std::filesystem::path& app_data_dir, std::string job_id);

inline constexpr std::string_view kNoDestinationText = "At least one destination path is required";

// The refusal (Refused) of a source path that is not absolute; none when it
// is.
std::optional<Error> check_source_path(const std::string& source_path);

// The guard of the source folder's drive (its card), holding a descriptor of
// the folder; none when the folder cannot be opened.
std::shared_ptr<const volume::MountGuard> hold_card(const std::string& source_path);

// The request's folders, canonical, or the refusal (Refused) of a source that is
// not absolute, or of a destination that is not absolute, is the source,
// lies inside it or holds it, lies on a drive that is not mounted, or is the
// same as, or nested with, another destination of the request. Folders are
// compared as folders (a bind mount or a link to a folder is that folder)
// where they exist, else as paths; nothing is made here. Every road to a
// copy (start, job creation, re-run, resume) checks its folders here.
Result<RunPaths> check_request_paths(const std::string& source_path, const std::vector<std::string>& dest_paths);

// The destinations of a run that is about to start (the configuration's
// folders, in order) opened and held, their folders made where missing, and
// `paths` given their places as opened; the destination set's error when
// one cannot be opened or two turn out to be one folder.
Result<std::shared_ptr<workflow::DestinationSet>> open_run_destinations(const workflow::OffloadConfig& config,
                                                                        RunPaths& paths);

// ---------------------------------------------------------------------------
// rerun_offload, resume_offload and recover_job

// The rules of a re-run's and a resumed run's runner.
RunnerRules rerun_rules();
RunnerRules resume_rules();

// The destination folder a task's file was copied below: the task's path
// relative to the job's source folder taken off the end of its destination
// path (trailing "/" removed). None when the source file does not lie in the
// source folder or the destination path does not end with that relative
// path as whole components (a file renamed on a conflict).
std::optional<std::string> destination_root_of(const std::filesystem::path& job_source, std::string_view task_source,
                                               std::string_view task_dest);

void register_rerun_commands(Table& table, const std::shared_ptr<RunningPaths>& running,
                             const std::shared_ptr<JobClaims>& claims);

// start_offload, rerun_offload, resume_offload and recover_job, with
// `running` shared by every command that starts runs.
void register_offload_commands(Table& table, std::shared_ptr<RunningPaths> running);

}  // namespace korvel::commands
