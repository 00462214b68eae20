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
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using job_store::TaskStatus;

using detail::Digests;

namespace {

std::string last_component(const fs::path& folder) {
    return folder.has_filename() ? text::path_text(folder.filename()) : std::string();
}

// The digests stored with one task row; empty when it has none or the read
// fails. The caller holds the lock.
Digests stored_digests(db::Connection& conn, std::string_view task_id) {
    auto hashes = job_store::get_task_hashes(conn, task_id);
    if (!hashes || !*hashes) return {};
    return stored_digest_list(**hashes);
}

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

// ---------------------------------------------------------------- the cascade

namespace detail {

CascadePhase::CascadePhase(OffloadWorkflow& wf, const DestinationSet& drives, const std::vector<SourceFile>& files,
                           std::uint64_t total, OffloadWorkflow::Clock::time_point start, bool again)
    : wf_(wf),
      drives_(drives),
      config_(wf.config()),
      files_(files),
      total_(total),
      start_(start),
      primary_(wf.config().dest_paths.front()),
      secondaries_(wf.config().dest_paths.begin() + 1, wf.config().dest_paths.end()),
      settings_(overwrite_settings(wf)),
      again_(again),
      slots_(copies_at_once(primary_, secondaries_)),
      ahead_(kFilesInFlight, wf.cancel_token(), wf.pause_token(), wf.file_calls()) {
    plans_.reserve(files.size());
}

std::optional<std::string> CascadePhase::gone(const fs::path& root) const {
    const Destination* d = drives_.find(root);
    if (d && d->lost()) return d->gone_text();
    return std::nullopt;
}

// No identical-content test in cascade mode: every copy is written, so its
// digests come from this read.
copy_engine::CopyConfig CascadePhase::overwrite_settings(const OffloadWorkflow& wf) {
    copy_engine::CopyConfig settings;
    settings.hash_algorithms = wf.config().hash_algorithms;
    settings.buffer_size = wf.config().buffer_size;
    settings.conflict_check = copy_engine::ConflictCheck::Overwrite;
    return settings;
}

// Every way out of the phase has written what it recorded: a cut-off
// cascade leaves its rows as they were when it stopped.
Status CascadePhase::run() {
    Status done = cascade_files();
    Status flushed = wf_.tasks().flush();
    return done ? flushed : done;
}

Status CascadePhase::cascade_files() {
    KTRY(load_primaries());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // A secondary whose drive left gets nothing more; without the
        // primary nothing more is cascaded. A copy already under way when
        // it left is taken as it ends: it read the drive while it was
        // there, and its digests prove what it read.
        KTRY(settle_lost_destinations(wf_, &rows_));
        const bool under_way = i < plans_.size() && plans_[i].started;
        if (const auto primary_gone = gone(primary_); primary_gone && !under_way) return fail_waiting(i, *primary_gone);
        KTRY(plan_ahead(i));
        KTRY(cascade_file(i));
        plans_[i] = Plan{};  // recorded: its paths and results are done with
        plans_[i].out.reset();
    }
    return settle_lost_destinations(wf_, &rows_);
}

// ---------------------------------------------------------------- planning

// The job's rows once for the whole phase (the phase keeps them in line
// with what it records), and the digests of every completed primary copy,
// under one hold: the planning of each file reads no row.
Status CascadePhase::load_primaries() {
    rows_ = KTRY(wf_.tasks().load_rows());
    mark_fold_twins(rows_, drives_);
    auto guard = KTRY(wf_.tasks().lock());
    primaries_.reserve(files_.size());
    for (const SourceFile& file : files_) {
        PrimaryCopy copy;
        copy.task = rows_.on_dest(source_text(file), primary_);
        if (copy.task && copy.task->status == TaskStatus::Completed)
            copy.digests = stored_digests(*guard, copy.task->id);
        copy.path = copy.task ? fs::path(copy.task->dest_path) : source_paths::dest_file(primary_, file.rel_path);
        primaries_.push_back(std::move(copy));
    }
    return ok();
}

Status CascadePhase::plan_next() {
    const SourceFile& file = files_[plans_.size()];
    Plan plan;
    plan.primary = std::move(primaries_[plans_.size()]);
    // Only a primary copy this job completed is cascaded: a failed, skipped
    // or never-reached primary may hold anything (an older file of the same
    // name, a partial copy).
    const copy_engine::DestFile primary_copy = drives_.file(primary_, plan.primary.path);
    plan.cascaded = plan.primary.task && plan.primary.task->status == TaskStatus::Completed && primary_copy.root &&
                    primary_copy.root->stat(primary_copy.rel);
    if (plan.cascaded)
        for (const fs::path& root : secondaries_)
            if (!gone(root)) KTRY(plan_target(file, root, plan));
    plans_.push_back(std::move(plan));
    return ok();
}

Status CascadePhase::plan_target(const SourceFile& file, const fs::path& root, Plan& plan) {
    const std::string source = source_text(file);
    const fs::path joined = source_paths::dest_file(root, file.rel_path);
    const auto decision = config_.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
    const bool decided = decision != config_.conflict_resolutions.end();
    const TaskRows::Row* task = rows_.on_dest(source, root);
    Plan::Decision d{root, task ? task->dest_path : text::path_text(joined), false, std::nullopt};
    if (decided && decision->second == ConflictAction::Skip) {
        d.skip = true;
        plan.decisions.push_back(std::move(d));
        return ok();
    }
    // A destination whose task is not waiting for a copy keeps what it has:
    // a finished copy is never written again, and a failed one only after
    // the retry pass has reset it.
    if (task && task->status != TaskStatus::Pending) return ok();
    // A copy whose name folds to another copy's on its drive is never made.
    const bool keep_both = decided && decision->second == ConflictAction::KeepBoth;
    if (task && !task->fold_twin.empty() && !keep_both)
        if (const Destination* dest = drives_.find(root)) {
            d.refused = fold_twin_error(*dest, *task);
            plan.decisions.push_back(std::move(d));
            return ok();
        }

    fs::path target = joined;
    if (decided && decision->second == ConflictAction::KeepBoth) {
        // The name the task already carries (a retry of this file; a second
        // name would leave the first copy and its row behind), else a fresh
        // one, recorded on the task in turn.
        if (task && task->dest_path != text::path_text(joined)) {
            target = fs::path(task->dest_path);
        } else {
            target = keep_both_path(drives_.find(root), joined);
            d.renamed = target;
            plan.decisions.push_back(std::move(d));
        }
    }
    // "overwrite" deletes nothing here: the old file stays until the complete
    // new copy is renamed over it, so a failed copy leaves it.
    plan.files.push_back(std::move(target));
    plan.roots.push_back(root);
    plan.overwrite.push_back(decided && decision->second == ConflictAction::Overwrite);
    return ok();
}

void CascadePhase::start_copy(std::size_t i) {
    Plan& plan = plans_[i];
    if (plan.started || !plan.cascaded || plan.files.empty()) return;
    plan.started = true;
    for (std::size_t k = 0; k < plan.files.size(); ++k)
        note_created_folders(wf_.notes(), drives_.find(plan.roots[k]), plan.roots[k], plan.files[k]);
    // The primary copy is read, and the secondaries written, through their
    // destinations' held folders.
    std::vector<copy_engine::DestFile> list;
    for (std::size_t k = 0; k < plan.files.size(); ++k) {
        list.push_back(drives_.file(plan.roots[k], plan.files[k]));
        list.back().replace = may_replace(drives_.find(plan.roots[k]), again_ || plan.overwrite[k]);
    }
    plan.ticket = ahead_.push([from = drives_.file(primary_, plan.primary.path), list = std::move(list),
                               cfg = settings_, out = plan.out,
                               slots = slots_.of_size(files_[i].size)](const hash_engine::TransferControl& control) {
        // Nothing is read from a primary that left.
        if (from.check && !from.check()) {
            *out = fail("Primary destination is gone");
            return;
        }
        CopySlots::Hold slot(*slots, control.cancel);
        if (!slot) {
            *out = fail_cancelled();
            return;
        }
        hash_engine::TransferControl paced = control;
        paced.written = [&slot] { slot.release(); };
        // The cascade reads the drive, not pages cached from writing or
        // verifying the primary copy: a primary gone bad must show up here.
        drop_cached_pages(from);
        *out = copy_engine::copy_file_multi(from, std::span<const copy_engine::DestFile>(list), cfg, paced);
    });
}

Status CascadePhase::plan_ahead(std::size_t i) {
    const std::size_t last = i + kFilesInFlight - 1;
    while (plans_.size() <= last && plans_.size() < files_.size()) KTRY(plan_next());
    if (gone(primary_)) return ok();
    for (std::size_t k = i; k <= last && k < plans_.size(); ++k) start_copy(k);
    return ok();
}

// ---------------------------------------------------------------- one file

Status CascadePhase::cascade_file(std::size_t i) {
    const SourceFile& file = files_[i];
    Plan& plan = plans_[i];
    if (!plan.cascaded) {
        KTRY(settle_secondaries(file, plan.primary));
        tell_done(i);
        return ok();
    }
    KTRY(record_decisions(file, plan));
    if (plan.files.empty()) {
        tell_done(i);
        return ok();
    }
    KTRY(mark_copying(file, plan));
    KTRY(await_copy(plan));
    KTRY(record_outcome(file, plan));
    report_file(i);
    KTRY(wf_.check_paused());
    return ok();
}

Status CascadePhase::record_decisions(const SourceFile& file, const Plan& plan) {
    const std::string source = source_text(file);
    for (const auto& d : plan.decisions) {
        if (d.refused) {
            wf_.notes().warn({WarningKind::CascadeFailed, file.rel_path, *d.refused});
            wf_.notes().note_copy_failure(config_.dest_paths, fs::path(d.task_dest), *d.refused);
            KTRY(wf_.tasks().record_failed(rows_.exact(source, d.task_dest), *d.refused));
        } else if (d.skip) {
            wf_.emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last_component(d.root))});
            KTRY(wf_.tasks().record_skipped(rows_.exact(source, d.task_dest)));
        } else if (d.renamed) {
            KTRY(wf_.tasks().record_renamed(source, rows_.exact(source, d.task_dest), text::path_text(*d.renamed)));
        }
    }
    return ok();
}

Status CascadePhase::mark_copying(const SourceFile& file, const Plan& plan) {
    wf_.emit(Event::FileCopyStarted{file.rel_path, file.size, plan.files.size()});
    const std::string source = source_text(file);
    for (const fs::path& dest : plan.files)
        KTRY(wf_.tasks().record_copying(rows_.exact(source, text::path_text(dest))));
    return ok();
}

// The copy's end. A copy that ended before its drive left, but is recorded
// after, fails with the drive: nothing can read it back now.
Status CascadePhase::await_copy(Plan& plan) {
    // A run that stands still has written what it knows.
    Status written = ok();
    ahead_.wait(
        plan.ticket, [](std::uint64_t) {}, [&] { written = wf_.tasks().flush(); });
    KTRY(std::move(written));
    auto& results = **plan.out;
    if (!results) return ok();
    for (std::size_t k = 0; k < results->size() && k < plan.roots.size(); ++k) {
        auto& r = (*results)[k];
        if (!r.success) continue;
        if (auto why = gone(plan.roots[k])) {
            r.success = false;
            r.error = std::move(*why);
        }
    }
    return ok();
}

// ---------------------------------------------------------------- records

Status CascadePhase::record_outcome(const SourceFile& file, const Plan& plan) {
    const auto& results = **plan.out;
    if (!results) {
        if (is_cancellation(results.error())) return fail(results.error());
        std::string error = results.error().top_message();
        if (auto why = gone(primary_)) error = std::move(*why);
        return record_failure(file, plan.files, error);
    }
    // The read of the primary must give what was written to it; if not (or
    // if nothing it shares with the primary's digests proves it did), the
    // primary copy may have changed and what it handed on is not known to be
    // the card's content.
    std::optional<std::string> changed;
    for (const auto& r : *results)
        if (!r.hashes.empty()) {
            changed = reference_mismatch(plan.primary.digests, r.hashes);
            break;
        }
    if (!changed) return record_cascaded(file, plan, *results);
    const std::string error = fmt::format("Primary copy changed since it was written ({})", *changed);
    KTRY(wf_.tasks().record_failed(plan.primary.task, Error(error)));
    std::vector<fs::path> dests;
    for (const auto& r : *results) dests.push_back(r.dest);
    return record_failure(file, dests, error);
}

Status CascadePhase::record_failure(const SourceFile& file, const std::vector<fs::path>& dests,
                                    const std::string& error) {
    wf_.notes().warn({WarningKind::CascadeFailed, file.rel_path, Error(error)});
    const std::string source = source_text(file);
    for (const fs::path& dest : dests)
        KTRY(wf_.tasks().record_failed(rows_.exact(source, text::path_text(dest)), Error(error)));
    return ok();
}

Status CascadePhase::record_cascaded(const SourceFile& file, const Plan& plan,
                                     const std::vector<copy_engine::CopyFileResult>& results) {
    // A copy that failed on a drive that left failed because of it.
    std::vector<std::string> causes;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        std::string why = r.success ? std::string() : r.error.value_or("Cascade copy error");
        if (!r.success && k < plan.roots.size())
            if (auto drive_gone = gone(plan.roots[k])) why = std::move(*drive_gone);
        if (!r.success) wf_.notes().warn({WarningKind::CascadeFailed, file.rel_path, Error(why)});
        causes.push_back(std::move(why));
    }
    const std::string source = source_text(file);
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        auto* row = rows_.exact(source, text::path_text(r.dest));
        if (r.success) KTRY(wf_.tasks().record_completed(row, extract_task_hashes(r.hashes)));
        else KTRY(wf_.tasks().record_failed(row, Error(causes[k])));
    }
    // Each secondary copy is synchronised on its drive: its read-back begins
    // while the next files are cascaded.
    if (wf_.notes().verify_ahead())
        for (std::size_t k = 0; k < results.size() && k < plan.roots.size(); ++k)
            if (results[k].success) wf_.notes().verify_ahead()->read(drives_.file(plan.roots[k], results[k].dest));
    return ok();
}

// A file whose primary copy is not cascaded: its waiting secondaries are
// not made. Where the user chose to keep what the primary holds they are
// skipped with it; otherwise the primary copy failed (or was never made, or
// is gone) and each of them fails with its cause, never counted done.
Status CascadePhase::settle_secondaries(const SourceFile& file, const PrimaryCopy& primary) {
    const TaskRows::Row* task = primary.task;
    const bool kept = task && task->status == TaskStatus::Skipped;
    std::string cause;
    if (!kept) {
        const std::string why = task && task->status == TaskStatus::Failed && !task->error.empty() ? task->error.str()
                                : task && task->status == TaskStatus::Completed
                                    ? fmt::format("{} is not on its drive", text::quoted(primary.path))
                                    : std::string("the primary copy was never made");
        cause = fmt::format("Primary copy failed for {}: {}", file.rel_path, why);
    }
    for (const fs::path& root : secondaries_) {
        auto* secondary = rows_.on_dest(source_text(file), root);
        if (!secondary || secondary->status != TaskStatus::Pending) continue;
        if (kept) KTRY(wf_.tasks().record_skipped(secondary));
        else KTRY(wf_.tasks().record_failed(secondary, Error(ErrorKind::NotFound, cause)));
    }
    return ok();
}

// Without the primary nothing more can be cascaded: what waits for it, from
// file `from` on, fails with the primary's drive. Copies started ahead are
// stopped when the phase goes (they leave no file behind).
Status CascadePhase::fail_waiting(std::size_t from, const std::string& error) {
    for (std::size_t k = from; k < files_.size(); ++k)
        for (const fs::path& root : secondaries_) {
            auto* task = rows_.on_dest(source_text(files_[k]), root);
            if (task && (task->status == TaskStatus::Pending || task->status == TaskStatus::Copying))
                KTRY(wf_.tasks().record_failed(task, Error(ErrorKind::NotFound, error)));
        }
    return ok();
}

void CascadePhase::report_file(std::size_t i) {
    const SourceFile& file = files_[i];
    wf_.emit(Event::FileCopyCompleted{file.rel_path, file.size, {}, i, files_.size()});
    tell_done(i);
}

void CascadePhase::tell_done(std::size_t i) {
    completed_ += files_[i].size;
    wf_.emit(Event::JobProgress{i + 1, files_.size(), completed_, total_, OffloadPhase::Cascading, elapsed_secs(start_),
                                std::nullopt});
}

}  // namespace detail

Status cascade_from_primary(OffloadWorkflow& wf, const std::vector<SourceFile>& files, std::uint64_t total,
                            Clock::time_point start, bool again) {
    detail::CascadePhase phase(wf, wf.destinations(), files, total, start, again);
    return phase.run();
}

// ---------------------------------------------------------------- the run's cascade steps

Result<bool> all_primary_copies_completed(const OffloadWorkflow& wf, const std::vector<SourceFile>& files) {
    auto guard = KTRY(wf.tasks().lock());
    for (const SourceFile& file : files) {
        const auto task = KTRY(
            workflow::find_task_on_dest(*guard, wf.config().job_id, source_text(file), wf.config().dest_paths.front()));
        if (!task || task->status != TaskStatus::Completed) return false;
    }
    return true;
}

Status copy_with_cascade(OffloadWorkflow& wf, const std::vector<SourceFile>& files, std::uint64_t total,
                         Clock::time_point start, ReferenceHashes& reference) {
    const std::uint64_t n = files.size();
    const fs::path primary = wf.config().dest_paths.front();

    wf.emit(phase_changed(OffloadPhase::Copying,
                          fmt::format("Copying {} files to primary destination (cascade mode)...", n)));
    // The primary copies are read back as they become durable, on the cores
    // the one copy at a time leaves idle; the verification below takes those
    // reads (the file unchanged since) instead of reading again.
    if (wf.config().post_verify && !wf.notes().verify_ahead()) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        wf.notes().set_verify_ahead(
            std::make_shared<VerifyAhead>(hash_engine::HashConfig{wf.config().hash_algorithms, wf.config().buffer_size},
                                          cores > 1 ? cores - 1 : 1, wf.cancel_token(), wf.pause_token()));
    }
    ReferenceHashes copy_hashes = KTRY(copy_to_primary(wf, files, total, start));
    if (!wf.config().source_verify) reference = std::move(copy_hashes);

    // Whether every primary copy was read back and matched (or verification
    // is off), and whether the user was already told why not.
    bool proven = true;
    bool told = false;
    if (wf.config().post_verify) {
        wf.emit(phase_changed(OffloadPhase::Verifying, "Verifying primary destination..."));
        const std::uint64_t failures = KTRY(verify_single_dest(wf, files, primary, reference, start));
        if (failures > 0) {
            proven = false;
            wf.emit(phase_changed(OffloadPhase::Copying,
                                  fmt::format("Retrying {} primary verification failure(s) from source...", failures)));
            const std::vector<SourceFile> retry = KTRY(prepare_retry_files_for_dest(wf, files, primary));
            if (!retry.empty()) {
                const ReferenceHashes retry_hashes = KTRY(copy_to_primary(wf, retry, total_size(retry), start, true));
                KTRY(reconcile_retry_hashes(wf, retry, retry_hashes, reference, primary));
                wf.emit(phase_changed(OffloadPhase::Verifying,
                                      fmt::format("Re-verifying {} retried file(s) on primary...", retry.size())));
                const std::uint64_t still = KTRY(verify_single_dest(wf, retry, primary, reference, start));
                if (still > 0) {
                    wf.notes().warn(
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
    const bool released = proven && KTRY(all_primary_copies_completed(wf, files));
    if (released) {
        // Nothing of the run is open on the card once it is released (it may
        // be unmounted at once): the clips not probed by now are probed from
        // their copies.
        wf.release_source();
        wf.emit(Event::SourceReleased{text::path_text(wf.config().source_path)});
    } else if (!told) {
        wf.notes().warn({WarningKind::CardKept,
                         {},
                         Error(fmt::format("Not every file has a {} primary copy \u2014 source card NOT released",
                                           wf.config().post_verify ? "verified" : "completed"))});
    }

    wf.emit(phase_changed(OffloadPhase::Cascading, fmt::format("Cascading {} files to {} secondary destination(s)...",
                                                               n, wf.config().dest_paths.size() - 1)));
    return cascade_from_primary(wf, files, total, start);
}

Status retry_secondary_failures(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                const ReferenceHashes& reference, Clock::time_point start) {
    const std::vector<SourceFile> retry = KTRY(prepare_secondary_retry_files(wf, files));
    if (retry.empty()) return ok();
    KTRY(set_job_status(wf, JobStatus::Copying));
    KTRY(cascade_from_primary(wf, retry, total_size(retry), start, true));
    KTRY(set_job_status(wf, JobStatus::Verifying));
    wf.emit(phase_changed(OffloadPhase::Verifying,
                          fmt::format("Re-verifying {} retried file(s) on secondary destination(s)...", retry.size())));
    // The secondaries in turn, their figures one pass over the files.
    const std::vector<fs::path> secondaries(wf.config().dest_paths.begin() + 1, wf.config().dest_paths.end());
    const std::uint64_t still = KTRY(verify_dests_in_turn(wf, retry, secondaries, reference, start));
    KTRY(mark_retry_successes(wf, retry));
    if (still > 0)
        wf.notes().warn({WarningKind::StillFailed,
                         {},
                         Error(fmt::format("{} file(s) still failed after retry verification", still))});
    return ok();
}

Result<std::vector<SourceFile>> prepare_secondary_retry_files(OffloadWorkflow& wf,
                                                              const std::vector<SourceFile>& files) {
    std::set<std::string, std::less<>> retried;
    std::vector<std::string> temps;
    {
        auto guard = KTRY(wf.tasks().lock());
        db::Connection& conn = *guard;
        const auto tasks = KTRY(job_store::get_interrupted_tasks(conn, wf.config().job_id));

        std::vector<const job_store::CheckpointRecord*> secondary;
        for (const auto& t : tasks) {
            const fs::path* root = task_root(wf.config().dest_paths, t.dest_path);
            if (root && *root != wf.config().dest_paths.front()) secondary.push_back(&t);
        }
        for (const auto* t : KTRY(reset_for_retry(wf, guard, secondary))) {
            retried.insert(t->source_path);
            temps.push_back(t->dest_path);
        }
    }
    // The old copies stay until replaced; their temporary files go, through
    // their destinations' folders.
    for (const std::string& dest : temps)
        if (const Destination* d = wf.destinations().holding(dest)) d->remove_leftovers(fs::path(dest), false);
    std::vector<SourceFile> out;
    for (const auto& f : files)
        if (retried.contains(source_text(f))) out.push_back(f);
    return out;
}

Status reconcile_retry_hashes(OffloadWorkflow& wf, const std::vector<SourceFile>& retried,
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
            auto guard = KTRY(wf.tasks().lock());
            const auto task =
                KTRY(workflow::find_task_on_dest(*guard, wf.config().job_id, source_text(file), *only_root));
            if (task) KTRY(wf.tasks().fail_task(guard, task->id, Error(message)));
        } else {
            // The copies made from the differing read fail; a copy made from
            // the first read keeps what proved it.
            auto guard = KTRY(wf.tasks().lock());
            for (const std::string& id :
                 KTRY(job_store::unskipped_task_ids(*guard, wf.config().job_id, source_text(file))))
                if (reference_mismatch(want->second, stored_digests(*guard, id)))
                    KTRY(wf.tasks().fail_task(guard, id, Error(message)));
        }
        wf.notes().warn({WarningKind::SourceReadUnstable, file.rel_path, Error(message)});
    }
    return ok();
}

}  // namespace korvel::workflow
