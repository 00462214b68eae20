// The direct copy: every file to all destinations in one read of the
// source (workflow/copy_phase.cpp); the same phase makes the cascade's first
// leg, to the primary alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

namespace korvel::workflow {

// The direct copy: every file to all destinations in one read, with the
// user's conflict decisions; answers the digests computed while copying.
Result<ReferenceHashes> copy_all_files(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                       std::uint64_t total_size, OffloadWorkflow::Clock::time_point start,
                                       bool retry_round);

// Every file to the primary alone, several in flight as in the direct
// copy (workflow/copy_phase.cpp); answers the digests of the reads.
// `retry`: the primary's retry pass (copies made again).
Result<ReferenceHashes> copy_to_primary(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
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

// The copy of one file as it is planned ahead of the loop, and what its
// worker found.
struct PlannedCopy {
    bool all_failed = false;  // every non-skipped task failed already: nothing to do
    // Per destination, in configuration order: the user's decision and the
    // file the copy goes to (empty for "skip").
    struct Target {
        std::filesystem::path root;
        std::filesystem::path joined;  // root joined with rel_path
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
};

// Which copy a phase makes: the direct copy to every destination, or the
// cascade's first leg to the primary alone. The texts are the user's: they
// name the leg a warning comes from.
struct CopyRoute {
    std::vector<std::filesystem::path> roots;  // the destinations written, in order
    copy_engine::ConflictCheck conflict_check = copy_engine::ConflictCheck::SkipIfVerified;
    bool fresh_read = false;                        // the card read again, not pages cached from an earlier read
    std::string stage;                              // "Source changed during {stage}: ..."
    WarningKind failure = WarningKind::CopyFailed;  // the warning of a copy that failed
    std::string abort;                              // the warning when the destinations stop taking copies
    bool again = false;  // copies made again (a retry round): they may replace what they made before
    // Whether the phase answers its copies' digests. A fresh run that hashed
    // its source has its own and drops each copy's once its event is told.
    bool keep_digests = true;

    static CopyRoute direct(const OffloadConfig& config, bool retry_round) {
        return CopyRoute{config.dest_paths,
                         retry_round ? copy_engine::ConflictCheck::Overwrite
                                     : copy_engine::ConflictCheck::SkipIfVerified,
                         false,
                         "copy",
                         WarningKind::CopyFailed,
                         "Destination appears unavailable (3+ consecutive failures). Aborting copy phase.",
                         retry_round,
                         retry_round || !config.source_verify};
    }
    // No identical-content test on the primary: every copy is written, so its
    // digests come from this read; and a repeated copy (the primary retry)
    // must read the card again, or it could not tell a flaky read.
    static CopyRoute primary(const OffloadConfig& config, bool retry) {
        return CopyRoute{{config.dest_paths.front()},
                         copy_engine::ConflictCheck::Overwrite,
                         true,
                         "primary copy",
                         WarningKind::PrimaryCopyFailed,
                         "Primary destination appears unavailable (3+ consecutive failures). Aborting copy phase.",
                         retry};
    }
};

// The direct copy of a list of files to the context's destinations: each
// file read once and written to all of them. One object per phase; its
// steps, each for one file, in order:
//
//   plan_ahead      the next files planned (decisions, names) and their
//                   copies started, while the loop records the one before
//   record_decisions  the user's skips and kept-both names
//   await_copy      the copy's progress until it ends
//   record_outcome  the rows, warnings and digests of what it did
//   after_file      lost drives settled, the failure limit, the pause gate
//
// The next files are copied while the loop records the one before: the
// final synchronisations of one file overlap the writing of the next, which
// keeps the drives busy (a drive waiting for one file's flush at a time runs
// far below its speed, above all for small files). Only a few copies read
// and write at once (CopySlots); up to kFilesInFlight files are under way,
// the others waiting for their syncs. Everything the phase records and
// reports still happens on the run's thread, file by file, in order; a copy
// started ahead only ever writes its own files.
//
// The phase is shaped per destination: each has its lane, which learns of
// every copy recorded there once it is durable (synchronised) — the moment
// its read-back may begin, whatever the other destinations are doing.
class CopyPhase {
public:
    CopyPhase(OffloadWorkflow& wf, const DestinationSet& drives, const std::vector<SourceFile>& files,
              std::uint64_t total_size, OffloadWorkflow::Clock::time_point start, CopyRoute route);

    Result<ReferenceHashes> run();

private:
    // One destination of the phase.
    struct Lane {
        std::filesystem::path root;
        std::string label;  // its short name in progress messages
    };
    // What the loop does after a file's step.
    enum class Flow {
        Next,        // the file's tail: drives, failure limit, pause gate
        Passed,      // nothing was copied: straight to the next file
        End,         // the phase ends here
        SourceLost,  // the card left: the copies under way are settled, then the phase fails
    };

    Status load_tasks();
    void make_verify_ahead();

    void plan_next();
    void plan_target(const SourceFile& file, const std::filesystem::path& root, PlannedCopy& plan);
    void start_copy(std::size_t i);
    void plan_ahead(std::size_t i);

    Result<Flow> copy_file(std::size_t i);
    // The file counted in the phase's figures: it is done with.
    void done_with(const SourceFile& file);
    // A file nothing is copied of, counted and told.
    Flow pass_over(const SourceFile& file);
    bool source_left() const { return source_drive_ && !source_drive_->still_there(); }
    Status record_made_before_loss(std::size_t i);
    Status fail_changed(const SourceFile& file, const std::string& change);
    Status record_decisions(const SourceFile& file, const PlannedCopy& plan);
    Status record_refused(const SourceFile& file, const PlannedCopy::Target& target);
    void report_nothing_to_copy(std::size_t i);
    Status mark_copying(const SourceFile& file, const PlannedCopy& plan);
    Status await_copy(PlannedCopy& plan, const std::string& message);
    std::string cause_on(const PlannedCopy& plan, const std::filesystem::path& dest, std::string error) const;
    // Whether the destination of `root` lost its drive.
    bool lost(const std::filesystem::path& root) const;
    Status record_outcome(const SourceFile& file, PlannedCopy& plan);
    Status record_failed_copy(const SourceFile& file, const PlannedCopy& plan, const Error& error);
    Status record_identical(const SourceFile& file, const std::vector<copy_engine::CopyFileResult>& results);
    Status record_written(const SourceFile& file, const PlannedCopy& plan,
                          const std::vector<copy_engine::CopyFileResult>& results);
    void copy_durable(const PlannedCopy& plan, const std::filesystem::path& dest);
    void report_file(std::size_t i, const std::string& message);
    // The phase's progress so far, in the frame of a resume's whole job when
    // there is one.
    OffloadEvent progress(std::uint64_t bytes, std::optional<std::string> message) const;
    OffloadEvent file_copied(std::size_t i, std::vector<hash_engine::HashResult> hashes) const;
    Result<Flow> after_file();

    JobTasks::Row* task_row(std::string_view source, const std::filesystem::path& dest) {
        return tasks_.exact(source, text::path_text(dest));
    }

    OffloadWorkflow& wf_;
    const DestinationSet& drives_;
    const OffloadConfig& config_;
    const CopyRoute route_;
    const std::vector<SourceFile>& files_;
    const OffloadWorkflow::Clock::time_point start_;
    const std::uint64_t n_;
    const std::uint64_t progress_total_;
    const std::size_t in_flight_;
    const copy_engine::CopyConfig base_;
    const std::shared_ptr<const volume::MountGuard> source_drive_;
    const StepSlots slots_;
    std::vector<Lane> lanes_;
    std::string joined_labels_;

    JobTasks tasks_;
    ReadAhead ahead_;
    std::vector<PlannedCopy> plans_;

    ReferenceHashes copy_hashes_;
    // The phase's figures: the files it is done with (copied, found in
    // place, skipped, failed or passed over; what became of each copy is
    // the tasks'), and their bytes, each file once. The copy under way adds
    // the bytes read of it so far.
    std::uint64_t completed_ = 0;
    std::uint64_t files_done_ = 0;
    std::uint64_t consecutive_failures_ = 0;
};

}  // namespace detail

}  // namespace korvel::workflow
