// The reads of a run: the source's own hashing (workflow/source_hash.cpp),
// the read-back of every copy (workflow/verify.cpp), the checks of the
// source against its scan and the final guard (workflow/guard.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/offload_workflow.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// Hashes every file once (several files at a time where the medium
// allows), checking each against its scan snapshot before and after;
// changed or unreadable files are left out. Each hashed file's pages are
// dropped from the cache afterwards, so the copy reads the medium again.
Result<ReferenceHashes> hash_source_files(const StepInput& in, const std::vector<SourceFile>& files,
                                          OffloadWorkflow::Clock::time_point start);

// Reads back every copy on one destination (from the medium) and
// compares it with the reference; answers the number of failures.
Result<std::uint64_t> verify_single_dest(const StepInput& in, const std::vector<SourceFile>& files,
                                         const std::filesystem::path& dest_root, const ReferenceHashes& reference,
                                         OffloadWorkflow::Clock::time_point start);

// verify_single_dest on each root in turn (events and records exactly
// so), with the reading of all of them done together, its figures one pass
// over the files; answers the sum.
Result<std::uint64_t> verify_dests_in_turn(const StepInput& in, const std::vector<SourceFile>& files,
                                           const std::vector<std::filesystem::path>& roots,
                                           const ReferenceHashes& reference, OffloadWorkflow::Clock::time_point start);

// The same for the files on every destination of the job, appending a
// text per failure to `failures`. `from_medium` false lets the reads come
// from the page cache (the final guard, which guards against change);
// `tell_figures` false sends no progress of the call's own.
Result<std::uint64_t> verify_destinations(const StepInput& in, const std::vector<SourceFile>& files,
                                          const ReferenceHashes& reference, std::vector<std::string>& failures,
                                          OffloadWorkflow::Clock::time_point start, bool from_medium = true,
                                          bool tell_figures = true);

// The file against its scan snapshot; a change (or a file no longer
// readable) fails its non-skipped tasks and answers the change's text.
Status validate_source_snapshot(const StepInput& in, const SourceFile& file, std::string_view stage);

// The whole source tree against the scan; a change fails every listed
// file's non-skipped tasks and answers the changes' text.
Status validate_source_tree_snapshot(const StepInput& in, std::string_view stage, const std::vector<SourceFile>& files);

// Every destination file on `roots` (all destinations when empty) read
// and hashed once more at the end (the cache may answer); each failure is
// a warning of the run's (its text as verify_destinations words it), and
// their count is told. Answers the failures.
Result<std::uint64_t> run_final_destination_guard(const StepInput& in, const std::vector<SourceFile>& files,
                                                  const ReferenceHashes& reference,
                                                  OffloadWorkflow::Clock::time_point start,
                                                  const std::vector<std::filesystem::path>& roots = {});

}  // namespace korvel::workflow
