// The records every step of an offload works on: the run context of one job
// (OffloadWorkflow) and the list of its phases, the scanned source files, their snapshots, the
// reference hashes and the result of a finished run; and the basic
// operations shared by the steps: the source scan, sending an event, the
// pause gate, and the job's database records and task queries.
//
// Database rule: every step locks the shared connection only around its own
// statements and releases it before it waits for anything; a poisoned lock
// fails the step with "poisoned lock: another task failed inside".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_sync/cloud_client.hpp"
#include "copy_engine/atomic_writer.hpp"
#include "files/file_calls.hpp"
#include "hash/algorithm.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "workflow/events.hpp"
#include "workflow/offload_config.hpp"
#include "workflow/run_notes.hpp"
#include "workflow/task_ledger.hpp"
#include "workflow/tokens.hpp"

namespace korvel {
class CredentialStore;
}
namespace korvel::volume {
class MountGuard;
}
namespace korvel::workflow {
class DestinationSet;
}

namespace korvel::workflow {

using job_store::JobStatus;
using job_store::TaskStatus;

// The error of a user's cancellation (util/cancel.hpp), by the name the
// run's callers know it: kind Cancelled, whatever contexts it was wrapped
// in. Its text is kCancelledMessage.
using korvel::fail_cancelled;
inline bool is_cancellation(const Error& error) { return error.is(ErrorKind::Cancelled); }

// A modification time with nanosecond resolution.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    auto operator<=>(const FileTime&) const = default;
};

// The size and modification time by which a change of a file is noticed.
struct FileSnapshot {
    std::uint64_t size = 0;
    std::optional<FileTime> modified;  // absent when the file system gives no time

    // Follows links; asked through `calls` (null: the system's). Fails with
    // "Cannot stat file: {}" (the system error as the cause) or "Expected
    // regular file: {}".
    static Result<FileSnapshot> read(const std::filesystem::path& path,
                                     const std::shared_ptr<const files::FileCalls>& calls = nullptr);
    // The same for a destination file, through its held folder (the
    // file's path names it in the texts).
    static Result<FileSnapshot> read(const copy_engine::DestFile& file);
    // "size changed from {} to {}", "modification time changed", or none
    // (also when either side has no time).
    static std::optional<std::string> mismatch_detail(const FileSnapshot& earlier, const FileSnapshot& later);

    bool operator==(const FileSnapshot&) const = default;
};

// The absolute path of a source file, kept as its text and made a path
// wherever one is asked for. A path keeps each of its components beside its
// text, several times the text's size, and a card of many small files holds
// one for each file for the whole run.
class SourcePath {
public:
    SourcePath() = default;
    SourcePath(const std::filesystem::path& path) : text_(path.native()) {}
    SourcePath(const char* text) : text_(text) {}
    SourcePath(std::string text) : text_(std::move(text)) {}

    operator std::filesystem::path() const { return std::filesystem::path(text_); }
    const std::string& native() const { return text_; }
    const std::string& string() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }

    friend bool operator==(const SourcePath&, const SourcePath&) = default;
    friend bool operator==(const SourcePath& a, const std::filesystem::path& b) { return a.text_ == b.native(); }

private:
    std::string text_;
};

// One regular file of the source; every step identifies a file by it.
struct SourceFile {
    std::string rel_path;    // below the source folder, "/"-joined UTF-8 text
    SourcePath path;         // absolute
    std::uint64_t size = 0;  // when listed
    std::optional<FileSnapshot> snapshot;

    bool operator==(const SourceFile&) const = default;
};

// rel_path to that file's digests: the yardstick of verification and the
// content of the hash lists.
using ReferenceHashes = std::map<std::string, std::vector<hash_engine::HashResult>>;

// What a successful run returns to its runner.
struct OffloadResult {
    std::string job_id;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t failed_files = 0;
    double duration_secs = 0.0;
    std::vector<std::filesystem::path> mhl_paths;
    std::vector<std::string> warnings;
    ReferenceHashes reference_hashes;
    // The first copy failure of each destination that had one (no space,
    // permission denied, read-only, I/O error, gone), in destination order:
    // the cause behind every later symptom on that drive.
    std::vector<std::pair<std::filesystem::path, Error>> destination_causes;
    // The failed uploads of the cloud step: the local file (empty when the
    // client could not be made) and the cause. Their warnings are among
    // `warnings`; the local copies do not depend on them, nor does the job's
    // status.
    std::vector<CloudFailure> cloud_failures;
    // The proxies the job asked for and did not get, each as its warning
    // event told it ("Proxy failed for {}: {}", "No proxy for {}: {}"...);
    // not among `warnings`, nor do they make the job's status.
    std::vector<std::string> proxy_failures;
    // What the source held that the scan left out (not regular files); each
    // is also among `warnings`.
    std::vector<LeftOutEntry> left_out;
    // The job's status as its row holds it at the run's end, read back
    // after the run wrote its last ("completed" or "completed_with_errors"):
    // the word the "complete" event, the job list and the mail all tell.
    JobStatus final_status = JobStatus::Completed;
    // The copies (destination files) that ended failed because their
    // read-back differed from the source; every other failed copy was not
    // made (or could not be read back).
    std::set<std::string> mismatched_copies;
};

// The remote folder of a job: the remote path without its trailing slashes,
// then "/" and the job id.
std::string cloud_job_folder(std::string_view remote_path, std::string_view job_id);
// The folder below a job's remote folder for one hash list: "MHL/<n>_<name>"
// of the destination (position from 1, folder name) that holds it.
std::string cloud_mhl_folder(const std::vector<std::filesystem::path>& dest_paths,
                             const std::filesystem::path& manifest);

// The ignore patterns of the source scan, in order.
std::vector<std::string_view> scan_ignore_patterns();

// Lists the regular files below `root`, sorted by rel_path byte by byte
// (stable). Ignored entries (and everything below an ignored folder) and
// symbolic links are left out; so are FIFOs, sockets, devices and links that
// lead round in a loop, each named in `left_out` when given, in scan order.
// The first system error ends the scan; a folder that cannot be opened
// fails with "Cannot read directory: {}". `folders`, when given, receives
// the rel_path of every folder the scan entered below `root` (empty ones
// too), sorted.
// The source is listed and looked at through `calls` (null: the system's).
Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& root,
                                                 std::vector<std::string>* folders = nullptr,
                                                 std::vector<LeftOutEntry>* left_out = nullptr,
                                                 std::shared_ptr<const files::FileCalls> calls = nullptr);

// The rel_paths that more than one scanned file maps to (possible when
// names differ only in bytes that are not UTF-8). Such files are failed, not
// copied over each other.
std::vector<std::string> colliding_relative_paths(const std::vector<SourceFile>& files);

// The task rows of a new job: one per file and destination root, in that
// order. Two source files under one relative path would be copied onto one
// destination file, the second over the first: every task of both starts
// failed, so the copy steps pass them by.
std::vector<job_store::NewTask> new_task_rows(const std::vector<SourceFile>& files,
                                              const std::vector<std::filesystem::path>& dest_roots);

// A task row of one file on one destination.
struct TaskRef {
    std::string id;
    std::string dest_path;
    TaskStatus status = TaskStatus::Pending;
};

// Told on the run's own thread that a phase has ended, before the next one
// begins: source hashing (SourceVerify), the copy (Copying: every copy of a
// fresh run written, whether or not verification follows), verification
// with its retries (Verifying) and sealing (Sealing). The run waits for it.
using PhaseEndListener = std::function<void(OffloadPhase ended)>;

// What the scan phase hands on: the job's files, in scan order, their
// bytes, and the card's folders (rel_path, empty ones too).
struct ScannedSource {
    std::vector<SourceFile> files;
    std::uint64_t total_bytes = 0;
    std::vector<std::string> folders;
};

// What the resume's scan hands on, read from the job's task rows: the files
// this resume works on, the waiting ones still to copy, every file of the
// job to read back, and the job's own totals (every file of the job and its
// bytes: the run's figures, whatever is left to do).
struct ResumedSource {
    bool copy_mode = false;
    std::vector<SourceFile> work;
    std::uint64_t total_bytes = 0;
    std::vector<SourceFile> to_copy;
    std::vector<SourceFile> to_verify;
    std::uint64_t job_files = 0;
    std::uint64_t job_bytes = 0;
};

// The job's failed source files after the guard: all of them, and those on
// destinations whose drive is still there; and the destinations still there
// without a failed copy, in configuration order: each of them is checked by
// the final guard and sealed on its own, whatever the others' copies did.
struct FailureCount {
    std::uint64_t all = 0;
    std::uint64_t on_present_destinations = 0;
    std::vector<std::filesystem::path> sealable;
};

// Where the cloud step finds the provider's secret that the stored
// configuration leaves out (none: the secret stays as configured), and its
// storage time-outs.
struct CloudAccess {
    std::shared_ptr<CredentialStore> credentials;
    cloud_sync::Timeouts timeouts;
};

// What the process tells as it ends when a step is lent the run's
// destinations before they were opened (OffloadWorkflow::destinations).
inline constexpr const char* kDrivesNotOpenedText =
    "The run's destinations were asked for before they were opened (open_destinations or set_destinations)";

// The run context of one job: what is constant for the run (its
// configuration, the shared database through the task ledger, the sending
// end of its event channel, its two tokens, who is told of its phases' ends,
// the cloud step's secrets and time-outs) and the three collaborators it
// owns: the destination set (workflow/destinations.hpp), the task ledger
// (workflow/task_ledger.hpp) and the run's notes (workflow/run_notes.hpp).
//
// A fresh run (execute) and a resume (execute_resume) are the same list of
// phases, each a step of workflow/phases.hpp with its own input and output:
//
//   scan                 scan_phase / resume_scan_phase      -> ScannedSource / ResumedSource
//   source hashing       source_hash_phase / stored_reference -> ReferenceHashes
//   copy (and cascade)   copy_phase / resume_copy_phase      -> ReferenceHashes
//                        (one CopyDriver, workflow/copy_phase.hpp, one
//                        lane per destination: the direct copy from the
//                        card; in cascade mode, workflow/cascade.hpp, the
//                        same driver from the card to the primary alone,
//                        then from the primary copies to the secondaries)
//   verification         verification_phase / resume_verification_phase
//   guard                guard_phase                          -> FailureCount
//   media steps          run_media_steps
//   sealing              seal_phase                           -> the manifests
//   finishing            finish_phase                         -> OffloadResult
//
// The configuration, the database and the channel are set on construction;
// the listener, the credentials, the time-outs and the destinations (when
// the command opened them) by the runner before the run. A resume first
// takes the job's own algorithms into the configuration, from its rows;
// nothing else changes it. One run uses a context.
class OffloadWorkflow {
public:
    using EventSender = runtime::Sender<OffloadEvent>;
    // Every step runs on the run's own thread, one after the other; the
    // run's start is the zero point of every `elapsedSecs`.
    using Clock = std::chrono::steady_clock;

    // The configuration is normalised here (see normalize_config), so no run
    // ever sees an empty algorithm list or an unnormalised root.
    OffloadWorkflow(OffloadConfig config, db::SharedConnection db, EventSender event_tx, CancelToken cancel_token,
                    PauseToken pause_token);
    // Writes the task rows still queued.
    ~OffloadWorkflow();
    OffloadWorkflow(OffloadWorkflow&&) = delete;

    // --- the run and the resume

    // One new job from the scan of its source to its final status. An error
    // ends the run; the run itself then writes no status and sends nothing.
    Result<OffloadResult> execute();
    // Continues a job from its task rows: copies what is left to copy,
    // verifies every copy of the job, then the finishing steps and the final
    // status. An error ends the run, as in execute. The job's own algorithms
    // (its stored configuration) and those of its stored digests join the
    // configured ones first, so a resumed job's reads can be compared with
    // them.
    Result<OffloadResult> execute_resume();

    // --- constant for the run

    const OffloadConfig& config() const { return config_; }
    const CancelToken& cancel_token() const { return cancel_token_; }
    const PauseToken& pause_token() const { return pause_token_; }
    // The database, for what is not the job's task rows (the error log).
    const db::SharedConnection& db() const { return db_; }
    // Told on the run's own thread that a phase has ended.
    void set_phase_listener(PhaseEndListener listener) { on_phase_end_ = std::move(listener); }
    // Where the cloud step finds the provider's secret, which the stored
    // configuration leaves out (none: the secret stays as configured), and
    // its storage time-outs.
    void set_cloud_access(std::shared_ptr<CredentialStore> credentials, cloud_sync::Timeouts timeouts);
    CloudAccess cloud_access() const { return {credentials_, cloud_timeouts_}; }
    // The file calls of the run (files/file_calls.hpp; null: the system's):
    // the source's listing, stats and reads, and the destinations' folders,
    // which every write, synchronisation, rename, removal and read-back
    // below them goes through. Set before the run (and before its
    // destinations are opened); a test hands its wrapper of them here.
    void set_file_calls(std::shared_ptr<const files::FileCalls> calls) { file_calls_ = std::move(calls); }
    const std::shared_ptr<const files::FileCalls>& file_calls() const { return file_calls_; }

    // Queues the event; never waits, never fails (a gone receiver drops it).
    void emit(OffloadEvent event) const;
    // The phase the run's events last told, by a "phaseChanged" or a
    // "jobProgress" of this context or of a step it lent its parts to (PreFlight
    // before any): the phase the live card shows.
    OffloadPhase told_phase() const { return told_phase_.load(); }
    // Tells the listener, when set, that `phase` has ended (the queued task
    // rows written first).
    void phase_ended(OffloadPhase phase) const;
    // The pause gate: while paused sends "paused", waits in 200 ms steps and
    // sends "resumed" when cleared; fails with "Offload cancelled by user"
    // when cancelled (while paused: without "resumed").
    Status check_paused() const;

    // --- the collaborators

    // The destinations, opened by the command that checked the request
    // (none: the run opens them first thing). Before the run only.
    void set_destinations(std::shared_ptr<DestinationSet> destinations);
    // Opens the destinations (their folders made where missing) unless the
    // runner handed them over; fails as DestinationSet::open does. The run
    // calls it first thing; a test that calls a step on its own calls it
    // (or set_destinations) before it lends the step the context's parts.
    Status open_destinations();
    // The run's destinations, as opened by open_destinations or handed over
    // by set_destinations: nothing is opened here. Asked before either, the
    // process ends with kDrivesNotOpenedText (a step that went on would
    // work on drives the run neither checked nor holds). Only the run itself
    // changes what they know (a drive refused or settled): a read-only
    // context reads them.
    DestinationSet& destinations();
    const DestinationSet& destinations() const;
    // The same once they are open; none before.
    const DestinationSet* opened_destinations() const;
    // The job's task rows and the run's hold of the database; a read-only
    // context records no outcome.
    TaskLedger& tasks() { return *tasks_; }
    const TaskLedger& tasks() const { return *tasks_; }
    // What the run learnt so far.
    RunNotes& notes() { return notes_; }
    const RunNotes& notes() const { return notes_; }
    // Lets go of the source's card before the run tells the user it may be
    // removed (the cascade's release, the run's end): the card's probes are
    // stopped (their tools ended; what they did not get to is probed from
    // the copies) and its guard, with the descriptor it holds on the card,
    // is closed. From then on nothing of the run is open on the card, and
    // the card's loss is no longer the run's concern.
    void release_source();

private:
    OffloadConfig config_;
    db::SharedConnection db_;
    EventSender event_tx_;
    CancelToken cancel_token_;
    PauseToken pause_token_;
    PhaseEndListener on_phase_end_;
    std::shared_ptr<CredentialStore> credentials_;
    cloud_sync::Timeouts cloud_timeouts_;
    std::shared_ptr<const files::FileCalls> file_calls_;

    // One hold per drive and one batch of row writes for the whole run,
    // whichever of its steps narrows them; the phase its events last told.
    std::shared_ptr<DestinationSet> destinations_;
    std::shared_ptr<TaskLedger> tasks_;
    mutable std::atomic<OffloadPhase> told_phase_{OffloadPhase::PreFlight};
    RunNotes notes_;
    // Guards `destinations_`, set once before the steps use them.
    mutable std::mutex destinations_mutex_;
    // The opened destinations; the end of the process when there are none.
    DestinationSet& opened_or_end() const;
    // The run's drives, first thing: the destinations as the runner handed
    // them over, or opened now (their folders made where missing), and the
    // source's guard.
    Status open_run_drives();
};

}  // namespace korvel::workflow
