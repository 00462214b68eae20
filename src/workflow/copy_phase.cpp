// The copy driver: every file of a leg read once, from the card or from its
// primary copy, and written to the leg's destinations.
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

CopyDriver::CopyDriver(StepInput in, const std::vector<SourceFile>& files, std::uint64_t total_size,
                       OffloadWorkflow::Clock::time_point start, CopyRoute route)
    : in_(std::move(in)),
      drives_(in_.drives),
      config_(in_.config),
      route_(std::move(route)),
      files_(files),
      start_(start),
      n_(files.size()),
      progress_total_(total_size),
      source_root_(from_primary() ? config_.dest_paths.front() : config_.source_path),
      in_flight_(copies_at_once(source_root_, route_.roots)),
      base_(base_copy_config(config_, route_)),
      source_drive_(from_primary() ? nullptr : in_.notes.source_drive()),
      slots_(in_flight_),
      ahead_(kFilesInFlight, in_.cancel, in_.pause, in_.files) {
    std::vector<std::string> labels;
    for (const fs::path& root : route_.roots) {
        lanes_.push_back(Lane{root, destination_label(root)});
        labels.push_back(lanes_.back().label);
    }
    joined_labels_ = fmt::format("{}", fmt::join(labels, ", "));
}

Status CopyDriver::load_tasks() {
    tasks_ = KTRY(in_.tasks.load_rows());
    mark_fold_twins(tasks_, drives_);
    if (from_primary()) KTRY(load_primaries());
    return ok();
}

// The digests of every completed primary copy, read before the first file:
// the planning of each file reads no row.
Status CopyDriver::load_primaries() {
    primaries_.reserve(files_.size());
    for (const SourceFile& file : files_) {
        PrimaryCopy copy;
        copy.task = tasks_.on_dest(source_text(file), source_root_);
        if (copy.task && copy.task->status == TaskStatus::Completed)
            if (const auto hashes = KTRY(in_.tasks.task_digests(copy.task->id)))
                copy.digests = stored_digest_list(*hashes);
        copy.path = copy.task ? fs::path(copy.task->dest_path) : source_paths::dest_file(source_root_, file.rel_path);
        primaries_.push_back(std::move(copy));
    }
    return ok();
}

// Finished copies are read back at once when the run verifies them, on the
// cores the copies leave idle: each destination's device with readers of its
// own (one where it reads a file at a time), so the drives read side by side.
// A small file's read-back waits on the drive far longer than its digests
// take, so a device has at least a share of kReadBacksAtOnce readers: a card
// of small files is read back as fast as it is copied.
void CopyDriver::make_verify_ahead() {
    if (!config_.post_verify || in_.notes.verify_ahead()) return;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t idle = cores > in_flight_ ? cores - in_flight_ : 1;
    const std::size_t lanes = std::max<std::size_t>(lanes_.size(), 1);
    const std::size_t readers = std::max<std::size_t>({2, idle / lanes, kReadBacksAtOnce / lanes});
    in_.notes.set_verify_ahead(
        std::make_shared<VerifyAhead>(hash_engine::HashConfig{config_.hash_algorithms, config_.buffer_size}, readers,
                                      in_.cancel, in_.pause));
}

Result<ReferenceHashes> CopyDriver::run() {
    // Every way out of the leg has written what it recorded: a cut-off copy
    // leaves its rows as they were when it stopped.
    const WrittenOnExit written(in_.tasks);
    // Every task write of the leg goes by the row's id, the row found by the
    // file and its exact destination file.
    KTRY(load_tasks());
    make_verify_ahead();
    bool whole = true;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        Flow flow = KTRY(before_file(i));
        if (flow != Flow::SourceLost) {
            plan_ahead(i);
            flow = KTRY(copy_file(i));
        }
        if (flow == Flow::SourceLost) {
            KTRY(source_lost(i));
            whole = false;
            break;
        }
        // The file is recorded: its plan and its copy's results are done
        // with. Kept, they would hold a card of many small files' paths
        // and results several times over until the leg ends.
        plans_.drop_through(i);
        if (flow == Flow::Next) flow = KTRY(after_file());
        if (flow == Flow::End) break;
    }
    if (whole && from_primary()) KTRY(settle_lost_destinations(config_, in_.drives, in_.tasks, in_.notes, &tasks_));
    if (const auto& frame = in_.notes.frame()) {
        frame->files_before += files_done_;
        frame->bytes_before += completed_;
    }
    KTRY(in_.tasks.flush());
    return std::move(copy_hashes_);
}

Event CopyDriver::progress(std::uint64_t bytes, std::optional<std::string> message) const {
    const auto& frame = in_.notes.frame();
    if (!frame)
        return Event::JobProgress{files_done_,       n_, bytes, progress_total_, route_.phase, elapsed_secs(start_),
                                  std::move(message)};
    return Event::JobProgress{frame->files_before + files_done_,
                              frame->total_files,
                              frame->bytes_before + bytes,
                              frame->total_bytes,
                              route_.phase,
                              elapsed_secs(start_),
                              std::move(message)};
}

Event CopyDriver::file_copied(std::size_t i, std::vector<HashResult> hashes) const {
    const SourceFile& file = files_[i];
    const auto& frame = in_.notes.frame();
    if (!frame) return Event::FileCopyCompleted{file.rel_path, file.size, std::move(hashes), i, n_};
    return Event::FileCopyCompleted{file.rel_path, file.size, std::move(hashes), frame->files_before + i,
                                    frame->total_files};
}

// ---------------------------------------------------------------- the source

// Whether the leg's source is still there before file `i`. From the primary
// copies the lost destinations are settled first (a secondary whose drive
// left gets nothing more); a copy already under way when the primary left is
// taken as it ends: it read the drive while it was there, and its digests
// prove what it read.
Result<CopyDriver::Flow> CopyDriver::before_file(std::size_t i) {
    if (!from_primary()) return source_left() ? Flow::SourceLost : Flow::Next;
    KTRY(settle_lost_destinations(config_, in_.drives, in_.tasks, in_.notes, &tasks_));
    const bool under_way = i < plans_.size() && plans_[i].ticket;
    return lost(source_root_) && !under_way ? Flow::SourceLost : Flow::Next;
}

Status CopyDriver::source_lost(std::size_t i) {
    if (from_primary()) return fail_waiting(i, *gone(source_root_));
    KTRY(record_made_before_loss(i));
    KTRY(check_source(in_.tasks, in_.notes));
    return fail(ErrorKind::NotFound, "Source card is gone");
}

// The card left. The copies under way end as they end: each one made whole
// while the card was still there (its source checked unchanged after the
// copy) is recorded as made, in order; every other copy is left to fail
// with the card.
Status CopyDriver::record_made_before_loss(std::size_t i) {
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

// Without the primary nothing more can be copied from it: what waits for it,
// from file `from` on, fails with the primary's drive. Copies started ahead
// are stopped when the leg goes (they leave no file behind).
Status CopyDriver::fail_waiting(std::size_t from, const std::string& error) {
    for (std::size_t k = from; k < files_.size(); ++k)
        for (const fs::path& root : route_.roots) {
            auto* task = tasks_.on_dest(source_text(files_[k]), root);
            if (task && (task->status == TaskStatus::Pending || task->status == TaskStatus::Copying))
                KTRY(in_.tasks.record_failed(task, Error(ErrorKind::NotFound, error)));
        }
    return ok();
}

// ---------------------------------------------------------------- planning

void CopyDriver::plan_next() {
    const std::size_t i = plans_.size();
    const SourceFile& file = files_[i];
    PlannedCopy plan;
    if (from_primary()) {
        // Only a primary copy this job completed is handed on: a failed,
        // skipped or never-reached primary may hold anything (an older file
        // of the same name, a partial copy).
        plan.primary = std::move(primaries_[i]);
        const copy_engine::DestFile primary_copy = drives_.file(source_root_, plan.primary.path);
        plan.no_primary = !(plan.primary.task && plan.primary.task->status == TaskStatus::Completed &&
                            primary_copy.root && primary_copy.root->stat(primary_copy.rel));
    } else if (const auto* rows = tasks_.of(source_text(file))) {
        std::size_t live = 0, failed = 0;
        for (const auto& r : *rows) {
            if (r.status == TaskStatus::Skipped) continue;
            ++live;
            if (r.status == TaskStatus::Failed) ++failed;
        }
        plan.all_failed = live > 0 && live == failed;
    }
    if (!from_primary() && !plan.all_failed) plan.changed_before = source_change(file, route_.stage, in_.files);
    if (!plan.passed())
        for (const Lane& lane : lanes_)
            // A destination whose drive left gets nothing more.
            if (!lost(lane.root)) plan_target(file, lane.root, plan);
    plans_.push_back(std::move(plan));
}

void CopyDriver::plan_target(const SourceFile& file, const fs::path& root, PlannedCopy& plan) {
    PlannedCopy::Target t;
    t.root = root;
    t.joined = source_paths::dest_file(root, file.rel_path);
    const auto* row = tasks_.on_dest(source_text(file), root);
    // From the card a decision goes to the copy's own name; from the primary
    // copies to the row's file (the row's kept-both name on a retry).
    t.row_dest = from_primary() && row ? row->dest_path : text::path_text(t.joined);
    if (const auto it = config_.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
        it != config_.conflict_resolutions.end())
        t.decision = it->second;
    if (t.decision == ConflictAction::Skip) {
        plan.targets.push_back(std::move(t));
        return;
    }
    // From the primary copies, a destination whose task is not waiting for a
    // copy keeps what it has: a finished copy is never written again, and a
    // failed one only after the retry pass has reset it.
    if (from_primary() && row && row->status != TaskStatus::Pending) return;
    // A copy whose name folds to another copy's on its drive is never made:
    // it would take that copy's place.
    if (t.decision != ConflictAction::KeepBoth && row && !row->fold_twin.empty())
        if (const Destination* d = drives_.find(root)) {
            t.refused = fold_twin_error(*d, *row);
            plan.targets.push_back(std::move(t));
            return;
        }
    if (t.decision != ConflictAction::KeepBoth) {
        // "overwrite" deletes nothing: the old file stays until the complete
        // new copy is renamed over it, so a failed copy leaves it.
        t.file = t.joined;
        plan.overwrite = plan.overwrite || t.decision.has_value();
    } else if (row && row->dest_path != text::path_text(t.joined)) {
        // A task that already carries its kept-both name (a retry of this
        // file) is copied to that name again; a second name would leave its
        // row behind.
        t.file = fs::path(row->dest_path);
    } else {
        t.file = keep_both_path(drives_.find(root), t.joined);
        t.renamed = true;
    }
    plan.copy_list.push_back(t.file);
    plan.targets.push_back(std::move(t));
}

namespace {

// One file's copy `copy` (given the control it is to use) made once a
// slot of its size is free, its slot handed back as soon as its bytes are
// written; the outcome is "cancelled" when the run stopped while it waited.
template <class Copy>
void copy_in_slot(CopySlots& slots, const hash_engine::TransferControl& control, PlannedCopy::Outcome& out, Copy copy) {
    CopySlots::Hold slot(slots, control.cancel);
    if (!slot) {
        out.results = fail_cancelled();
        return;
    }
    hash_engine::TransferControl paced = control;
    paced.written = [&slot] { slot.release(); };
    out.results = copy(paced);
}

// The worker of one file's copy from the card: nothing is read from a card's
// empty mount folder, and the card is checked again once it is copied.
struct FromCard {
    const SourceFile& file;
    std::vector<copy_engine::DestFile> list;
    copy_engine::CopyConfig cfg;
    std::shared_ptr<PlannedCopy::Outcome> out;
    std::shared_ptr<CopySlots> slots;
    std::shared_ptr<const volume::MountGuard> source_drive;
    bool fresh;
    std::string after;

    void operator()(const hash_engine::TransferControl& control) const {
        if (source_drive && !source_drive->still_there()) {
            out->results = fail("Source card is gone");
            return;
        }
        copy_in_slot(*slots, control, *out, [&](const hash_engine::TransferControl& paced) {
            if (fresh) drop_cached_pages(file.path, paced.files);
            return copy_engine::copy_file_multi(file.path, std::span<const copy_engine::DestFile>(list), cfg, paced);
        });
        if (out->results && *out->results) out->changed_after = source_change(file, after, control.files);
    }
};

// The worker of one file's copy from its primary copy, read through the
// primary's held folder: nothing is read from a primary that left, and the
// drive is read, not pages cached from writing or verifying the primary copy
// (a primary gone bad must show up here).
struct FromPrimary {
    copy_engine::DestFile from;
    std::vector<copy_engine::DestFile> list;
    copy_engine::CopyConfig cfg;
    std::shared_ptr<PlannedCopy::Outcome> out;
    std::shared_ptr<CopySlots> slots;

    void operator()(const hash_engine::TransferControl& control) const {
        if (from.check && !from.check()) {
            out->results = fail("Primary destination is gone");
            return;
        }
        copy_in_slot(*slots, control, *out, [&](const hash_engine::TransferControl& paced) {
            drop_cached_pages(from);
            return copy_engine::copy_file_multi(from, std::span<const copy_engine::DestFile>(list), cfg, paced);
        });
    }
};

}  // namespace

void CopyDriver::start_copy(std::size_t i) {
    PlannedCopy& plan = plans_[i];
    if (plan.passed() || plan.copy_list.empty() || plan.ticket) return;
    for (const auto& t : plan.targets)
        if (!t.file.empty()) note_created_folders(in_.notes, drives_.find(t.root), t.root, t.file);
    copy_engine::CopyConfig cfg = base_;
    if (plan.overwrite) cfg.conflict_check = copy_engine::ConflictCheck::Overwrite;
    // Each copy goes through its destination's held folder.
    std::vector<copy_engine::DestFile> list;
    for (const auto& t : plan.targets)
        if (!t.file.empty()) {
            list.push_back(drives_.file(t.root, t.file));
            const bool overwrite = t.decision == ConflictAction::Overwrite;
            list.back().replace = may_replace(drives_.find(t.root), route_.again || overwrite);
        }
    const auto& slots = slots_.of_size(files_[i].size);
    if (from_primary())
        plan.ticket = ahead_.push(
            FromPrimary{drives_.file(source_root_, plan.primary.path), std::move(list), cfg, plan.out, slots});
    else
        plan.ticket = ahead_.push(FromCard{files_[i], std::move(list), cfg, plan.out, slots, source_drive_,
                                           route_.fresh_read, route_.stage + " completion"});
}

// Copies start ahead only while the destinations take them: after a file
// that reached no destination the loop goes one file at a time. Nothing
// starts once the primary is gone.
void CopyDriver::plan_ahead(std::size_t i) {
    const std::size_t last = consecutive_failures_ == 0 ? i + kFilesInFlight - 1 : i;
    while (plans_.size() <= last && plans_.size() < files_.size()) plan_next();
    if (from_primary() && lost(source_root_)) return;
    for (std::size_t k = i; k <= last && k < plans_.size(); ++k) start_copy(k);
}

// ---------------------------------------------------------------- one file

Result<CopyDriver::Flow> CopyDriver::copy_file(std::size_t i) {
    const SourceFile& file = files_[i];
    PlannedCopy& plan = plans_[i];
    // A file whose copies all failed before, whose source changed (the check
    // made when the copy was planned) or without a primary copy to hand on
    // is passed over: the leg is done with it all the same.
    if (plan.passed()) return pass_over(file, plan);
    KTRY(record_decisions(file, plan));
    if (plan.copy_list.empty()) {
        report_nothing_to_copy(i);
        return Flow::Passed;
    }

    const std::string message =
        from_primary() ? std::string()
                       : fmt::format("Copying ({}/{}) {} \u2192 {}", i + 1, n_, file.rel_path, joined_labels_);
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

void CopyDriver::done_with(const SourceFile& file) {
    completed_ += file.size;
    ++files_done_;
}

Result<CopyDriver::Flow> CopyDriver::pass_over(const SourceFile& file, const PlannedCopy& plan) {
    if (plan.no_primary) KTRY(settle_secondaries(file, plan.primary));
    else if (const auto& changed = plan.changed_before) KTRY(fail_changed(file, *changed));
    done_with(file);
    in_.emit(progress(completed_, std::nullopt));
    return Flow::Passed;
}

Status CopyDriver::fail_changed(const SourceFile& file, const std::string& change) {
    KTRY(in_.tasks.fail_source(source_text(file), Error(change), &tasks_));
    in_.notes.note_changed_source(file.rel_path);
    in_.notes.warn({WarningKind::SourceFileChanged, file.rel_path, Error(change)});
    return ok();
}

// A file whose primary copy is not handed on: its waiting secondaries are
// not made. Where the user chose to keep what the primary holds they are
// skipped with it; otherwise the primary copy failed (or was never made, or
// is gone) and each of them fails with its cause, never counted done.
Status CopyDriver::settle_secondaries(const SourceFile& file, const PrimaryCopy& primary) {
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
    for (const fs::path& root : route_.roots) {
        auto* secondary = tasks_.on_dest(source_text(file), root);
        if (!secondary || secondary->status != TaskStatus::Pending) continue;
        if (kept) KTRY(in_.tasks.record_skipped(secondary));
        else KTRY(in_.tasks.record_failed(secondary, Error(ErrorKind::NotFound, cause)));
    }
    return ok();
}

// The user's decisions, recorded now, in order.
Status CopyDriver::record_decisions(const SourceFile& file, const PlannedCopy& plan) {
    const std::string source = source_text(file);
    for (const auto& t : plan.targets) {
        if (t.refused) {
            KTRY(record_refused(file, t));
            continue;
        }
        if (!t.decision) continue;
        if (*t.decision == ConflictAction::Skip) {
            KTRY(in_.tasks.record_skipped(tasks_.exact(source, t.row_dest)));
            const std::string last = t.root.has_filename() ? text::path_text(t.root.filename()) : std::string();
            in_.emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last)});
        } else if (*t.decision == ConflictAction::KeepBoth && t.renamed) {
            KTRY(in_.tasks.record_renamed(source, tasks_.exact(source, t.row_dest), text::path_text(t.file)));
        }
    }
    return ok();
}

// A copy that is never made fails with its reason: the file's, not the
// drive's, so it counts toward no "unavailable" rule.
Status CopyDriver::record_refused(const SourceFile& file, const PlannedCopy::Target& target) {
    const Error& why = *target.refused;
    in_.notes.warn({route_.failure, file.rel_path, why});
    in_.notes.note_copy_failure(config_.dest_paths, fs::path(target.row_dest), why);
    return in_.tasks.record_failed(tasks_.exact(source_text(file), target.row_dest), why);
}

// The file's copies all decided away: counted; from the card also told as
// copied, with nothing copied.
void CopyDriver::report_nothing_to_copy(std::size_t i) {
    done_with(files_[i]);
    if (!from_primary()) in_.emit(file_copied(i, {}));
    in_.emit(progress(completed_, std::nullopt));
}

Status CopyDriver::mark_copying(const SourceFile& file, const PlannedCopy& plan) {
    in_.emit(Event::FileCopyStarted{file.rel_path, file.size, plan.copy_list.size()});
    const std::string source = source_text(file);
    // Written with the run's batch: a commit per file would cost a card of
    // many small files more than its copies.
    for (const fs::path& dest : plan.copy_list) KTRY(in_.tasks.record_copying(task_row(source, dest)));
    return ok();
}

// The copy itself (already under way). From the card, with progress at most
// every 2 s, the first report at once: the bytes read of the file (one read
// feeds every destination).
Status CopyDriver::await_copy(PlannedCopy& plan, const std::string& message) {
    if (!plan.ticket) {
        // Never started: the primary left before it could be.
        plan.out->results = fail(*gone(source_root_));
        return ok();
    }
    Throttle throttle;
    const std::uint64_t before = completed_;
    // A run that stands still has written what it knows.
    Status written = ok();
    ahead_.wait(
        *plan.ticket,
        [&](std::uint64_t done) {
            if (from_primary() || !throttle.due()) return;
            in_.emit(progress(before + done, message));
        },
        [&] { written = in_.tasks.flush(); });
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
std::string CopyDriver::cause_on(const PlannedCopy& plan, const fs::path& dest, std::string error) const {
    for (const auto& t : plan.targets)
        if (t.file.native() == dest.native())
            if (auto why = gone(t.root)) return std::move(*why);
    return error;
}

std::optional<std::string> CopyDriver::gone(const fs::path& root) const {
    const Destination* d = drives_.find(root);
    if (d && d->lost()) return d->gone_text();
    return std::nullopt;
}

// ---------------------------------------------------------------- records

Status CopyDriver::record_outcome(const SourceFile& file, PlannedCopy& plan) {
    const auto& results = *plan.out->results;
    if (!results) {
        if (!from_primary()) return record_failed_copy(file, plan.copy_list, results.error());
        if (is_cancellation(results.error())) return fail(results.error());
        // From the primary copies: with the primary's drive when it left.
        return record_failed_copy(file, plan.copy_list,
                                  Error(gone(source_root_).value_or(results.error().top_message())));
    }
    if (from_primary()) {
        // The read of the primary must give what was written to it; if not
        // (or if nothing it shares with the primary's digests proves it
        // did), the primary copy may have changed and what it handed on is
        // not known to be the card's content.
        std::optional<std::string> changed;
        for (const auto& r : *results)
            if (!r.hashes.empty()) {
                changed = reference_mismatch(plan.primary.digests, r.hashes);
                break;
            }
        if (!changed) return record_written(file, plan, *results);
        const Error error(fmt::format("Primary copy changed since it was written ({})", *changed));
        KTRY(in_.tasks.record_failed(plan.primary.task, error));
        std::vector<fs::path> dests;
        for (const auto& r : *results) dests.push_back(r.dest);
        return record_failed_copy(file, dests, error);
    }
    const bool all_skipped =
        std::all_of(results->begin(), results->end(), [](const copy_engine::CopyFileResult& r) { return r.skipped; });
    if (all_skipped) KTRY(record_identical(file, *results));
    else KTRY(record_written(file, plan, *results));

    // The source check after copying: the copies stay, the change fails the
    // file.
    if (const auto& after = plan.out->changed_after) return fail_changed(file, *after);
    return ok();
}

// Copies that failed as one, with `error`. From the card they count toward
// the failure limit and note the first cause of each destination.
Status CopyDriver::record_failed_copy(const SourceFile& file, const std::vector<fs::path>& dests, const Error& error) {
    if (is_cancellation(error)) return fail(error);
    in_.notes.warn({route_.failure, file.rel_path, error});
    if (!from_primary()) {
        ++consecutive_failures_;
        for (const fs::path& dest : dests) in_.notes.note_copy_failure(config_.dest_paths, dest, error);
    }
    const std::string source = source_text(file);
    for (const fs::path& dest : dests) KTRY(in_.tasks.record_failed(task_row(source, dest), error));
    return ok();
}

// Every destination already held this content: the source's digests come
// from one more read of it.
Status CopyDriver::record_identical(const SourceFile& file, const std::vector<copy_engine::CopyFileResult>& results) {
    job_store::TaskHashes digests;
    const hash_engine::TransferControl control{.files = in_.files};
    if (auto h = hash_engine::hash_file_with_control(
            file.path, hash_engine::HashConfig{config_.hash_algorithms, config_.buffer_size}, control)) {
        digests = extract_task_hashes(*h);
        copy_hashes_[file.rel_path] = std::move(*h);
    }
    in_.emit(Event::FileSkipped{file.rel_path, "verified identical (hash match)"});
    const std::string source = source_text(file);
    for (const auto& r : results) KTRY(in_.tasks.record_skipped(task_row(source, r.dest), digests));
    return ok();
}

Status CopyDriver::record_written(const SourceFile& file, const PlannedCopy& plan,
                                  const std::vector<copy_engine::CopyFileResult>& results) {
    const copy_engine::CopyFileResult* first_good = nullptr;
    const copy_engine::CopyFileResult* first_written = nullptr;
    for (const auto& r : results) {
        if (r.skipped) continue;
        if (!first_written) first_written = &r;
        if (r.success && !first_good) first_good = &r;
    }
    // The digests of a read of the card; a read of a primary copy only
    // proves the copy.
    if (!from_primary()) copy_hashes_[file.rel_path] = (first_good ? first_good : first_written)->hashes;
    std::vector<std::string> causes;
    for (const auto& r : results)
        causes.push_back(r.success || r.skipped ? std::string()
                                                : cause_on(plan, r.dest, r.error.value_or(route_.unknown_error)));
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        if (!r.skipped && !r.success) {
            in_.notes.warn({route_.failure, file.rel_path, Error(causes[k])});
            if (!from_primary()) in_.notes.note_copy_failure(config_.dest_paths, r.dest, Error(causes[k]));
        }
    }
    // A name its drive refuses is the file's failure, not the drive's.
    const bool names_only = std::all_of(results.begin(), results.end(), [](const copy_engine::CopyFileResult& r) {
        return r.success || r.skipped || r.name_refused;
    });
    if (first_good) consecutive_failures_ = 0;
    else if (!names_only && !from_primary()) ++consecutive_failures_;

    const job_store::TaskHashes skip_digests =
        first_good ? extract_task_hashes(first_good->hashes) : job_store::TaskHashes{};
    const std::string source = source_text(file);
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        auto* row = task_row(source, r.dest);
        if (!row) continue;
        if (r.skipped) {
            KTRY(in_.tasks.record_skipped(row, skip_digests));
        } else if (r.success) {
            KTRY(in_.tasks.record_completed(row, extract_task_hashes(r.hashes)));
            copy_durable(plan, r.dest);
        } else {
            KTRY(in_.tasks.record_failed(row, Error(causes[k])));
        }
    }
    return ok();
}

// A copy recorded completed is synchronised on its medium: its
// destination's lane takes it, and its read-back may begin.
void CopyDriver::copy_durable(const PlannedCopy& plan, const fs::path& dest) {
    for (const auto& t : plan.targets)
        if (t.file.native() == dest.native())
            if (in_.notes.verify_ahead()) in_.notes.verify_ahead()->read(drives_.file(t.root, dest));
}

void CopyDriver::report_file(std::size_t i, const std::string& message) {
    const SourceFile& file = files_[i];
    const auto hashes = copy_hashes_.find(file.rel_path);
    in_.emit(file_copied(i, hashes != copy_hashes_.end() ? hashes->second : std::vector<HashResult>{}));
    if (!route_.keep_digests && hashes != copy_hashes_.end()) copy_hashes_.erase(hashes);
    in_.emit(progress(completed_, message.empty() ? std::nullopt : std::optional<std::string>(message)));
}

Result<CopyDriver::Flow> CopyDriver::after_file() {
    if (!from_primary()) {
        // A destination whose drive left is finished here: its tasks left
        // fail now, and the copies go on to the others.
        KTRY(settle_lost_destinations(config_, in_.drives, in_.tasks, in_.notes, &tasks_));
        if (!lanes_.empty() &&
            std::all_of(lanes_.begin(), lanes_.end(), [&](const Lane& lane) { return lost(lane.root); }))
            return Flow::End;
    }
    if (!route_.abort.empty() && consecutive_failures_ >= 3) {
        // The symptom names its cause: "unavailable" alone sends the user
        // looking for a cable when the drive is full.
        std::string text = route_.abort;
        if (const std::string causes = in_.notes.first_causes_text(config_.dest_paths); !causes.empty())
            text += " " + causes;
        in_.notes.warn({WarningKind::CopiesStopped, {}, Error(std::move(text))});
        return Flow::End;  // copies started ahead are stopped: they leave no file behind
    }
    KTRY(in_.check_paused());
    return Flow::Next;
}

}  // namespace detail

Result<ReferenceHashes> copy_all_files(const StepInput& in, const std::vector<SourceFile>& files,
                                       std::uint64_t total_size, Clock::time_point start, bool retry_round) {
    detail::CopyDriver leg(in, files, total_size, start, detail::CopyRoute::direct(in.config, retry_round));
    return leg.run();
}

// The cascade's first leg: the primary alone, the copies several at a time
// as in the direct copy, each recorded in order once it is durable (and its
// read-back started).
Result<ReferenceHashes> copy_to_primary(const StepInput& in, const std::vector<SourceFile>& files,
                                        std::uint64_t total_size, Clock::time_point start, bool retry) {
    if (destination_lost(in, in.config.dest_paths.front())) return ReferenceHashes{};
    detail::CopyDriver leg(in, files, total_size, start, detail::CopyRoute::primary(in.config, retry));
    return leg.run();
}

}  // namespace korvel::workflow
