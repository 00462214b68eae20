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
#include "hash/hash_engine.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "workflow/events.hpp"
#include "workflow/offload_config.hpp"
#include "workflow/row_batch.hpp"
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

// The error of a user's cancellation: kind Cancelled, whatever contexts it
// was wrapped in. Its text is kCancelledMessage.
inline constexpr std::string_view kCancelledMessage = hash_engine::kCancelledMessage;
using hash_engine::fail_cancelled;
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

    // Follows links. Fails with "Cannot stat file: {}" (the system error as
    // the cause) or "Expected regular file: {}".
    static Result<FileSnapshot> read(const std::filesystem::path& path);
    // The same for a destination file, through its held folder (the
    // file's path names it in the texts).
    static Result<FileSnapshot> read(const copy_engine::DestFile& file);
    // "size changed from {} to {}", "modification time changed", or none
    // (also when either side has no time).
    static std::optional<std::string> mismatch_detail(const FileSnapshot& earlier, const FileSnapshot& later);

    bool operator==(const FileSnapshot&) const = default;
};

// One regular file of the source; every step identifies a file by it.
struct SourceFile {
    std::string rel_path;        // below the source folder, "/"-joined UTF-8 text
    std::filesystem::path path;  // absolute
    std::uint64_t size = 0;      // when listed
    std::optional<FileSnapshot> snapshot;

    bool operator==(const SourceFile&) const = default;
};

// rel_path to that file's digests: the yardstick of verification and the
// content of the hash lists.
using ReferenceHashes = std::map<std::string, std::vector<hash_engine::HashResult>>;

// What a successful run returns to its runner.
// An entry of the source that the scan leaves out though the card holds it
// (a FIFO, a socket, a device, a symbolic link that leads round in a loop),
// and why, as a run tells it: "a named pipe".
struct LeftOutEntry {
    std::filesystem::path path;
    std::string why;
};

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
    std::vector<std::pair<std::filesystem::path, std::string>> destination_causes;
    // The failed uploads of the cloud step: the local file (empty when the
    // client could not be made) and the cause. Their warnings are among
    // `warnings`; the local copies do not depend on them, nor does the job's
    // status.
    std::vector<std::pair<std::string, std::string>> cloud_failures;
    // What the source held that the scan left out (not regular files); each
    // is also among `warnings`.
    std::vector<LeftOutEntry> left_out;
    // The status the run wrote as the job's last: "completed" or
    // "completed_with_errors".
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
Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& root,
                                                 std::vector<std::string>* folders = nullptr,
                                                 std::vector<LeftOutEntry>* left_out = nullptr);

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

class VerifyAhead;
class CardProbes;
namespace detail {
class JobTasks;
class CopyPhase;
class CascadePhase;
struct VerifySteps;
}  // namespace detail

// A task row of one file on one destination.
struct TaskRef {
    std::string id;
    std::string dest_path;
    job_store::TaskStatus status = job_store::TaskStatus::Pending;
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

// The run context of one job, and its phases.
//
// A fresh run (execute) and a resume (execute_resume) are the same list of
// phases, each with its own input and output:
//
//   scan                 scan_phase / resume_scan_phase      -> ScannedSource / ResumedSource
//   source hashing       source_hash_phase / stored_reference -> ReferenceHashes
//   copy (and cascade)   copy_phase / resume_copy_phase      -> ReferenceHashes
//                        (the direct copy is a CopyPhase, one lane per
//                        destination; in cascade mode the primary copy is a
//                        CopyPhase on the primary alone and the cascade a
//                        CascadePhase, in cascade.cpp)
//   verification         verification_phase / resume_verification_phase
//   guard                guard_phase                          -> FailureCount
//   media steps          run_media_steps
//   sealing              seal_phase                           -> the manifests
//   finishing            finish_phase                         -> OffloadResult
//
// The context is its configuration, the shared database, the sending end of
// its event channel and its two tokens, all constant after construction; who
// is told of its phases' ends and the cloud step's secrets and time-outs,
// set by the runner before the run; and what the run learns on the way
// (RunNotes, per destination where it concerns one). One run uses it.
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
    // Writes the task rows still queued (see defer_row).
    ~OffloadWorkflow();

    // --- constant after construction
    const OffloadConfig config;
    const db::SharedConnection db;
    const EventSender event_tx;
    const CancelToken cancel_token;
    const PauseToken pause_token;

    // --- set by the runner before the run
    PhaseEndListener on_phase_end;
    // Where the cloud step finds the provider's secret, which the stored
    // configuration leaves out (none: the secret stays as configured).
    std::shared_ptr<CredentialStore> credentials;
    // The storage time-outs of the cloud step.
    cloud_sync::Timeouts cloud_timeouts;
    // The destinations, opened by the command that checked the request
    // (none: the run opens them first thing). Shared with the narrowed runs
    // of a resume's copy step: one hold per drive for the whole run.
    mutable std::shared_ptr<DestinationSet> destinations;
    // The run's destinations; opened here when a step is called before the
    // run opened them (a set without the folders that overlap, when two do).
    DestinationSet& destination_set() const;

    // --- the run and the resume

    // One new job from the scan of its source to its final status. An error
    // ends the run; the run itself then writes no status and sends nothing.
    Result<OffloadResult> execute();
    // Continues a job from its task rows: copies what is left to copy,
    // verifies every copy of the job, then the finishing steps and the final
    // status. An error ends the run, as in execute. The job's own algorithms
    // (its stored configuration) and those of its stored digests join the
    // configured ones, so a resumed job's reads can be compared with them.
    Result<OffloadResult> execute_resume();

    // --- run records and source scan

    // scan_source_tree of the configured source folder.
    Result<std::vector<SourceFile>> scan_source(std::vector<std::string>* folders = nullptr,
                                                std::vector<LeftOutEntry>* left_out = nullptr) const;
    // Queues the event; never waits, never fails (a gone receiver drops it).
    void emit(OffloadEvent event) const;
    // Tells on_phase_end, when set, that `phase` has ended.
    void phase_ended(OffloadPhase phase) const;
    // The pause gate: while paused sends "paused", waits in 200 ms steps and
    // sends "resumed" when cleared; fails with "Offload cancelled by user"
    // when cancelled (while paused: without "resumed").
    Status check_paused() const;

    // --- job records and task queries

    // The jobs row, one copy_tasks row per file and destination (file by
    // file in scan order, destinations in configuration order). Files that
    // share a relative path with another are failed at once with a warning.
    Status create_db_records(const std::vector<SourceFile>& files) const;
    // The digests stored with any task of the file; none when there are none
    // or the query fails.
    Result<std::optional<std::vector<hash_engine::HashResult>>> load_hash_from_db(const SourceFile& file) const;
    // Source files with at least one failed task.
    Result<std::uint64_t> count_failed_tasks() const;
    // Resets the interrupted tasks below the retry limit to "pending",
    // removes their destination and temporary files, and answers their
    // files in scan order.
    Result<std::vector<SourceFile>> prepare_retry_files(const std::vector<SourceFile>& files) const;
    // Resets the failed tasks on one destination to "pending" and answers
    // their files.
    Result<std::vector<SourceFile>> prepare_retry_files_for_dest(const std::vector<SourceFile>& files,
                                                                 const std::filesystem::path& dest_root) const;
    // Notes "Round {} retry succeeded" on the completed tasks of the files
    // that failed before.
    Status mark_retry_successes(const std::vector<SourceFile>& files) const;
    // True when the file has non-skipped tasks and all of them failed.
    Result<bool> all_tasks_failed_for_source(const SourceFile& file) const;
    // Fails every non-skipped task of the file with `message`.
    Status mark_tasks_failed_for_source(const SourceFile& file, std::string_view message) const;
    // The file's task on one destination root (matched by the exact,
    // case-sensitive prefix "<root>/"), first in insertion order.
    Result<std::optional<TaskRef>> find_task_on_dest(const SourceFile& file,
                                                     const std::filesystem::path& dest_root) const;

    // --- the steps of the phases (workflow/run.hpp has the free helpers)

    // Creates missing destinations and compares each volume's free space
    // with the whole total; the first problem found.
    Status preflight_space_check(const std::vector<SourceFile>& files) const;

    // Hashes every file once (several files at a time where the medium
    // allows), checking each against its scan snapshot before and after;
    // changed or unreadable files are left out. Each hashed file's pages are
    // dropped from the cache afterwards, so the copy reads the medium again.
    Result<ReferenceHashes> hash_source_files(const std::vector<SourceFile>& files, Clock::time_point start);

    // The direct copy: every file to all destinations in one read, with the
    // user's conflict decisions; answers the digests computed while copying.
    Result<ReferenceHashes> copy_all_files(const std::vector<SourceFile>& files, std::uint64_t total_size,
                                           Clock::time_point start, bool retry_round);

    // Reads back every copy on one destination (from the medium) and
    // compares it with the reference; answers the number of failures.
    Result<std::uint64_t> verify_single_dest(const std::vector<SourceFile>& files,
                                             const std::filesystem::path& dest_root, const ReferenceHashes& reference,
                                             Clock::time_point start) const;
    // verify_single_dest on each root in turn (events and records exactly
    // so), with the reading of all of them done together; answers the sum.
    Result<std::uint64_t> verify_dests_in_turn(const std::vector<SourceFile>& files,
                                               const std::vector<std::filesystem::path>& roots,
                                               const ReferenceHashes& reference, Clock::time_point start) const;
    // The same for the files on every destination of the job, appending a
    // text per failure to `failures`. `from_medium` false lets the reads come
    // from the page cache (the final guard, which guards against change).
    Result<std::uint64_t> verify_destinations(const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                                              std::vector<std::string>& failures, Clock::time_point start,
                                              bool from_medium = true) const;
    // The file against its scan snapshot; a change (or a file no longer
    // readable) fails its non-skipped tasks and answers the change's text.
    Status validate_source_snapshot(const SourceFile& file, std::string_view stage) const;
    // The whole source tree against the scan; a change fails every listed
    // file's non-skipped tasks and answers the changes' text.
    Status validate_source_tree_snapshot(std::string_view stage, const std::vector<SourceFile>& files) const;
    // Every destination file on `roots` (all destinations when empty) read
    // and hashed once more at the end (the cache may answer); failure texts
    // enter `warnings`. Answers the failures.
    Result<std::uint64_t> run_final_destination_guard(const std::vector<SourceFile>& files,
                                                      const ReferenceHashes& reference,
                                                      std::vector<std::string>& warnings, Clock::time_point start,
                                                      const std::vector<std::filesystem::path>& roots = {}) const;

    // The destinations whose drive is still there and that hold no failed
    // copy of this job, in configuration order.
    Result<std::vector<std::filesystem::path>> destinations_without_failures() const;
    // One ASC MHL generation per destination of `roots` of the copies this
    // job made there; on the first destination it lists the job's proxies
    // too, with their digests read back from the drive. A destination that
    // cannot be sealed is a warning (event and `warnings`). Answers the
    // manifests written, in destination order.
    Result<std::vector<std::filesystem::path>> seal_mhl(const std::vector<SourceFile>& files,
                                                        const ReferenceHashes& reference,
                                                        std::vector<std::string>& warnings,
                                                        const std::vector<std::filesystem::path>& roots) const;
    // Removes the AppleDouble ("._") sidecars of the files this job wrote
    // and of the folders it created; answers how many.
    std::uint64_t cleanup_appledouble_sidecars_in_destinations() const;

    // --- media steps (workflow/media_steps.cpp), after verification

    // record_clip_metadata of the files from their copies, record_thumbnails,
    // then run_transcoding when the job asks for proxies and no file failed.
    // Fails only with the cancellation error, when the run was terminated
    // meanwhile.
    Status run_media_steps(const std::vector<SourceFile>& files, std::uint64_t failed) const;
    // Starts probing the card's clips on workers of their own, beside the
    // source hashing and the copy; each result is stored with its clip's
    // task rows as it comes, in clip order.
    void start_card_probes(const std::vector<SourceFile>& files);
    // Ends the card's probes: none is started from now on, the running ones
    // are stopped, and what they found is stored. Called when the card is
    // released and before the media steps; a clip left unprobed is probed
    // from its verified copy.
    void stop_card_probes() const;
    // Probes every clip not yet described (and not read to its end from the
    // card) from its verified copy on the first destination, and stores its
    // clip metadata with the clip's task rows. Best effort: nothing here
    // fails the run.
    void record_clip_metadata(const std::vector<SourceFile>& files) const;
    // The still of every described clip that has none yet, made from its
    // verified copy on the first destination; a clip without one is a
    // warning.
    void record_thumbnails(const std::vector<SourceFile>& files) const;
    // The file's copy on the first destination when its task there is
    // completed (so verified, when verification is on).
    std::optional<std::filesystem::path> verified_primary_copy(const SourceFile& file) const;
    // One proxy per clip (a frame sequence's from its frames, where ffmpeg
    // reads their format), from its copy on the first destination into
    // "Proxies" there (below the clip's own folder), with the "Transcoding"
    // phase and the proxy events; a clip that fails is a warning.
    void run_transcoding(const std::vector<SourceFile>& files) const;
    // The job's files with a completed or skipped task, from its rows.
    Result<std::vector<SourceFile>> finished_job_files() const;

    // --- primary copy and cascade (workflow/cascade.cpp)
    //
    // Cascade mode copies every file to the primary (the first destination)
    // alone, verifies the primary copies, tells the user the card may be
    // released, and only then fills the secondary destinations from the
    // primary copies.

    // Every file to the primary alone, several in flight as in the direct
    // copy (workflow/copy_phase.cpp); answers the digests of the reads.
    Result<ReferenceHashes> copy_to_primary(const std::vector<SourceFile>& files, std::uint64_t total_size,
                                            Clock::time_point start);
    // Every file from its primary copy to the secondaries whose tasks are
    // pending; a file without a completed primary copy is not cascaded.
    Status cascade_from_primary(const std::vector<SourceFile>& files, std::uint64_t total_size,
                                Clock::time_point start);
    // The cascade branch of the run's copy step: the primary copy, its
    // verification with one retry from the source, "sourceReleased" only when
    // every file's primary copy is completed (and verified when verification
    // is on), then the cascade. `reference` becomes the copy hashes when the
    // source was not hashed.
    Status copy_with_cascade(const std::vector<SourceFile>& files, std::uint64_t total_size, Clock::time_point start,
                             ReferenceHashes& reference);
    // The retry pass of cascade mode: only tasks on the secondaries are
    // reset and copied again from the primary, then re-verified.
    Status retry_secondary_failures(const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                                    Clock::time_point start);
    // Resets the interrupted tasks on the secondary destinations below the
    // retry limit to "pending" (their old copies stay until replaced) and
    // answers their files; primary tasks are never touched.
    Result<std::vector<SourceFile>> prepare_secondary_retry_files(const std::vector<SourceFile>& files) const;
    // Takes the digests of a retry's re-read into `reference`: added where
    // the file had none; where they differ from the file's reference the
    // source did not read the same twice, and the file is failed ("Source
    // read unstable: ...") rather than given a new yardstick. With
    // `only_root`, only the file's task on that destination is failed.
    Status reconcile_retry_hashes(const std::vector<SourceFile>& retried, const ReferenceHashes& retry_hashes,
                                  ReferenceHashes& reference,
                                  const std::optional<std::filesystem::path>& only_root = std::nullopt) const;

    // One hold of the shared connection for one step (never across a wait);
    // a poisoned lock fails with "poisoned lock: another task failed inside".
    // The task rows queued by defer_row are written first.
    Result<Locked<db::Connection>::Guard> lock_db() const;
    // Queues a write of task rows into the run's batch (workflow/
    // row_batch.hpp), written with the next ones in one transaction; a full
    // batch is written at once.
    Status defer_row(detail::RowBatch::Write write) const;
    // Writes the queued task rows now: before the run waits for anything.
    Status flush_rows() const;

private:
    friend class detail::CopyPhase;
    friend class detail::CascadePhase;
    friend struct detail::VerifySteps;

    // What the phases of one run carry from one to the next besides their
    // typed outputs: the start, the warnings gathered so far, and whether
    // the source stayed as scanned.
    struct RunLedger {
        Clock::time_point start = Clock::now();
        std::vector<std::string> warnings;
        bool source_stable = true;
    };
    // How the finishing phase words and judges the end of the run.
    struct FinishRules {
        std::string_view label;  // "Offload" or "Resume"
        // A resume also counts its failed rows and warns of copies left
        // copying or verifying, which it never proved.
        bool count_unproven = false;
        // The job's own files and bytes, when the run worked on fewer (a
        // resume): the figures the run ends with. None: the run's own.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> job_totals;
    };

    // --- the phases of a fresh run (workflow/run.cpp)

    // "preFlight": the drives, the scan, the space check (a warning), the
    // job's rows, the drives' record, the clips' metadata from the card and
    // the tree check; then the job is "copying".
    Result<ScannedSource> scan_phase(RunLedger& run);
    // The source tree against the scan at `stage`: a card that left ends the
    // run, a change is a warning and makes the source unstable.
    Status check_source_tree(std::string_view stage, const std::vector<SourceFile>& files, RunLedger& run) const;
    // The source's own read, when the job asks for it and the source held.
    Result<ReferenceHashes> source_hash_phase(const ScannedSource& source, RunLedger& run);
    // The copy, direct or cascaded, then the lost drives settled; answers the
    // reference (the copies' digests when the source was not hashed).
    Result<ReferenceHashes> copy_phase(const ScannedSource& source, ReferenceHashes reference, RunLedger& run);
    // Every folder of the card (`folders`, rel_paths) made at each
    // destination still there, through its held folder, so the copy is the
    // card's tree with its empty folders; one that cannot be made is a
    // warning of the run.
    void make_source_folders(const std::vector<std::string>& folders, RunLedger& run) const;
    // Every copy read back (the secondaries alone in cascade mode), with one
    // retry pass of the failed copies.
    Status verification_phase(const std::vector<SourceFile>& files, const ReferenceHashes& reference, RunLedger& run);

    // --- the phases of a resume (workflow/resume.cpp)

    // The resume on a context with the job's own algorithms.
    Result<OffloadResult> resume_phases();
    // The job's recorded drives against those its destinations lie on now:
    // a destination on another drive is refused for the run ("{} is not on
    // the drive this job was written to", also a warning); a job without
    // a record gets one of the drives now there.
    Status check_job_drives();
    // The job reopened, its files rebuilt from its rows; waiting files that
    // changed size are failed and left out.
    Result<ResumedSource> resume_scan_phase();
    // The digests already stored for the files: the yardstick of a resume.
    Result<ReferenceHashes> stored_reference(const std::vector<SourceFile>& files) const;
    // The waiting copies made; their reads reconciled with the reference.
    Result<ReferenceHashes> resume_copy_phase(const ResumedSource& source, ReferenceHashes reference,
                                              const RunLedger& run);
    Status resume_verification_phase(const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                                     RunLedger& run);
    // Every finished file of the job, also those copied before the
    // interruption, with the digests it was proven against.
    Result<std::pair<std::vector<SourceFile>, ReferenceHashes>> sealed_job_files(
        const ReferenceHashes& reference) const;

    // --- the phases both share

    // What one retry pass of failed copies left failed, and their texts.
    struct RetryOutcome {
        std::uint64_t remaining = 0;
        std::vector<std::string> failures;
    };
    // The failed copies of `retry` written again where they wait, their
    // reads reconciled with (a copy of) the reference, and read back.
    Result<RetryOutcome> retry_pass(const std::vector<SourceFile>& retry, const ReferenceHashes& reference,
                                    Clock::time_point start);
    // The lost drives settled, the failures counted, and, when verification
    // is on, the final guard of the destinations without a failed copy.
    Result<FailureCount> guard_phase(const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                                     RunLedger& run);
    // "sealing" when the job asks for hash lists and a destination is left
    // without a failed copy: each such destination is sealed; the listener
    // is told its end when `tell_end`.
    Result<std::vector<std::filesystem::path>> seal_phase(const std::vector<SourceFile>& files,
                                                          const ReferenceHashes& reference, const FailureCount& failed,
                                                          bool tell_end, RunLedger& run);
    // The finishing steps after sealing, the final status, its phase event
    // and "complete"; answers the run's outcome.
    Result<OffloadResult> finish_phase(FinishRules rules, std::uint64_t n, std::uint64_t total,
                                       const FailureCount& failed, std::vector<std::filesystem::path> manifests,
                                       ReferenceHashes reference, RunLedger& run);

    // A warning that also enters the run's warnings, so the job cannot end
    // "completed" (shared by execute and execute_resume).
    void add_run_warning(std::string text, std::vector<std::string>& warnings) const;
    // After sealing: the "._" clean-up and, when nothing failed, the cloud
    // step with the run's hash lists (its error ends the run).
    Status finish_after_sealing(std::uint64_t failed, const std::vector<std::filesystem::path>& manifests);
    // The cloud step (workflow/cloud_step.cpp), when the job's cloud upload
    // is enabled: the hash lists, then the tasks' thumbnails and, when
    // asked, their proxies, one upload after another. A failed upload is a
    // warning, noted for the run's outcome; only a database error reading
    // the lists fails the step.
    Status run_cloud_sync(const std::vector<std::filesystem::path>& manifests);
    // The figures a run ends with: the job's files and bytes, the files with
    // a failed copy, and the files all of whose copies were made with their
    // bytes.
    struct RunTotals {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        std::uint64_t failed = 0;
        std::uint64_t completed_files = 0;
        std::uint64_t completed_bytes = 0;
    };
    // Sends "complete" and builds the outcome (shared by execute and
    // execute_resume).
    OffloadResult complete_run(JobStatus status, const RunTotals& totals, double duration,
                               std::vector<std::filesystem::path> manifests, std::vector<std::string> warnings,
                               ReferenceHashes reference) const;
    Status set_job_status(job_store::JobStatus status) const;
    // Fails with the text naming the drive when a destination lies on a
    // drive that is not mounted (volume::unmounted_drive): its folders would
    // otherwise be made on the system disk and filled there.
    Status check_destination_drives() const;
    // --- drives that leave during the run (workflow/drives.cpp)
    //
    // The run holds every destination as the drive it lies on (its
    // DestinationSet, workflow/destinations.hpp) and the source's card by a
    // guard of its own. A destination whose drive left is finished for the
    // run; a source whose card left ends it.

    // The run's drives, first thing: the destinations as the runner handed
    // them over, or opened now (their folders made where missing), and the
    // source's guard.
    Status open_drives();
    // The destination of a configured folder: its `check` ("Drive {} is no
    // longer mounted: {}" once its drive left). A folder the set does not
    // know passes.
    Status check_destination(const std::filesystem::path& root) const;
    // Whether the destination's drive left (asking it again).
    bool destination_lost(const std::filesystem::path& root) const;
    // For every destination whose drive left and that was not yet settled:
    // each of its tasks still waiting, copying or verifying is failed with
    // the drive's text, and a warning names the drive. `tasks`, when given,
    // is kept in step. The drives are asked before the database is locked.
    Status settle_lost_destinations(detail::JobTasks* tasks = nullptr);
    // Whether a destination file lies on a destination whose drive left.
    bool on_lost_destination(std::string_view dest_file) const;
    // Whether every destination's drive left (the run has nowhere left to
    // write).
    bool no_destination_left() const;
    // Fails with the lost drives' texts when no destination is left.
    Status check_destinations_left() const;
    // Source files with a failed task on a destination whose drive is still
    // there: the failures that keep those destinations from being sealed.
    // The drives are asked before the database is locked.
    Result<std::uint64_t> count_failed_on_present_destinations() const;
    // Fails with "Source {} is no longer mounted" (the card, quoted) once the
    // source's card left, after failing every task still waiting or being
    // copied with that text. The failure carries the coded error of the
    // source's loss (E1406) for the error log.
    Status check_source() const;
    // Remembers the folders that writing `dest_file` below `dest_root` will
    // create, for the sidecar clean-up.
    void note_created_folders(const std::filesystem::path& dest_root, const std::filesystem::path& dest_file);

    // What this run learnt on the way, for its later steps.
    struct RunNotes {
        // Folders below a destination root that this run's copies created.
        std::vector<std::filesystem::path> created_folders;
        // Files (rel_path) whose source this run found changed: their copies
        // are never called verified, whatever they hold.
        std::set<std::string> changed_sources;
        // The copies read back while later files were being copied
        // (workflow/verify_ahead.hpp), for the verification that follows.
        std::shared_ptr<VerifyAhead> verify_ahead;
        // The first copy failure's own text on each destination root.
        std::map<std::filesystem::path, std::string> first_causes;
        // The guard of the source's card (none when it could not be
        // opened), shared with the narrowed runs of a resume's copy step
        // as the destinations are.
        std::shared_ptr<const volume::MountGuard> source_drive;
        // The cloud step's failed uploads (file, cause) and their warnings.
        std::vector<std::pair<std::string, std::string>> cloud_failures;
        std::vector<std::string> cloud_warnings;
        // What the scan left out of the source.
        std::vector<LeftOutEntry> left_out;
        // The copies whose last read-back differed from the source
        // (destination file to its source's text), so the job's end can tell
        // a hash mismatch from a copy not made. Kept in step with each
        // row's last outcome; shared, as the verification records through a
        // const run.
        std::shared_ptr<std::map<std::string, std::string>> mismatched =
            std::make_shared<std::map<std::string, std::string>>();
        // A resume's copy step told against the whole job: the files (and
        // their bytes) already done before the step, and the job's totals;
        // the step's narrowed runs add what they did. None: a step tells its
        // own files.
        struct ProgressFrame {
            std::uint64_t files_before = 0;
            std::uint64_t bytes_before = 0;
            std::uint64_t total_files = 0;
            std::uint64_t total_bytes = 0;
        };
        std::shared_ptr<ProgressFrame> frame;
        // The probes of the card's clips while it is there.
        std::shared_ptr<CardProbes> card_probes;
    };
    RunNotes notes_;
    // The task-row writes queued by the steps; shared with the narrowed
    // runs made from this one, so every write keeps its order.
    std::shared_ptr<detail::RowBatch> rows_ = std::make_shared<detail::RowBatch>();
    // Guards the opening of `destinations` on first use.
    mutable std::mutex destinations_mutex_;

    // Keeps `cause` as the first failure of the destination that holds
    // `dest_file`, unless that destination already has one.
    void note_copy_failure(const std::filesystem::path& dest_file, std::string_view cause);
    // The first failure noted on one destination root.
    std::optional<std::string> first_cause(const std::filesystem::path& root) const;
    // "First failure on {root}: {cause}" for each destination with one, in
    // destination order, joined by "; "; empty when none failed.
    std::string first_causes_text() const;

    // Cascade and resume helpers (workflow/cascade.cpp, workflow/resume.cpp).
    Result<bool> all_primary_copies_completed(const std::vector<SourceFile>& files) const;
    // The job's own algorithms (its stored configuration) plus those of its
    // stored digests, so a resumed job's reads can be compared with them.
    Result<std::vector<hash_engine::HashAlgorithm>> job_hash_algorithms() const;
    // The direct copy of each file to only those destinations where its task
    // still waits for a copy, leaving finished copies alone.
    Result<ReferenceHashes> copy_to_waiting_destinations(const std::vector<SourceFile>& files, Clock::time_point start,
                                                         bool retry_round);
};

}  // namespace korvel::workflow
