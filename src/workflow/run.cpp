// The spine of a fresh offload: scan, preflight, records, source hashing,
// copy, verification with one retry pass, the final guard, the finishing
// steps and the final status.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include "files/source_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "volume/volume.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;

std::uint64_t total_size(const std::vector<SourceFile>& files) {
    return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const SourceFile& f) { return sum + f.size; });
}

OffloadEvent phase_changed(OffloadPhase p, std::string message) {
    return Event::PhaseChanged{p, std::move(message), std::nullopt};
}

namespace {

// Whether the medium holding `path` is known to be a spinning disk. A
// virtual disk's rotation flag is the hypervisor's default, not a fact about
// the storage behind it, so it is not believed.
bool known_rotating(const fs::path& path) {
    const auto table = volume::read_mount_table();
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    const volume::MountEntry* entry = volume::find_containing_mount(table, ec ? path : real);
    if (!entry) return false;
    const volume::DeviceFacts facts = volume::mount_device_facts(*entry);
    // Without a block device (a network or memory file system) nothing is
    // known about rotation.
    if (!facts.has_device_node || facts.protocol == "VirtIO") return false;
    return facts.solid_state == false;
}

}  // namespace

std::size_t read_parallelism(const fs::path& path) {
    if (known_rotating(path)) return 1;
    // Twice the cores: the slow digests of the largest files then run side
    // by side instead of in rounds, so no core idles at the end of a phase.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(2 * cores, 2, 16);
}

Status set_job_status(const StepInput& in, JobStatus status) {
    // A pause keeps the job "paused" until it is continued: the run goes on
    // to its next gate and may change phase first, but that must not make a
    // paused job read as running. A pause sent before the job's row existed
    // found nothing to write, so the run writes "paused" itself. (Pausing
    // sets the flag before it writes "paused", and both this check and that
    // write hold the database: the ledger asks under its hold.)
    const bool running = status == JobStatus::Copying || status == JobStatus::Verifying;
    return in.tasks.set_job_status([&] { return running && in.pause.is_paused() ? JobStatus::Paused : status; });
}

Status check_destination_drives(const OffloadConfig& config) {
    for (const fs::path& dest : config.dest_paths)
        if (auto why = volume::unmounted_destination_problem(dest)) return fail(std::move(*why));
    return ok();
}

namespace {

// The space of a destination's volume, asked of its held folder (the
// folder's path may lead elsewhere by now); `df` by path only when the
// counts are not plausible.
Result<volume::VolumeSpaceInfo> destination_space(const Destination& d) {
    const struct statvfs vfs = KTRY(d.folder()->space());
    if (vfs.f_frsize == 0) return fail("Filesystem reported zero fragment size for {}", text::quoted(d.root()));
    if (auto info = volume::space_from_statvfs({vfs.f_blocks, vfs.f_bfree, vfs.f_bavail, vfs.f_frsize})) return *info;
    return volume::get_volume_space(d.root());
}

}  // namespace

Status preflight_space_check(const StepInput& in, const std::vector<SourceFile>& files) {
    const std::uint64_t required = total_size(files);
    for (const fs::path& dest : in.config.dest_paths) {
        // The destinations were made when the run's drives were opened; one
        // that could not be is the problem.
        const Destination* d = in.drives.find(dest);
        if (!d) continue;
        if (!d->usable()) return d->check();
        const volume::VolumeSpaceInfo space = KTRY(destination_space(*d));
        if (space.available_bytes < required)
            return fail("Insufficient space on {}: {} available, {} required", text::quoted(dest),
                        format_bytes(space.available_bytes), format_bytes(required));
    }
    return ok();
}

Result<OffloadResult> OffloadWorkflow::execute() {
    // However the run ends, nothing of it is open on the card afterwards.
    struct ReleaseSource {
        OffloadWorkflow& wf;
        ~ReleaseSource() { wf.release_source(); }
    } release_source_at_end{*this};
    RunState run;
    emit(
        Event::PhaseChanged{OffloadPhase::PreFlight, "Scanning source and checking destinations...", config_.job_name});
    KTRY(check_destination_drives(config_));
    // Every destination is held from here to its seal: a drive that leaves
    // during the scan is noticed, and nothing is made in the folder it
    // leaves behind.
    KTRY(open_run_drives());
    const StepInput in(*this);
    const ScannedSource source = KTRY(scan_phase(in, run));
    ReferenceHashes reference = KTRY(source_hash_phase(in, source, run));
    reference = KTRY(copy_phase(in, source, std::move(reference), run));
    KTRY(verification_phase(in, source.files, reference, run));
    const FailureCount failed = KTRY(guard_phase(in, source.files, reference, run));
    KTRY(run_media_steps(in, source.files, failed.all));
    std::vector<fs::path> manifests = KTRY(seal_phase(in, source.files, reference, failed, true));
    return finish_phase(in, cloud_access(), FinishRules{"Offload", false}, source.files.size(), source.total_bytes,
                        failed, std::move(manifests), std::move(reference), run);
}

// A change of the source tree is never an error of the run: it is reported,
// enters the warnings, and stops copying and verifying. A card that left
// ends the run.
Status check_source_tree(const StepInput& in, std::string_view stage, const std::vector<SourceFile>& files,
                         RunState& run) {
    KTRY(check_source(in));
    if (Status st = validate_source_tree_snapshot(in, stage, files); !st) {
        KTRY(check_source(in));
        in.notes.warn({WarningKind::SourceTreeChanged, {}, Error(st.error().top_message())});
        run.source_stable = false;
    }
    return ok();
}

namespace {

// Whether the card left (its drive is known and gone).
bool source_left(const StepInput& in) {
    const auto& card = in.notes.source_drive();
    return card && !card->still_there();
}

}  // namespace

Status fail_if_source_left(const StepInput& in) {
    if (!source_left(in)) return ok();
    KTRY(create_db_records(in, {}));
    return check_source(in);
}

namespace {

// The card's walk and its task rows, once the job's row is written.
Result<ScannedSource> scan_and_record(const StepInput& in) {
    ScannedSource source;
    std::vector<LeftOutEntry> left_out;
    auto scanned = scan_source(in, &source.folders, &left_out);
    // A card that left while it was scanned (what was walked is then its
    // empty mount folder, or nothing) ends the run as a card that leaves
    // later does: the job is recorded, and fails with the card's loss.
    if (!scanned || scanned->empty()) KTRY(fail_if_source_left(in));
    source.files = KTRY(std::move(scanned));
    if (source.files.empty())
        return fail("No files found in source directory: {}", text::quoted(in.config.source_path));
    // What the card holds that is not copied is told, so the job never
    // reads as complete without it.
    for (LeftOutEntry& entry : left_out) {
        std::string problem = fmt::format("{} is {} and was not copied: only files and folders are offloaded",
                                          text::quoted(entry.path), entry.why);
        KLOG_WARN(kLogTarget, "{}", problem);
        in.notes.warn({WarningKind::LeftOut, text::path_text(entry.path), Error(std::move(problem))});
        in.notes.note_left_out(std::move(entry));
    }
    source.total_bytes = total_size(source.files);

    if (Status space = preflight_space_check(in, source.files); !space) {
        const std::string& problem = space.error().top_message();
        KLOG_WARN(kLogTarget, "Preflight space check warning: {}", problem);
        in.notes.warn({WarningKind::SpaceShort, {}, space.error()});
    }

    KTRY(create_db_records(in, source.files));
    return source;
}

}  // namespace

Result<ScannedSource> scan_phase(const StepInput& in, RunState& run) {
    // The job is listed from here on, while its card is walked and its
    // tasks are written.
    const bool created = KTRY(create_job_record(in));
    auto scanned = scan_and_record(in);
    // A scan that fails before the card is recorded (a card that cannot be
    // walked, one with nothing to copy) leaves no job behind; a card that
    // left while it was walked leaves its job, failed with the card's loss.
    if (!scanned) {
        if (created && !source_left(in)) forget_job_record(in);
        return fail(std::move(scanned).error());
    }
    ScannedSource source = std::move(*scanned);
    // A drive that left during the scan fails its tasks now.
    KTRY(settle_lost_destinations(in));
    // The clips are probed from now on, beside the copy, while the card is
    // certainly there.
    start_card_probes(in, source.files);
    KTRY(check_source_tree(in, "preflight", source.files, run));

    KTRY(set_job_status(in, JobStatus::Copying));
    return source;
}

Result<ReferenceHashes> source_hash_phase(const StepInput& in, const ScannedSource& source, RunState& run) {
    if (!in.config.source_verify || !run.source_stable) return ReferenceHashes{};
    in.emit(phase_changed(OffloadPhase::SourceVerify, fmt::format("Hashing {} source files...", source.files.size())));
    ReferenceHashes reference = KTRY(hash_source_files(in, source.files, run.start));
    KTRY(check_source_tree(in, "source verification", source.files, run));
    in.phase_ended(OffloadPhase::SourceVerify);
    return reference;
}

Result<ReferenceHashes> copy_phase(const StepInput& in, const ScannedSource& source, ReferenceHashes reference,
                                   RunState& run) {
    const std::vector<SourceFile>& files = source.files;
    // The source tree was checked just before (after the scan's records, or
    // after its hashing) with nothing read or written since: a third walk
    // of the whole card here would only delay the first copy. Every file is
    // still checked against its snapshot before and after it is copied.
    if (run.source_stable) {
        if (in.config.cascade && in.config.dest_paths.size() >= 2) {
            KTRY(copy_with_cascade(in, files, source.total_bytes, run.start, reference));
        } else {
            in.emit(phase_changed(OffloadPhase::Copying, fmt::format("Copying {} files to {} destination(s)...",
                                                                     files.size(), in.config.dest_paths.size())));
            ReferenceHashes copy_hashes = KTRY(copy_all_files(in, files, source.total_bytes, run.start, false));
            if (!in.config.source_verify) reference = std::move(copy_hashes);
        }
        make_source_folders(in, source.folders);
    }
    KTRY(settle_lost_destinations(in));
    KTRY(check_destinations_left(in));
    in.phase_ended(OffloadPhase::Copying);
    return reference;
}

void make_source_folders(const StepInput& in, const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    for (std::size_t i = 0; i < in.drives.size(); ++i) {
        const Destination& d = in.drives.at(i);
        if (!d.usable() || d.lost()) continue;
        for (const std::string& rel : folders) {
            auto made = d.folder()->open_folder(rel, true);
            if (made) continue;
            // A drive that left is finished with its own text.
            if (d.lost()) break;
            in.notes.warn({WarningKind::FolderNotMade, rel,
                           Error(fmt::format("Cannot make folder {} on {}: {}", text::quoted(rel),
                                             text::quoted(d.root()), made.error().top_message()))});
        }
    }
}

Status verification_phase(const StepInput& in, const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                          RunState& run) {
    if (!in.config.post_verify || !run.source_stable) return ok();
    const bool cascade = in.config.cascade && in.config.dest_paths.size() >= 2;
    // A drive that left before its copies were read back is in the turn
    // too: nothing is read there, and each copy it holds fails with the
    // drive instead of standing as completed, never proven.
    const std::vector<fs::path> targets(in.config.dest_paths.begin() + (cascade ? 1 : 0), in.config.dest_paths.end());
    if (targets.empty()) return ok();

    KTRY(set_job_status(in, JobStatus::Verifying));
    in.emit(phase_changed(OffloadPhase::Verifying, cascade ? "Verifying secondary destination(s)..."
                                                           : "Re-reading destination files for verification..."));
    const std::uint64_t failures = KTRY(verify_dests_in_turn(in, files, targets, reference, run.start));
    if (failures > 0) {
        in.emit(phase_changed(OffloadPhase::Copying, fmt::format("Retrying {} verification failure(s)...", failures)));
        // Cascade mode retries the secondaries alone, from the primary.
        std::vector<SourceFile> retry;
        if (cascade) KTRY(retry_secondary_failures(in, files, reference, run.start));
        else retry = KTRY(prepare_retry_files(in, files));
        if (!retry.empty()) {
            RetryOutcome outcome = KTRY(retry_pass(in, retry, reference, run.start));
            for (std::string& failure : outcome.failures)
                in.notes.warn({WarningKind::ReadBackFailed, {}, Error(std::move(failure))});
            if (outcome.remaining > 0)
                in.notes.warn(
                    {WarningKind::StillFailed,
                     {},
                     Error(fmt::format("{} file(s) still failed after retry verification", outcome.remaining))});
        }
    }
    in.phase_ended(OffloadPhase::Verifying);
    return ok();
}

Result<RetryOutcome> retry_pass(const StepInput& in, const std::vector<SourceFile>& retry,
                                const ReferenceHashes& reference, Clock::time_point start) {
    KTRY(set_job_status(in, JobStatus::Copying));
    // Only the destinations that failed are written again: a good copy is
    // never replaced by a second read.
    const ReferenceHashes retry_hashes = KTRY(copy_to_waiting_destinations(in, retry, start, true));
    // A retried file is proven against what the card first read: a re-read
    // that differs fails the file instead of becoming its yardstick. The run
    // keeps its own hashes.
    ReferenceHashes retry_reference = reference;
    KTRY(reconcile_retry_hashes(in, retry, retry_hashes, retry_reference));
    KTRY(set_job_status(in, JobStatus::Verifying));
    in.emit(phase_changed(OffloadPhase::Verifying, fmt::format("Re-verifying {} retried file(s)...", retry.size())));
    RetryOutcome outcome;
    outcome.remaining = KTRY(verify_destinations(in, retry, retry_reference, outcome.failures, start));
    KTRY(mark_retry_successes(in, retry));
    return outcome;
}

Result<FailureCount> guard_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                 const ReferenceHashes& reference, RunState& run) {
    // No pause point lies ahead: the final check, proxies and seals run to
    // the end. A pause set before now is honoured here; a later one is
    // refused instead of answered as done.
    in.pause.close();
    KTRY(in.check_paused());
    KTRY(settle_lost_destinations(in));
    KTRY(check_destinations_left(in));
    // A copy is in place only where its folder lists its name.
    KTRY(prove_copies_listed(in));
    // A drive that left fails its own tasks, and a destination with a failed
    // copy is not sealed; every other destination is checked and sealed on
    // its own merits, whatever another's copies did.
    const auto count = [&in]() -> Result<FailureCount> {
        FailureCount failed;
        failed.all = KTRY(count_failed_tasks(in));
        failed.on_present_destinations = KTRY(count_failed_on_present_destinations(in));
        failed.sealable = KTRY(destinations_without_failures(in));
        return failed;
    };
    FailureCount failed = KTRY(count());
    if (in.config.post_verify && !failed.sealable.empty() && !files.empty()) {
        const std::uint64_t mismatches =
            KTRY(run_final_destination_guard(in, files, reference, run.start, failed.sealable));
        if (mismatches > 0) failed = KTRY(count());
    }
    return failed;
}

Result<std::vector<fs::path>> seal_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                         const ReferenceHashes& reference, const FailureCount& failed, bool tell_end) {
    if (!in.config.generate_mhl || failed.sealable.empty()) return std::vector<fs::path>{};
    in.emit(phase_changed(OffloadPhase::Sealing, "Generating ASC MHL manifests..."));
    std::vector<fs::path> manifests = KTRY(seal_mhl(in, files, reference, failed.sealable));
    if (tell_end) in.phase_ended(OffloadPhase::Sealing);
    return manifests;
}

Result<OffloadResult> finish_phase(const StepInput& in, const CloudAccess& cloud, FinishRules rules, std::uint64_t n,
                                   std::uint64_t total, const FailureCount& failed, std::vector<fs::path> manifests,
                                   ReferenceHashes reference, RunState& run) {
    KTRY(finish_after_sealing(in, cloud, failed.all, manifests));
    const double duration = std::chrono::duration<double>(Clock::now() - run.start).count();

    const job_store::JobProgress progress = KTRY(in.tasks.kept_progress());
    const job_store::DoneSources done = KTRY(in.tasks.done_sources());
    // A job that copied nothing to any destination has failed, whatever it
    // tried: it ends as a failure with the first cause on each destination.
    if (progress.total_tasks > 0 && progress.completed_tasks == 0 && failed.all > 0) {
        const std::string causes = in.notes.first_causes_text(in.config.dest_paths);
        return fail(
            Error(ErrorKind::Io,
                  fmt::format("Nothing was copied to any destination: {} of {} copies failed{}{}",
                              progress.failed_tasks, progress.total_tasks, causes.empty() ? "" : ". ", causes)));
    }
    // A copy still marked copying or verifying was never proven here: the
    // job cannot end as if it had been.
    if (rules.count_unproven && progress.active_tasks > 0)
        in.notes.warn(
            {WarningKind::LeftUnproven,
             {},
             Error(fmt::format("{} task(s) left copying or verifying were not proven", progress.active_tasks))});

    KTRY(settle_lost_destinations(in));
    KTRY(check_destinations_left(in));
    // The run's end tells the user the card may go: nothing of it is open
    // there from now on.
    in.release_source();
    const std::size_t warnings = in.notes.status_warnings().size();
    const bool clean = failed.all == 0 && progress.pending_tasks == 0 &&
                       (!rules.count_unproven || progress.failed_tasks == 0) && warnings == 0;
    const JobStatus status = clean ? JobStatus::Completed : JobStatus::CompletedWithErrors;
    KTRY(set_job_status(in, status));

    if (clean)
        in.emit(phase_changed(OffloadPhase::Complete, fmt::format("{} complete: {} files, {} in {:.1f}s", rules.label,
                                                                  n, format_bytes(total), duration)));
    else
        in.emit(phase_changed(OffloadPhase::Failed,
                              fmt::format("{} finished with {} error(s)", rules.label, failed.all + warnings)));

    const auto [files, bytes] = rules.job_totals.value_or(std::pair{n, total});
    return complete_run(in, status, {files, bytes, failed.all, done.files, done.bytes}, duration, std::move(manifests),
                        std::move(reference));
}

Status finish_after_sealing(const StepInput& in, const CloudAccess& cloud, std::uint64_t failed,
                            const std::vector<fs::path>& manifests) {
    if (const std::uint64_t cleaned = cleanup_appledouble_sidecars_in_destinations(in); cleaned > 0)
        KLOG_INFO(kLogTarget, "Cleaned {} AppleDouble sidecar file(s) from destination(s)", cleaned);
    if (in.config.cloud_config.enabled && failed == 0) return run_cloud_sync(in, cloud, manifests);
    return ok();
}

// The last step of a fresh run and of a resume: the "complete" event, then
// the run's outcome for its runner.
OffloadResult complete_run(const StepInput& in, JobStatus status, const RunTotals& totals, double duration,
                           std::vector<fs::path> manifests, ReferenceHashes reference) {
    Event::Complete complete;
    complete.total_files = totals.files;
    complete.total_bytes = totals.bytes;
    complete.duration_secs = duration;
    for (const fs::path& m : manifests) complete.mhl_paths.push_back(text::path_text(m));
    complete.failed_files = totals.failed;
    complete.completed_files = totals.completed_files;
    complete.completed_bytes = totals.completed_bytes;
    // The end as the job's rows hold it, which the job list, the report and
    // the mail tell too.
    EndAccount end = end_account(in, status, manifests);
    complete.status = job_store::to_text(end.status);
    complete.destinations = std::move(end.destinations);
    in.emit(std::move(complete));

    OffloadResult result;
    result.job_id = in.config.job_id;
    result.final_status = end.status;
    result.total_files = totals.files;
    result.total_bytes = totals.bytes;
    result.failed_files = totals.failed;
    result.duration_secs = duration;
    result.mhl_paths = std::move(manifests);
    // A failed upload is told with the run's warnings (the mail lists them)
    // without having made the job's status.
    result.warnings = in.notes.outcome_warnings();
    result.reference_hashes = std::move(reference);
    result.cloud_failures = in.notes.cloud_failures();
    result.left_out = in.notes.left_out();
    result.proxy_failures = in.notes.proxy_problems();
    for (const fs::path& root : in.config.dest_paths)
        if (const Error* cause = in.notes.first_cause(root)) result.destination_causes.emplace_back(root, *cause);
    for (const auto& [dest, source] : in.tasks.mismatched()) result.mismatched_copies.insert(dest);
    return result;
}

}  // namespace korvel::workflow
