// The direct copy: every file to all destinations in one read of the source.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "copy_engine/copy_engine.hpp"
#include "files/source_paths.hpp"
#include "hash/hash_engine.hpp"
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

fs::path generate_keep_both_path(const fs::path& path, const std::function<bool(const fs::path&)>& name_taken) {
    const std::string name = path.has_filename() ? text::path_text(path.filename()) : std::string();
    std::string stem = name;
    std::string suffix;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    const fs::path folder = path.has_filename() ? path.parent_path() : path;

    fs::path candidate = folder / fmt::format("{}_copy{}", stem, suffix);
    if (!name_taken(candidate)) return candidate;
    for (int k = 2; k <= 999; ++k) {
        candidate = folder / fmt::format("{}_copy_{}{}", stem, k, suffix);
        if (!name_taken(candidate)) return candidate;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return folder / fmt::format("{}_{}{}", stem, std::max<std::int64_t>(secs, 0), suffix);
}

std::string destination_label(const fs::path& folder) {
    std::vector<std::string> parts;
    for (const fs::path& c : folder) {
        const std::string& s = c.native();
        if (s.empty()) continue;  // the empty last element of a trailing separator
        if (!text::is_valid_utf8(s)) continue;
        parts.push_back(s);
    }
    if (parts.size() >= 2) return parts[parts.size() - 2] + "/" + parts.back();
    return text::path_text(folder);
}

namespace detail {

namespace {

copy_engine::CopyConfig base_copy_config(const OffloadConfig& config, const CopyRoute& route) {
    copy_engine::CopyConfig base;
    base.hash_algorithms = config.hash_algorithms;
    base.buffer_size = config.buffer_size;
    base.conflict_check = route.conflict_check;
    return base;
}

}  // namespace

void mark_fold_twins(TaskRows& rows, const DestinationSet& drives) {
    for (std::size_t i = 0; i < drives.size(); ++i)
        if (const Destination& d = drives.at(i); d.usable() && d.folds_names())
            rows.mark_fold_twins(source_paths::dest_prefix(d.root()));
}

Error fold_twin_error(const Destination& d, const TaskRows::Row& row) {
    const std::string name = d.relative(fs::path(row.dest_path)).value_or(row.dest_path);
    return Error(ErrorKind::BadName,
                 fmt::format("{} and {} are one name on {}: {}", text::quoted(name), text::quoted(row.fold_twin.str()),
                             d.drive_text(), text::quoted(row.dest_path)));
}

bool may_replace(const Destination* d, bool again) { return again || !d || !d->folds_names(); }

fs::path keep_both_path(const Destination* d, const fs::path& joined) {
    return generate_keep_both_path(joined, [d](const fs::path& p) { return d && d->stat(p, true).has_value(); });
}

void note_created_folders(RunNotes& notes, const Destination* d, const fs::path& root, const fs::path& dest_file) {
    notes.note_created_folders(root, dest_file, [d](const fs::path& p) { return d && d->stat(p, true).has_value(); });
}

std::size_t copies_at_once(const fs::path& source, const std::vector<fs::path>& dests) {
    std::size_t in_flight = 3;
    if (read_parallelism(source) == 1) in_flight = 2;
    for (const fs::path& root : dests)
        if (read_parallelism(root) == 1) in_flight = 2;
    return in_flight;
}

CopyPhase::CopyPhase(OffloadWorkflow& wf, const DestinationSet& drives, const std::vector<SourceFile>& files,
                     std::uint64_t total_size, OffloadWorkflow::Clock::time_point start, CopyRoute route)
    : wf_(wf),
      drives_(drives),
      config_(wf.config()),
      route_(std::move(route)),
      files_(files),
      start_(start),
      n_(files.size()),
      progress_total_(total_size),
      in_flight_(copies_at_once(wf.config().source_path, route_.roots)),
      base_(base_copy_config(wf.config(), route_)),
      source_drive_(wf.notes().source_drive()),
      slots_(in_flight_),
      ahead_(kFilesInFlight, wf.cancel_token(), wf.pause_token(), wf.file_calls()) {
    std::vector<std::string> labels;
    for (const fs::path& root : route_.roots) {
        lanes_.push_back(Lane{root, destination_label(root)});
        labels.push_back(lanes_.back().label);
    }
    joined_labels_ = fmt::format("{}", fmt::join(labels, ", "));
    plans_.reserve(files.size());
}

Status CopyPhase::load_tasks() {
    tasks_ = KTRY(wf_.tasks().load_rows());
    mark_fold_twins(tasks_, drives_);
    return ok();
}

// Finished copies are read back at once when the run verifies them, on the
// cores the copies leave idle: each destination's device with readers of its
// own (one where it reads a file at a time), so the drives read side by side.
// A small file's read-back waits on the drive far longer than its digests
// take, so a device has at least a share of kReadBacksAtOnce readers: a card
// of small files is read back as fast as it is copied.
void CopyPhase::make_verify_ahead() {
    if (!config_.post_verify || wf_.notes().verify_ahead()) return;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t idle = cores > in_flight_ ? cores - in_flight_ : 1;
    const std::size_t lanes = std::max<std::size_t>(lanes_.size(), 1);
    const std::size_t readers = std::max<std::size_t>({2, idle / lanes, kReadBacksAtOnce / lanes});
    wf_.notes().set_verify_ahead(
        std::make_shared<VerifyAhead>(hash_engine::HashConfig{config_.hash_algorithms, config_.buffer_size}, readers,
                                      wf_.cancel_token(), wf_.pause_token()));
}

Result<ReferenceHashes> CopyPhase::run() {
    // Every way out of the phase has written what it recorded: a cut-off
    // copy leaves its rows as they were when it stopped.
    const WrittenOnExit written(wf_.tasks());
    // Every task write of the phase goes by the row's id, the row found by
    // the file and its exact destination file.
    KTRY(load_tasks());
    make_verify_ahead();
    for (std::size_t i = 0; i < files_.size(); ++i) {
        Flow flow = source_left() ? Flow::SourceLost : Flow::Next;
        if (flow != Flow::SourceLost) {
            plan_ahead(i);
            flow = KTRY(copy_file(i));
        }
        if (flow == Flow::SourceLost) {
            KTRY(record_made_before_loss(i));
            KTRY(check_source(wf_));
            return fail(ErrorKind::NotFound, "Source card is gone");
        }
        // The file is recorded: its plan and its copy's results are done
        // with. Kept, they would hold a card of many small files' paths
        // and results several times over until the phase ends.
        plans_[i] = PlannedCopy{};
        plans_[i].out.reset();
        if (flow == Flow::Next) flow = KTRY(after_file());
        if (flow == Flow::End) break;
    }
    if (const auto& frame = wf_.notes().frame()) {
        frame->files_before += files_done_;
        frame->bytes_before += completed_;
    }
    KTRY(wf_.tasks().flush());
    return std::move(copy_hashes_);
}

Event CopyPhase::progress(std::uint64_t bytes, std::optional<std::string> message) const {
    const auto& frame = wf_.notes().frame();
    if (!frame)
        return Event::JobProgress{
            files_done_, n_, bytes, progress_total_, OffloadPhase::Copying, elapsed_secs(start_), std::move(message)};
    return Event::JobProgress{frame->files_before + files_done_,
                              frame->total_files,
                              frame->bytes_before + bytes,
                              frame->total_bytes,
                              OffloadPhase::Copying,
                              elapsed_secs(start_),
                              std::move(message)};
}

Event CopyPhase::file_copied(std::size_t i, std::vector<HashResult> hashes) const {
    const SourceFile& file = files_[i];
    const auto& frame = wf_.notes().frame();
    if (!frame) return Event::FileCopyCompleted{file.rel_path, file.size, std::move(hashes), i, n_};
    return Event::FileCopyCompleted{file.rel_path, file.size, std::move(hashes), frame->files_before + i,
                                    frame->total_files};
}

// The card left. The copies under way end as they end: each one made whole
// while the card was still there (its source checked unchanged after the
// copy) is recorded as made, in order; every other copy is left to fail
// with the card.
Status CopyPhase::record_made_before_loss(std::size_t i) {
    for (std::size_t k = i; k < plans_.size(); ++k) {
        PlannedCopy& plan = plans_[k];
        if (!plan.ticket) continue;
        ahead_.wait(*plan.ticket, [](std::uint64_t) {});
        const auto& results = plan.out->results;
        const bool whole = results && *results && !plan.out->changed_after &&
                           std::all_of((*results)->begin(), (*results)->end(),
                                       [](const copy_engine::CopyFileResult& r) { return r.success || r.skipped; });
        if (!whole) continue;
        const SourceFile& file = files_[k];
        if (!plan.decided) {
            KTRY(record_decisions(file, plan));
            KTRY(mark_copying(file, plan));
            plan.decided = true;
        }
        KTRY(record_outcome(file, plan));
        done_with(file);
        report_file(k, fmt::format("Copying ({}/{}) {} \u2192 {}", k + 1, n_, file.rel_path, joined_labels_));
    }
    return ok();
}

// ---------------------------------------------------------------- planning

void CopyPhase::plan_next() {
    const SourceFile& file = files_[plans_.size()];
    const std::string source = source_text(file);
    PlannedCopy plan;
    if (const auto* rows = tasks_.of(source)) {
        std::size_t live = 0, failed = 0;
        for (const auto& r : *rows) {
            if (r.status == TaskStatus::Skipped) continue;
            ++live;
            if (r.status == TaskStatus::Failed) ++failed;
        }
        plan.all_failed = live > 0 && live == failed;
    }
    if (!plan.all_failed) plan.changed_before = source_change(file, route_.stage, wf_.file_calls());
    if (!plan.all_failed && !plan.changed_before)
        for (const Lane& lane : lanes_)
            // A destination whose drive left gets nothing more.
            if (!lost(lane.root)) plan_target(file, lane.root, plan);
    plans_.push_back(std::move(plan));
}

void CopyPhase::plan_target(const SourceFile& file, const fs::path& root, PlannedCopy& plan) {
    PlannedCopy::Target t;
    t.root = root;
    t.joined = source_paths::dest_file(root, file.rel_path);
    if (const auto it = config_.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
        it != config_.conflict_resolutions.end())
        t.decision = it->second;
    // A copy whose name folds to another copy's on its drive is never made:
    // it would take that copy's place.
    if (!t.decision || *t.decision == ConflictAction::Overwrite)
        if (const auto* row = tasks_.on_dest(source_text(file), root); row && !row->fold_twin.empty())
            if (const Destination* d = drives_.find(root)) {
                t.refused = fold_twin_error(*d, *row);
                plan.targets.push_back(std::move(t));
                return;
            }
    if (!t.decision || *t.decision == ConflictAction::Overwrite) {
        t.file = t.joined;
        plan.overwrite = plan.overwrite || t.decision.has_value();
    } else if (*t.decision == ConflictAction::KeepBoth) {
        // A task that already carries its kept-both name (a retry of this
        // file) is copied to that name again; a second name would leave its
        // row behind.
        const auto* row = tasks_.on_dest(source_text(file), root);
        if (row && row->dest_path != text::path_text(t.joined)) {
            t.file = fs::path(row->dest_path);
        } else {
            t.file = keep_both_path(drives_.find(root), t.joined);
            t.renamed = true;
        }
    }
    if (!t.file.empty()) plan.copy_list.push_back(t.file);
    plan.targets.push_back(std::move(t));
}

void CopyPhase::start_copy(std::size_t i) {
    PlannedCopy& plan = plans_[i];
    if (plan.all_failed || plan.changed_before || plan.copy_list.empty() || plan.ticket) return;
    for (const auto& t : plan.targets)
        if (!t.file.empty()) note_created_folders(wf_.notes(), drives_.find(t.root), t.root, t.file);
    copy_engine::CopyConfig cfg = base_;
    if (plan.overwrite) cfg.conflict_check = copy_engine::ConflictCheck::Overwrite;
    // Each copy goes through its destination's held folder.
    std::vector<copy_engine::DestFile> list;
    for (const auto& t : plan.targets)
        if (!t.file.empty()) {
            list.push_back(drives_.file(t.root, t.file));
            const bool overwrite = t.decision && *t.decision == ConflictAction::Overwrite;
            list.back().replace = may_replace(drives_.find(t.root), route_.again || overwrite);
        }
    plan.ticket =
        ahead_.push([&file = files_[i], list = std::move(list), cfg, out = plan.out,
                     slots = slots_.of_size(files_[i].size), source_drive = source_drive_, fresh = route_.fresh_read,
                     after = route_.stage + " completion"](const hash_engine::TransferControl& control) {
            // Nothing is read from a card's empty mount folder.
            if (source_drive && !source_drive->still_there()) {
                out->results = fail("Source card is gone");
                return;
            }
            CopySlots::Hold slot(*slots, control.cancel);
            if (!slot) {
                out->results = fail_cancelled();
                return;
            }
            hash_engine::TransferControl paced = control;
            paced.written = [&slot] { slot.release(); };
            if (fresh) drop_cached_pages(file.path);
            out->results =
                copy_engine::copy_file_multi(file.path, std::span<const copy_engine::DestFile>(list), cfg, paced);
            slot.release();
            if (*out->results) out->changed_after = source_change(file, after, control.files);
        });
}

// Copies start ahead only while the destinations take them: after a file
// that reached no destination the loop goes one file at a time.
void CopyPhase::plan_ahead(std::size_t i) {
    const std::size_t last = consecutive_failures_ == 0 ? i + kFilesInFlight - 1 : i;
    while (plans_.size() <= last && plans_.size() < files_.size()) plan_next();
    for (std::size_t k = i; k <= last && k < plans_.size(); ++k) start_copy(k);
}

// ---------------------------------------------------------------- one file

Result<CopyPhase::Flow> CopyPhase::copy_file(std::size_t i) {
    const SourceFile& file = files_[i];
    PlannedCopy& plan = plans_[i];
    // A file whose copies all failed before, or whose source changed (the
    // check made when the copy was planned), is passed over: the phase is
    // done with it all the same.
    if (plan.all_failed) return pass_over(file);
    if (const auto& changed = plan.changed_before) {
        KTRY(fail_changed(file, *changed));
        return pass_over(file);
    }
    KTRY(record_decisions(file, plan));
    if (plan.copy_list.empty()) {
        report_nothing_to_copy(i);
        return Flow::Passed;
    }

    const std::string message = fmt::format("Copying ({}/{}) {} \u2192 {}", i + 1, n_, file.rel_path, joined_labels_);
    KTRY(mark_copying(file, plan));
    plan.decided = true;
    KTRY(await_copy(plan, message));
    // A card that left during this copy: what it handed over is not
    // recorded as a copy of it (its source check after the copy fails).
    if (source_left()) return Flow::SourceLost;
    KTRY(record_outcome(file, plan));
    done_with(file);
    report_file(i, message);
    return Flow::Next;
}

void CopyPhase::done_with(const SourceFile& file) {
    completed_ += file.size;
    ++files_done_;
}

CopyPhase::Flow CopyPhase::pass_over(const SourceFile& file) {
    done_with(file);
    wf_.emit(progress(completed_, std::nullopt));
    return Flow::Passed;
}

Status CopyPhase::fail_changed(const SourceFile& file, const std::string& change) {
    {
        auto guard = KTRY(wf_.tasks().lock());
        KTRY(wf_.tasks().fail_source(guard, source_text(file), Error(change), &tasks_));
    }
    wf_.notes().note_changed_source(file.rel_path);
    wf_.notes().warn({WarningKind::SourceFileChanged, file.rel_path, Error(change)});
    return ok();
}

// The user's decisions, recorded now, in order.
Status CopyPhase::record_decisions(const SourceFile& file, const PlannedCopy& plan) {
    const std::string source = source_text(file);
    for (const auto& t : plan.targets) {
        if (t.refused) {
            KTRY(record_refused(file, t));
            continue;
        }
        if (!t.decision) continue;
        if (*t.decision == ConflictAction::Skip) {
            KTRY(wf_.tasks().record_skipped(task_row(source, t.joined)));
            const std::string last = t.root.has_filename() ? text::path_text(t.root.filename()) : std::string();
            wf_.emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last)});
        } else if (*t.decision == ConflictAction::KeepBoth && t.renamed) {
            KTRY(wf_.tasks().record_renamed(source, task_row(source, t.joined), text::path_text(t.file)));
        }
    }
    return ok();
}

// A copy that is never made fails with its reason: the file's, not the
// drive's, so it counts toward no "unavailable" rule.
Status CopyPhase::record_refused(const SourceFile& file, const PlannedCopy::Target& target) {
    const Error& why = *target.refused;
    wf_.notes().warn({route_.failure, file.rel_path, why});
    wf_.notes().note_copy_failure(config_.dest_paths, target.joined, why);
    return wf_.tasks().record_failed(task_row(source_text(file), target.joined), why);
}

void CopyPhase::report_nothing_to_copy(std::size_t i) {
    done_with(files_[i]);
    wf_.emit(file_copied(i, {}));
    wf_.emit(progress(completed_, std::nullopt));
}

Status CopyPhase::mark_copying(const SourceFile& file, const PlannedCopy& plan) {
    wf_.emit(Event::FileCopyStarted{file.rel_path, file.size, plan.copy_list.size()});
    const std::string source = source_text(file);
    // Written with the run's batch: a commit per file would cost a card of
    // many small files more than its copies.
    for (const fs::path& dest : plan.copy_list) KTRY(wf_.tasks().record_copying(task_row(source, dest)));
    return ok();
}

// The copy itself (already under way), with progress at most every 2 s,
// the first report at once: the bytes read of the file (one read feeds
// every destination).
Status CopyPhase::await_copy(PlannedCopy& plan, const std::string& message) {
    Throttle throttle;
    const std::uint64_t before = completed_;
    // A run that stands still has written what it knows.
    Status written = ok();
    ahead_.wait(
        *plan.ticket,
        [&](std::uint64_t done) {
            if (!throttle.due()) return;
            wf_.emit(progress(before + done, message));
        },
        [&] { written = wf_.tasks().flush(); });
    KTRY(std::move(written));
    // A copy that ended before its drive left, but is recorded after the
    // drive was finished, is one of the tasks left there: it fails with the
    // drive (nothing can read it back now).
    auto& results = *plan.out->results;
    if (results)
        for (auto& r : *results)
            if (r.success || r.skipped)
                if (std::string why = cause_on(plan, r.dest, std::string()); !why.empty()) {
                    r.success = false;
                    r.skipped = false;
                    r.error = std::move(why);
                }
    return ok();
}

// A copy that failed on a destination whose drive left failed because of
// that, whatever the symptom (a rename into an empty mount folder).
std::string CopyPhase::cause_on(const PlannedCopy& plan, const fs::path& dest, std::string error) const {
    for (const auto& t : plan.targets)
        if (t.file.native() == dest.native())
            if (const Destination* d = drives_.find(t.root); d && d->lost()) return d->gone_text();
    return error;
}

bool CopyPhase::lost(const fs::path& root) const {
    const Destination* d = drives_.find(root);
    return d && d->lost();
}

// ---------------------------------------------------------------- records

Status CopyPhase::record_outcome(const SourceFile& file, PlannedCopy& plan) {
    const auto& results = *plan.out->results;
    if (!results) return record_failed_copy(file, plan, results.error());
    const bool all_skipped =
        std::all_of(results->begin(), results->end(), [](const copy_engine::CopyFileResult& r) { return r.skipped; });
    if (all_skipped) KTRY(record_identical(file, *results));
    else KTRY(record_written(file, plan, *results));

    // The source check after copying: the copies stay, the change fails the
    // file.
    if (const auto& after = plan.out->changed_after) return fail_changed(file, *after);
    return ok();
}

Status CopyPhase::record_failed_copy(const SourceFile& file, const PlannedCopy& plan, const Error& error) {
    if (is_cancellation(error)) return fail(error);
    wf_.notes().warn({route_.failure, file.rel_path, error});
    ++consecutive_failures_;
    for (const fs::path& dest : plan.copy_list) wf_.notes().note_copy_failure(config_.dest_paths, dest, error);
    const std::string source = source_text(file);
    for (const fs::path& dest : plan.copy_list) KTRY(wf_.tasks().record_failed(task_row(source, dest), error));
    return ok();
}

// Every destination already held this content: the source's digests come
// from one more read of it.
Status CopyPhase::record_identical(const SourceFile& file, const std::vector<copy_engine::CopyFileResult>& results) {
    job_store::TaskHashes digests;
    const hash_engine::TransferControl control{.files = wf_.file_calls()};
    if (auto h = hash_engine::hash_file_with_control(
            file.path, hash_engine::HashConfig{config_.hash_algorithms, config_.buffer_size}, control)) {
        digests = extract_task_hashes(*h);
        copy_hashes_[file.rel_path] = std::move(*h);
    }
    wf_.emit(Event::FileSkipped{file.rel_path, "verified identical (hash match)"});
    const std::string source = source_text(file);
    for (const auto& r : results) KTRY(wf_.tasks().record_skipped(task_row(source, r.dest), digests));
    return ok();
}

Status CopyPhase::record_written(const SourceFile& file, const PlannedCopy& plan,
                                 const std::vector<copy_engine::CopyFileResult>& results) {
    const copy_engine::CopyFileResult* first_good = nullptr;
    const copy_engine::CopyFileResult* first_written = nullptr;
    for (const auto& r : results) {
        if (r.skipped) continue;
        if (!first_written) first_written = &r;
        if (r.success && !first_good) first_good = &r;
    }
    copy_hashes_[file.rel_path] = (first_good ? first_good : first_written)->hashes;
    std::vector<std::string> causes;
    for (const auto& r : results)
        causes.push_back(r.success || r.skipped ? std::string()
                                                : cause_on(plan, r.dest, r.error.value_or("Unknown copy error")));
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        if (!r.skipped && !r.success) {
            wf_.notes().warn({route_.failure, file.rel_path, Error(causes[k])});
            wf_.notes().note_copy_failure(config_.dest_paths, r.dest, Error(causes[k]));
        }
    }
    // A name its drive refuses is the file's failure, not the drive's.
    const bool names_only = std::all_of(results.begin(), results.end(), [](const copy_engine::CopyFileResult& r) {
        return r.success || r.skipped || r.name_refused;
    });
    if (first_good) consecutive_failures_ = 0;
    else if (!names_only) ++consecutive_failures_;

    const job_store::TaskHashes skip_digests =
        first_good ? extract_task_hashes(first_good->hashes) : job_store::TaskHashes{};
    const std::string source = source_text(file);
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        auto* row = task_row(source, r.dest);
        if (!row) continue;
        if (r.skipped) {
            KTRY(wf_.tasks().record_skipped(row, skip_digests));
        } else if (r.success) {
            KTRY(wf_.tasks().record_completed(row, extract_task_hashes(r.hashes)));
            copy_durable(plan, r.dest);
        } else {
            KTRY(wf_.tasks().record_failed(row, Error(causes[k])));
        }
    }
    return ok();
}

// A copy recorded completed is synchronised on its medium: its
// destination's lane takes it, and its read-back may begin.
void CopyPhase::copy_durable(const PlannedCopy& plan, const fs::path& dest) {
    for (const auto& t : plan.targets)
        if (t.file.native() == dest.native())
            if (wf_.notes().verify_ahead()) wf_.notes().verify_ahead()->read(drives_.file(t.root, dest));
}

void CopyPhase::report_file(std::size_t i, const std::string& message) {
    const SourceFile& file = files_[i];
    const auto hashes = copy_hashes_.find(file.rel_path);
    wf_.emit(file_copied(i, hashes != copy_hashes_.end() ? hashes->second : std::vector<HashResult>{}));
    if (!route_.keep_digests && hashes != copy_hashes_.end()) copy_hashes_.erase(hashes);
    wf_.emit(progress(completed_, message));
}

Result<CopyPhase::Flow> CopyPhase::after_file() {
    // A destination whose drive left is finished here: its tasks left fail
    // now, and the copies go on to the others.
    KTRY(settle_lost_destinations(wf_, &tasks_));
    if (!lanes_.empty() && std::all_of(lanes_.begin(), lanes_.end(), [&](const Lane& lane) { return lost(lane.root); }))
        return Flow::End;

    if (consecutive_failures_ >= 3) {
        // The symptom names its cause: "unavailable" alone sends the user
        // looking for a cable when the drive is full.
        std::string text = route_.abort;
        if (const std::string causes = wf_.notes().first_causes_text(config_.dest_paths); !causes.empty())
            text += " " + causes;
        wf_.notes().warn({WarningKind::CopiesStopped, {}, Error(std::move(text))});
        return Flow::End;  // copies started ahead are stopped: they leave no file behind
    }
    KTRY(wf_.check_paused());
    return Flow::Next;
}

}  // namespace detail

Result<ReferenceHashes> copy_all_files(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                       std::uint64_t total_size, Clock::time_point start, bool retry_round) {
    detail::CopyPhase phase(wf, wf.destinations(), files, total_size, start,
                            detail::CopyRoute::direct(wf.config(), retry_round));
    return phase.run();
}

// The cascade's first leg: the primary alone, the copies several at a time
// as in the direct copy, each recorded in order once it is durable (and its
// read-back started).
Result<ReferenceHashes> copy_to_primary(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                        std::uint64_t total_size, Clock::time_point start, bool retry) {
    if (destination_lost(wf, wf.config().dest_paths.front())) return ReferenceHashes{};
    detail::CopyPhase phase(wf, wf.destinations(), files, total_size, start,
                            detail::CopyRoute::primary(wf.config(), retry));
    return phase.run();
}

}  // namespace korvel::workflow
