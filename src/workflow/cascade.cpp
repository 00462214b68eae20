// Cascade mode: every file first to the primary destination alone, the
// primary copies proven, the card released, and only then the secondary
// destinations filled from the primary copies.
//
// The card may be formatted once "sourceReleased" is sent, so that event
// stands for a fact: every file of the job has a completed primary copy, read
// back and matched with its reference when verification is on. Nothing in
// this mode ever removes a good copy: the retry pass touches secondary tasks
// only, a cascade write replaces an old secondary file only by the atomic
// rename of a complete new copy, and a destination that already holds its
// finished copy is not written again.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "copy_engine/copy_engine.hpp"
#include "files/source_paths.hpp"
#include "util/cancel.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/copy_slots.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/read_ahead.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"
#include "workflow/verify_ahead.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using hash_engine::HashResult;
using job_store::TaskStatus;

namespace {

// The destination root a task's file lies below: the longest matching root
// (destinations may be nested), or none.
const fs::path* task_root(const std::vector<fs::path>& roots, std::string_view dest_path) {
    const fs::path* best = nullptr;
    std::size_t best_len = 0;
    for (const fs::path& root : roots) {
        const std::string prefix = source_paths::dest_prefix(root);
        if (dest_path.size() > prefix.size() && dest_path.compare(0, prefix.size(), prefix) == 0 &&
            prefix.size() > best_len) {
            best = &root;
            best_len = prefix.size();
        }
    }
    return best;
}

}  // namespace

// The cascade's second leg: the copy driver, its bytes read from each file's
// primary copy.
Status cascade_from_primary(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t total,
                            Clock::time_point start, bool again) {
    detail::CopyDriver leg(in, files, total, start, detail::CopyRoute::secondaries(in.config, again));
    KTRY(leg.run());
    return ok();
}

// ---------------------------------------------------------------- the run's cascade steps

Result<bool> all_primary_copies_completed(const StepInput& in, const std::vector<SourceFile>& files) {
    for (const SourceFile& file : files) {
        const auto task = KTRY(in.tasks.task_below(source_text(file), in.config.dest_paths.front()));
        if (!task || task->status != TaskStatus::Completed) return false;
    }
    return true;
}

Status copy_with_cascade(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t total,
                         Clock::time_point start, ReferenceHashes& reference) {
    const std::uint64_t n = files.size();
    const fs::path primary = in.config.dest_paths.front();

    in.emit(phase_changed(OffloadPhase::Copying,
                          fmt::format("Copying {} files to primary destination (cascade mode)...", n)));
    // The primary copies are read back as they become durable, on the cores
    // the one copy at a time leaves idle; the verification below takes those
    // reads (the file unchanged since) instead of reading again.
    if (in.config.post_verify && !in.notes.verify_ahead()) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        in.notes.set_verify_ahead(
            std::make_shared<VerifyAhead>(hash_engine::HashConfig{in.config.hash_algorithms, in.config.buffer_size},
                                          cores > 1 ? cores - 1 : 1, in.cancel, in.pause));
    }
    ReferenceHashes copy_hashes = KTRY(copy_to_primary(in, files, total, start));
    if (!in.config.source_verify) reference = std::move(copy_hashes);

    // Whether every primary copy was read back and matched (or verification
    // is off), and whether the user was already told why not.
    bool proven = true;
    bool told = false;
    if (in.config.post_verify) {
        in.emit(phase_changed(OffloadPhase::Verifying, "Verifying primary destination..."));
        const std::uint64_t failures = KTRY(verify_single_dest(in, files, primary, reference, start));
        if (failures > 0) {
            proven = false;
            in.emit(phase_changed(OffloadPhase::Copying,
                                  fmt::format("Retrying {} primary verification failure(s) from source...", failures)));
            const std::vector<SourceFile> retry = KTRY(prepare_retry_files_for_dest(in, files, primary));
            if (!retry.empty()) {
                const ReferenceHashes retry_hashes = KTRY(copy_to_primary(in, retry, total_size(retry), start, true));
                KTRY(reconcile_retry_hashes(in, retry, retry_hashes, reference, primary));
                in.emit(phase_changed(OffloadPhase::Verifying,
                                      fmt::format("Re-verifying {} retried file(s) on primary...", retry.size())));
                const std::uint64_t still = KTRY(verify_single_dest(in, retry, primary, reference, start));
                if (still > 0) {
                    in.notes.warn(
                        {WarningKind::CardKept,
                         {},
                         Error(fmt::format(
                             "{} primary file(s) still failed after retry \u2014 source card NOT released", still))});
                    told = true;
                }
                // A failure that was not retried (a source that could not be
                // hashed) leaves a primary copy unproven.
                proven = still == 0 && retry.size() == failures;
            }
        }
    }
    // Released only when every file's primary copy is completed: never while
    // one failed, was skipped, was not reached or is unproven.
    const bool released = proven && KTRY(all_primary_copies_completed(in, files));
    if (released) {
        // Nothing of the run is open on the card once it is released (it may
        // be unmounted at once): the clips not probed by now are probed from
        // their copies.
        in.release_source();
        in.emit(Event::SourceReleased{text::path_text(in.config.source_path)});
    } else if (!told) {
        in.notes.warn({WarningKind::CardKept,
                       {},
                       Error(fmt::format("Not every file has a {} primary copy \u2014 source card NOT released",
                                         in.config.post_verify ? "verified" : "completed"))});
    }

    in.emit(phase_changed(OffloadPhase::Cascading, fmt::format("Cascading {} files to {} secondary destination(s)...",
                                                               n, in.config.dest_paths.size() - 1)));
    return cascade_from_primary(in, files, total, start);
}

Status retry_secondary_failures(const StepInput& in, const std::vector<SourceFile>& files,
                                const ReferenceHashes& reference, Clock::time_point start) {
    const std::vector<SourceFile> retry = KTRY(prepare_secondary_retry_files(in, files));
    if (retry.empty()) return ok();
    KTRY(set_job_status(in, JobStatus::Copying));
    KTRY(cascade_from_primary(in, retry, total_size(retry), start, true));
    KTRY(set_job_status(in, JobStatus::Verifying));
    in.emit(phase_changed(OffloadPhase::Verifying,
                          fmt::format("Re-verifying {} retried file(s) on secondary destination(s)...", retry.size())));
    // The secondaries in turn, their figures one pass over the files.
    const std::vector<fs::path> secondaries(in.config.dest_paths.begin() + 1, in.config.dest_paths.end());
    const std::uint64_t still = KTRY(verify_dests_in_turn(in, retry, secondaries, reference, start));
    KTRY(mark_retry_successes(in, retry));
    if (still > 0)
        in.notes.warn({WarningKind::StillFailed,
                       {},
                       Error(fmt::format("{} file(s) still failed after retry verification", still))});
    return ok();
}

Result<std::vector<SourceFile>> prepare_secondary_retry_files(const StepInput& in,
                                                              const std::vector<SourceFile>& files) {
    std::set<std::string, std::less<>> retried;
    std::vector<std::string> temps;
    const auto secondary = [&](const job_store::CheckpointRecord& t) {
        const fs::path* root = task_root(in.config.dest_paths, t.dest_path);
        return root && *root != in.config.dest_paths.front();
    };
    for (const auto& t : KTRY(reset_for_retry(in, secondary))) {
        retried.insert(t.source_path);
        temps.push_back(t.dest_path);
    }
    // The old copies stay until replaced; their temporary files go, through
    // their destinations' folders.
    for (const std::string& dest : temps)
        if (const Destination* d = in.drives.holding(dest)) d->remove_leftovers(fs::path(dest), false);
    std::vector<SourceFile> out;
    for (const auto& f : files)
        if (retried.contains(source_text(f))) out.push_back(f);
    return out;
}

Status reconcile_retry_hashes(const StepInput& in, const std::vector<SourceFile>& retried,
                              const ReferenceHashes& retry_hashes, ReferenceHashes& reference,
                              const std::optional<fs::path>& only_root) {
    for (const SourceFile& file : retried) {
        const auto got = retry_hashes.find(file.rel_path);
        if (got == retry_hashes.end() || got->second.empty()) continue;
        const auto want = reference.find(file.rel_path);
        if (want == reference.end() || want->second.empty()) {
            reference[file.rel_path] = got->second;
            continue;
        }
        const auto detail = reference_mismatch(want->second, got->second);
        if (!detail) continue;
        const std::string message =
            fmt::format("Source read unstable: {} read differently when copied again ({})", file.rel_path, *detail);
        if (only_root) {
            KTRY(in.tasks.fail_task_below(source_text(file), *only_root, Error(message)));
        } else {
            // The copies made from the differing read fail; a copy made from
            // the first read keeps what proved it (a copy without digests
            // proves nothing).
            KTRY(in.tasks.fail_source_if(source_text(file), Error(message),
                                         [&](const std::optional<job_store::TaskHashes>& stored) {
                                             const std::vector<HashResult> digests =
                                                 stored ? stored_digest_list(*stored) : std::vector<HashResult>{};
                                             return reference_mismatch(want->second, digests).has_value();
                                         }));
        }
        in.notes.warn({WarningKind::SourceReadUnstable, file.rel_path, Error(message)});
    }
    return ok();
}

}  // namespace korvel::workflow
