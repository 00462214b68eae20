// Cascade mode (workflow/cascade.cpp): every file first to the primary
// destination alone, the primary copies proven, the card released, and only
// then the secondary destinations filled from the primary copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copy_engine/copy_engine.hpp"
#include "workflow/copy_slots.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/read_ahead.hpp"

namespace korvel::workflow {

// Cascade and resume helpers (workflow/cascade.cpp, workflow/resume.cpp).
Result<bool> all_primary_copies_completed(const OffloadWorkflow& wf, const std::vector<SourceFile>& files);

// Every file from its primary copy to the secondaries whose tasks are
// pending; a file without a completed primary copy is not cascaded.
// `again`: the copies are made again (the retry pass).
Status cascade_from_primary(OffloadWorkflow& wf, const std::vector<SourceFile>& files, std::uint64_t total_size,
                            OffloadWorkflow::Clock::time_point start, bool again = false);

// The cascade branch of the run's copy step: the primary copy, its
// verification with one retry from the source, "sourceReleased" only when
// every file's primary copy is completed (and verified when verification
// is on), then the cascade. `reference` becomes the copy hashes when the
// source was not hashed.
Status copy_with_cascade(OffloadWorkflow& wf, const std::vector<SourceFile>& files, std::uint64_t total_size,
                         OffloadWorkflow::Clock::time_point start, ReferenceHashes& reference);

// The retry pass of cascade mode: only tasks on the secondaries are
// reset and copied again from the primary, then re-verified.
Status retry_secondary_failures(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                const ReferenceHashes& reference, OffloadWorkflow::Clock::time_point start);

// Resets the interrupted tasks on the secondary destinations below the
// retry limit to "pending" (their old copies stay until replaced) and
// answers their files; primary tasks are never touched.
Result<std::vector<SourceFile>> prepare_secondary_retry_files(const OffloadWorkflow& wf,
                                                              const std::vector<SourceFile>& files);

// Takes the digests of a retry's re-read into `reference`: added where
// the file had none; where they differ from the file's reference the
// source did not read the same twice, and the file is failed ("Source
// read unstable: ...") rather than given a new yardstick. With
// `only_root`, only the file's task on that destination is failed.
Status reconcile_retry_hashes(const OffloadWorkflow& wf, const std::vector<SourceFile>& retried,
                              const ReferenceHashes& retry_hashes, ReferenceHashes& reference,
                              const std::optional<std::filesystem::path>& only_root = std::nullopt);

namespace detail {

using Digests = std::vector<hash_engine::HashResult>;

// The cascade: every file from its primary copy to the secondaries waiting
// for it. As in the direct copy, the next files are copied while the loop
// records the one before: a few copies read and write at once (CopySlots),
// up to kFilesInFlight files are under way, the others waiting for their
// syncs, and everything is recorded and reported on the run's thread, file
// by file, in order. Its steps, for one file:
//
//   plan_next       the file's primary copy and its targets, from the rows
//                   (nothing written: the decisions are recorded in turn)
//   start_copy      the copy from the primary, handed to the workers
//   record_decisions  the user's skips and kept-both names
//   await_copy      the copy's end; a success on a drive that left since
//                   failed with it
//   record_outcome  the digests compared with the primary's, the rows,
//                   warnings and read-backs
//
// The primary is checked before each file's copy begins: once it is gone,
// no copy starts, the copies under way end as they end, and every file
// still waiting fails with the primary's drive.
class CascadePhase {
public:
    CascadePhase(OffloadWorkflow& wf, const DestinationSet& drives, const std::vector<SourceFile>& files,
                 std::uint64_t total, OffloadWorkflow::Clock::time_point start, bool again = false);
    Status run();

private:
    // The primary copy of one file as the job recorded it (under its
    // kept-both name when it has one), with its stored digests.
    struct PrimaryCopy {
        TaskRows::Row* task = nullptr;
        Digests digests;
        std::filesystem::path path;
    };
    // One file's cascade as planned ahead, and what its worker found.
    struct Plan {
        bool cascaded = false;  // a completed primary copy to hand on
        PrimaryCopy primary;
        struct Decision {
            std::filesystem::path root;
            std::string task_dest;                         // the row's destination file
            bool skip = false;                             // skipped by the user
            std::optional<std::filesystem::path> renamed;  // a new kept-both name, to be recorded
            std::optional<Error> refused;                  // never made there (a fold twin): why
        };
        std::vector<Decision> decisions;
        std::vector<std::filesystem::path> files;  // the copies to make, with their roots
        std::vector<std::filesystem::path> roots;
        std::vector<bool> overwrite;  // by copy: the user chose to overwrite
        bool started = false;
        std::size_t ticket = 0;
        std::shared_ptr<std::optional<Result<std::vector<copy_engine::CopyFileResult>>>> out =
            std::make_shared<std::optional<Result<std::vector<copy_engine::CopyFileResult>>>>();
    };

    static copy_engine::CopyConfig overwrite_settings(const OffloadWorkflow& wf);
    // The text of a destination whose drive left; none while it is there.
    std::optional<std::string> gone(const std::filesystem::path& root) const;
    Status cascade_files();
    Status load_primaries();
    Status plan_next();
    Status plan_target(const SourceFile& file, const std::filesystem::path& root, Plan& plan);
    void start_copy(std::size_t i);
    Status plan_ahead(std::size_t i);

    Status cascade_file(std::size_t i);
    Status record_decisions(const SourceFile& file, const Plan& plan);
    Status mark_copying(const SourceFile& file, const Plan& plan);
    Status await_copy(Plan& plan);
    Status record_outcome(const SourceFile& file, const Plan& plan);
    Status record_failure(const SourceFile& file, const std::vector<std::filesystem::path>& dests,
                          const std::string& error);
    Status record_cascaded(const SourceFile& file, const Plan& plan,
                           const std::vector<copy_engine::CopyFileResult>& results);
    Status settle_secondaries(const SourceFile& file, const PrimaryCopy& primary);
    Status fail_waiting(std::size_t from, const std::string& error);
    void report_file(std::size_t i);
    // The phase's figures after file `i`, which it is done with.
    void tell_done(std::size_t i);

    OffloadWorkflow& wf_;
    const DestinationSet& drives_;
    const OffloadConfig& config_;
    const std::vector<SourceFile>& files_;
    const std::uint64_t total_;
    const OffloadWorkflow::Clock::time_point start_;
    const std::filesystem::path primary_;
    const std::vector<std::filesystem::path> secondaries_;
    const copy_engine::CopyConfig settings_;
    const bool again_;  // copies made again: they may replace what they made before
    const StepSlots slots_;
    ReadAhead ahead_;
    TaskRows rows_;                       // the job's rows, as the phase records them
    std::vector<PrimaryCopy> primaries_;  // by file
    std::vector<Plan> plans_;
    // The bytes of the files the phase is done with (cascaded or passed
    // over), each file once.
    std::uint64_t completed_ = 0;
};

}  // namespace detail

}  // namespace korvel::workflow
