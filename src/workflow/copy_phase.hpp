// The copy driver (workflow/copy_phase.cpp): every file of a list read once
// and written to the destinations of its leg. Where the bytes come from sets
// the leg: the card (the direct copy to every destination, the cascade's
// first leg to the primary alone) or the verified primary copy (the cascade's
// second leg, to the secondaries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy_engine/copy_engine.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/copy_slots.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/read_ahead.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// The direct copy: every file to all destinations in one read, with the
// user's conflict decisions; answers the digests computed while copying.
Result<ReferenceHashes> copy_all_files(const StepInput& in, const std::vector<SourceFile>& files,
                                       std::uint64_t total_size, OffloadWorkflow::Clock::time_point start,
                                       bool retry_round);

// Every file to the primary alone, several in flight as in the direct
// copy (workflow/copy_phase.cpp); answers the digests of the reads.
// `retry`: the primary's retry pass (copies made again).
Result<ReferenceHashes> copy_to_primary(const StepInput& in, const std::vector<SourceFile>& files,
                                        std::uint64_t total_size, OffloadWorkflow::Clock::time_point start,
                                        bool retry = false);

namespace detail {

// Marks, on `rows`, the fold twins of every destination of `drives` whose
// drive folds the case of names (TaskRows::mark_fold_twins).
void mark_fold_twins(TaskRows& rows, const DestinationSet& drives);
// Why the copy of `row`, a fold twin on `d`, is never made: "{name} and
// {other} are one name on {drive}: {dest}" (kind BadName).
Error fold_twin_error(const Destination& d, const TaskRows::Row& row);
// Whether a copy to `d` may take the place of a file at its name: always on
// a drive that keeps names apart by case (as before), and on one that folds
// them only where the copy is made again or the user chose to overwrite —
// there, a file at the name of a first copy may be another copy of the job.
bool may_replace(const Destination* d, bool again);
// The kept-both name of `joined` on `d` (generate_keep_both_path), its
// names looked at through the destination's held folder.
std::filesystem::path keep_both_path(const Destination* d, const std::filesystem::path& joined);
// RunNotes::note_created_folders of a copy to `dest_file` on `d` (below
// `root`), the folders looked for through the destination's held folder.
void note_created_folders(RunNotes& notes, const Destination* d, const std::filesystem::path& root,
                          const std::filesystem::path& dest_file);

// The primary copy of one file as the job recorded it (under its kept-both
// name when it has one), with its stored digests: the source of the file's
// copies to the secondaries.
struct PrimaryCopy {
    TaskRows::Row* task = nullptr;
    std::vector<hash_engine::HashResult> digests;
    std::filesystem::path path;
};

// The copy of one file as it is planned ahead of the loop, and what its
// worker found.
struct PlannedCopy {
    bool all_failed = false;  // every non-skipped task failed already: nothing to do
    // From the primary copies: the file's, and whether it is one this job
    // completed and still on its drive (else nothing is handed on).
    PrimaryCopy primary;
    bool no_primary = false;
    // Per destination, in configuration order: the user's decision and the
    // file the copy goes to (empty for "skip").
    struct Target {
        std::filesystem::path root;
        std::filesystem::path joined;  // root joined with rel_path
        std::string row_dest;          // the destination file of its task's row
        std::optional<ConflictAction> decision;
        std::filesystem::path file;  // where the copy goes
        bool renamed = false;        // a new keep-both name, to be recorded
        // The copy is never made there (its name folds to another copy's):
        // why, recorded as its failure.
        std::optional<Error> refused;
    };
    std::vector<Target> targets;
    std::vector<std::filesystem::path> copy_list;
    bool overwrite = false;
    std::optional<std::string> changed_before;  // the source check before copying
    std::optional<std::size_t> ticket;
    bool decided = false;  // the user's decisions recorded and the copy marked under way

    // Filled by the worker.
    struct Outcome {
        std::optional<Result<std::vector<copy_engine::CopyFileResult>>> results;
        std::optional<std::string> changed_after;  // the source check after copying
    };
    std::shared_ptr<Outcome> out = std::make_shared<Outcome>();

    // Nothing is copied of the file: its tasks failed, its source changed, or
    // it has no primary copy to hand on.
    bool passed() const { return all_failed || changed_before || no_primary; }
};

// The plans of the files from the first one not yet recorded to the last
// one planned ahead, by the file's place in the leg: a recorded file's plan
// goes, so a card of many small files keeps a few hundred plans, not one
// per file. A plan stays where it is while others are added or dropped (its
// worker writes its outcome in place).
class PlanWindow {
public:
    // The files planned so far, recorded ones included.
    std::size_t size() const { return first_ + plans_.size(); }
    // The plan of file `i`, planned and not yet dropped.
    PlannedCopy& operator[](std::size_t i) { return plans_[i - first_]; }
    void push_back(PlannedCopy plan) { plans_.push_back(std::move(plan)); }
    // Drops the plans of every file up to and including `i`.
    void drop_through(std::size_t i) {
        while (!plans_.empty() && first_ <= i) {
            plans_.pop_front();
            ++first_;
        }
    }

private:
    std::deque<PlannedCopy> plans_;
    std::size_t first_ = 0;  // the file of plans_.front()
};

// Where a leg's bytes come from: the card, or the primary destination's
// copy of each file (completed, and verified when the run verifies).
enum class BytesFrom { Card, PrimaryCopy };

// Which copy a leg makes: the direct copy to every destination, the
// cascade's first leg to the primary alone, or its second leg from the
// primary copies to the secondaries. The texts are the user's: they name the
// leg a warning comes from.
struct CopyRoute {
    BytesFrom from = BytesFrom::Card;
    std::vector<std::filesystem::path> roots;  // the destinations written, in order
    copy_engine::ConflictCheck conflict_check = copy_engine::ConflictCheck::SkipIfVerified;
    bool fresh_read = false;                        // the card read again, not pages cached from an earlier read
    std::string stage;                              // "Source changed during {stage}: ..."
    WarningKind failure = WarningKind::CopyFailed;  // the warning of a copy that failed
    // The warning when the destinations stop taking copies (three files in a
    // row reaching none); empty: the leg has no such limit.
    std::string abort;
    bool again = false;  // copies made again (a retry round): they may replace what they made before
    OffloadPhase phase = OffloadPhase::Copying;        // the phase its progress tells
    std::string unknown_error = "Unknown copy error";  // a failed copy that gave no reason
    // Whether the phase answers its copies' digests. A fresh run that hashed
    // its source has its own and drops each copy's once its event is told.
    bool keep_digests = true;

    static CopyRoute direct(const OffloadConfig& config, bool retry_round) {
        return CopyRoute{BytesFrom::Card,
                         config.dest_paths,
                         retry_round ? copy_engine::ConflictCheck::Overwrite
                                     : copy_engine::ConflictCheck::SkipIfVerified,
                         false,
                         "copy",
                         WarningKind::CopyFailed,
                         "Destination appears unavailable (3+ consecutive failures). Aborting copy phase.",
                         retry_round,
                         OffloadPhase::Copying,
                         "Unknown copy error",
                         retry_round || !config.source_verify};
    }
    // No identical-content test on the primary: every copy is written, so its
    // digests come from this read; and a repeated copy (the primary retry)
    // must read the card again, or it could not tell a flaky read.
    static CopyRoute primary(const OffloadConfig& config, bool retry) {
        return CopyRoute{BytesFrom::Card,
                         {config.dest_paths.front()},
                         copy_engine::ConflictCheck::Overwrite,
                         true,
                         "primary copy",
                         WarningKind::PrimaryCopyFailed,
                         "Primary destination appears unavailable (3+ consecutive failures). Aborting copy phase.",
                         retry};
    }
    // The secondaries from the primary copies. No identical-content test
    // either: every copy is written, so its digests come from this read of
    // the primary copy, which must give what was written to it.
    static CopyRoute secondaries(const OffloadConfig& config, bool again) {
        return CopyRoute{BytesFrom::PrimaryCopy,
                         {config.dest_paths.begin() + 1, config.dest_paths.end()},
                         copy_engine::ConflictCheck::Overwrite,
                         false,
                         "cascade",
                         WarningKind::CascadeFailed,
                         {},
                         again,
                         OffloadPhase::Cascading,
                         "Cascade copy error"};
    }
};

// The copy of a list of files on one leg: each file read once (from the card
// or from its primary copy) and written to all the leg's destinations. One
// object per leg; its steps, each for one file, in order:
//
//   before_file     the source still there (the card; the primary's drive,
//                   once the lost destinations are settled)
//   plan_ahead      the next files planned (decisions, names) and their
//                   copies started, while the loop records the one before
//   record_decisions  the user's skips and kept-both names
//   await_copy      the copy's progress until it ends
//   record_outcome  what it read checked (the card unchanged; the primary
//                   copy giving its digests), the rows, warnings and digests
//   after_file      lost drives settled, the failure limit, the pause gate
//
// The next files are copied while the loop records the one before: the
// final synchronisations of one file overlap the writing of the next, which
// keeps the drives busy (a drive waiting for one file's flush at a time runs
// far below its speed, above all for small files). Only a few copies read
// and write at once (CopySlots); up to kFilesInFlight files are under way,
// the others waiting for their syncs. Everything the leg records and
// reports still happens on the run's thread, file by file, in order; a copy
// started ahead only ever writes its own files.
//
// The leg is shaped per destination: each has its lane, which learns of
// every copy recorded there once it is durable (synchronised) — the moment
// its read-back may begin, whatever the other destinations are doing.
//
// From the primary copies, only a primary copy this job completed (and that
// is still on its drive) is handed on, and only to the secondaries whose
// task waits for a copy; the primary is checked before each file's copy
// begins: once it is gone, no copy starts, the copies under way end as they
// end, and every file still waiting fails with the primary's drive.
class CopyDriver {
public:
    CopyDriver(StepInput in, const std::vector<SourceFile>& files, std::uint64_t total_size,
               OffloadWorkflow::Clock::time_point start, CopyRoute route);

    // Answers the digests of the card's reads (none from the primary copies).
    Result<ReferenceHashes> run();

private:
    // One destination of the leg.
    struct Lane {
        std::filesystem::path root;
        std::string label;  // its short name in progress messages
    };
    // What the loop does after a file's step.
    enum class Flow {
        Next,        // the file's tail: drives, failure limit, pause gate
        Passed,      // nothing was copied: straight to the next file
        End,         // the leg ends here
        SourceLost,  // the source left: the copies under way are settled, then the leg ends
    };

    bool from_primary() const { return route_.from == BytesFrom::PrimaryCopy; }
    Status load_tasks();
    Status load_primaries();
    void make_verify_ahead();

    void plan_next();
    void plan_target(const SourceFile& file, const std::filesystem::path& root, PlannedCopy& plan);
    void start_copy(std::size_t i);
    void plan_ahead(std::size_t i);

    Result<Flow> before_file(std::size_t i);
    Result<Flow> copy_file(std::size_t i);
    // The file counted in the leg's figures: it is done with.
    void done_with(const SourceFile& file);
    // A file nothing is copied of, counted and told.
    Result<Flow> pass_over(const SourceFile& file, const PlannedCopy& plan);
    bool source_left() const { return source_drive_ && !source_drive_->still_there(); }
    Status source_lost(std::size_t i);
    Status record_made_before_loss(std::size_t i);
    Status fail_changed(const SourceFile& file, const std::string& change);
    Status record_decisions(const SourceFile& file, const PlannedCopy& plan);
    Status record_refused(const SourceFile& file, const PlannedCopy::Target& target);
    void report_nothing_to_copy(std::size_t i);
    Status mark_copying(const SourceFile& file, const PlannedCopy& plan);
    Status await_copy(PlannedCopy& plan, const std::string& message);
    std::string cause_on(const PlannedCopy& plan, const std::filesystem::path& dest, std::string error) const;
    // The text of a destination whose drive left; none while it is there.
    std::optional<std::string> gone(const std::filesystem::path& root) const;
    // Whether the destination of `root` lost its drive.
    bool lost(const std::filesystem::path& root) const { return gone(root).has_value(); }
    Status record_outcome(const SourceFile& file, PlannedCopy& plan);
    Status record_failed_copy(const SourceFile& file, const std::vector<std::filesystem::path>& dests,
                              const Error& error);
    Status record_identical(const SourceFile& file, const std::vector<copy_engine::CopyFileResult>& results);
    Status record_written(const SourceFile& file, const PlannedCopy& plan,
                          const std::vector<copy_engine::CopyFileResult>& results);
    void copy_durable(const PlannedCopy& plan, const std::filesystem::path& dest);
    Status settle_secondaries(const SourceFile& file, const PrimaryCopy& primary);
    Status fail_waiting(std::size_t from, const std::string& error);
    void report_file(std::size_t i, const std::string& message);
    // The leg's progress so far, in the frame of a resume's whole job when
    // there is one.
    OffloadEvent progress(std::uint64_t bytes, std::optional<std::string> message) const;
    OffloadEvent file_copied(std::size_t i, std::vector<hash_engine::HashResult> hashes) const;
    Result<Flow> after_file();

    JobTasks::Row* task_row(std::string_view source, const std::filesystem::path& dest) {
        return tasks_.exact(source, text::path_text(dest));
    }

    StepInput in_;
    const DestinationSet& drives_;
    const OffloadConfig& config_;
    const CopyRoute route_;
    const std::vector<SourceFile>& files_;
    const OffloadWorkflow::Clock::time_point start_;
    const std::uint64_t n_;
    const std::uint64_t progress_total_;
    // Where the bytes are read: the card, or the primary destination.
    const std::filesystem::path source_root_;
    const std::size_t in_flight_;
    const copy_engine::CopyConfig base_;
    const std::shared_ptr<const volume::MountGuard> source_drive_;
    const StepSlots slots_;
    std::vector<Lane> lanes_;
    std::string joined_labels_;

    JobTasks tasks_;
    std::vector<PrimaryCopy> primaries_;  // by file, when the bytes come from the primary copies
    ReadAhead ahead_;
    PlanWindow plans_;

    ReferenceHashes copy_hashes_;
    // The leg's figures: the files it is done with (copied, found in place,
    // skipped, failed or passed over; what became of each copy is the
    // tasks'), and their bytes, each file once. The copy under way adds the
    // bytes read of it so far.
    std::uint64_t completed_ = 0;
    std::uint64_t files_done_ = 0;
    std::uint64_t consecutive_failures_ = 0;
};

}  // namespace detail

}  // namespace korvel::workflow
