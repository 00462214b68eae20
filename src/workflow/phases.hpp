// The phases of an offload run and of a resume, each a step on the parts the
// run context lends (workflow/step_input.hpp) with its own input and output,
// in the order execute and execute_resume take them; and the steps both
// share. The run opens its drives before the first of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflow/offload_workflow.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

using Clock = OffloadWorkflow::Clock;

// The log target of every step of a run.
inline constexpr const char* kLogTarget = "korvel::workflow";

// What the phases of one run carry from one to the next besides their
// typed outputs and the run's notes: the start, and whether the source
// stayed as scanned.
struct RunState {
    Clock::time_point start = Clock::now();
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

// What one retry pass of failed copies left failed, and their texts.
struct RetryOutcome {
    std::uint64_t remaining = 0;
    std::vector<std::string> failures;
};

// The figures a run ends with: the job's files and bytes, the files with a
// failed copy, and the files all of whose copies were made with their
// bytes.
struct RunTotals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failed = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t completed_bytes = 0;
};

// --- the phases of a fresh run (workflow/run.cpp)

// scan_source_tree of the configured source folder.
Result<std::vector<SourceFile>> scan_source(const StepInput& in, std::vector<std::string>* folders = nullptr,
                                            std::vector<LeftOutEntry>* left_out = nullptr);

// "preFlight" (its event told and the drives opened by the run): the
// scan, the space check (a warning), the job's rows, the drives' record,
// the clips' metadata from the card and the tree check; then the job is
// "copying". A card that left during the
// scan ends it as fail_if_source_left does.
Result<ScannedSource> scan_phase(const StepInput& in, RunState& run);

// Once the source's card left (its guard says so): the job's row is made
// (without tasks) and the run fails as check_source fails, with the card's
// coded loss (E1406). Ok while the card is there, or without a guard.
Status fail_if_source_left(const StepInput& in);

// The source tree against the scan at `stage`: a card that left ends the
// run, a change is a warning and makes the source unstable.
Status check_source_tree(const StepInput& in, std::string_view stage, const std::vector<SourceFile>& files,
                         RunState& run);

// Creates missing destinations and compares each volume's free space
// with the whole total; the first problem found.
Status preflight_space_check(const StepInput& in, const std::vector<SourceFile>& files);

// The source's own read, when the job asks for it and the source held.
Result<ReferenceHashes> source_hash_phase(const StepInput& in, const ScannedSource& source, RunState& run);

// The copy, direct or cascaded, then the lost drives settled; answers the
// reference (the copies' digests when the source was not hashed).
Result<ReferenceHashes> copy_phase(const StepInput& in, const ScannedSource& source, ReferenceHashes reference,
                                   RunState& run);

// Every folder of the card (`folders`, rel_paths) made at each
// destination still there, through its held folder, so the copy is the
// card's tree with its empty folders; one that cannot be made is a
// warning of the run.
void make_source_folders(const StepInput& in, const std::vector<std::string>& folders);

// Every copy read back (the secondaries alone in cascade mode), with one
// retry pass of the failed copies.
Status verification_phase(const StepInput& in, const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                          RunState& run);

// --- the phases of a resume (workflow/resume.cpp)

// The resume's phases, with the job's own algorithms and its drives opened;
// `cloud` for the cloud step.
Result<OffloadResult> resume_phases(const StepInput& in, const CloudAccess& cloud);

// The job's own algorithms (its stored configuration) plus those of its
// stored digests, so a resumed job's reads can be compared with them.
Result<std::vector<hash_engine::HashAlgorithm>> job_hash_algorithms(const OffloadConfig& config,
                                                                    const TaskLedger& tasks);

// The job's recorded drives against those its destinations lie on now:
// a destination on another drive is refused for the run ("{} is not on
// the drive this job was written to", also a warning); a job without
// a record gets one of the drives now there.
Status check_job_drives(const StepInput& in);

// The job reopened, its files rebuilt from its rows; waiting files that
// changed size are failed and left out.
Result<ResumedSource> resume_scan_phase(const StepInput& in);

// The digests already stored for the files: the yardstick of a resume.
Result<ReferenceHashes> stored_reference(const StepInput& in, const std::vector<SourceFile>& files);

// The waiting copies made; their reads reconciled with the reference.
Result<ReferenceHashes> resume_copy_phase(const StepInput& in, const ResumedSource& source, ReferenceHashes reference,
                                          const RunState& run);

// The direct copy of each file to only those destinations where its task
// still waits for a copy, leaving finished copies alone.
Result<ReferenceHashes> copy_to_waiting_destinations(const StepInput& in, const std::vector<SourceFile>& files,
                                                     Clock::time_point start, bool retry_round);

Status resume_verification_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                 const ReferenceHashes& reference, RunState& run);

// Every finished file of the job, also those copied before the
// interruption, with the digests it was proven against.
Result<std::pair<std::vector<SourceFile>, ReferenceHashes>> sealed_job_files(const StepInput& in,
                                                                             const ReferenceHashes& reference);

// --- the phases both share (workflow/run.cpp)

// The failed copies of `retry` written again where they wait, their
// reads reconciled with (a copy of) the reference, and read back.
Result<RetryOutcome> retry_pass(const StepInput& in, const std::vector<SourceFile>& retry,
                                const ReferenceHashes& reference, Clock::time_point start);

// The run's last pause point (its pause token is closed here: a later
// pause is refused), then the lost drives settled, the failures counted,
// and, when verification is on, the final guard of the destinations
// without a failed copy.
Result<FailureCount> guard_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                 const ReferenceHashes& reference, RunState& run);

// "sealing" when the job asks for hash lists and a destination is left
// without a failed copy: each such destination is sealed; the listener
// is told its end when `tell_end`.
Result<std::vector<std::filesystem::path>> seal_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                                      const ReferenceHashes& reference, const FailureCount& failed,
                                                      bool tell_end);

// The finishing steps after sealing, the final status, its phase event
// and "complete"; answers the run's outcome.
Result<OffloadResult> finish_phase(const StepInput& in, const CloudAccess& cloud, FinishRules rules, std::uint64_t n,
                                   std::uint64_t total, const FailureCount& failed,
                                   std::vector<std::filesystem::path> manifests, ReferenceHashes reference,
                                   RunState& run);

// The bytes of all of `files`.
std::uint64_t total_size(const std::vector<SourceFile>& files);

// The event that tells the listener the run has entered phase `p`.
OffloadEvent phase_changed(OffloadPhase p, std::string message);

// After sealing: the "._" clean-up and, when nothing failed, the cloud
// step with the run's hash lists (its error ends the run).
Status finish_after_sealing(const StepInput& in, const CloudAccess& cloud, std::uint64_t failed,
                            const std::vector<std::filesystem::path>& manifests);

// Sends "complete" and builds the outcome (shared by execute and
// execute_resume).
OffloadResult complete_run(const StepInput& in, JobStatus status, const RunTotals& totals, double duration,
                           std::vector<std::filesystem::path> manifests, ReferenceHashes reference);

}  // namespace korvel::workflow
