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
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// Cascade and resume helpers (workflow/cascade.cpp, workflow/resume.cpp).
Result<bool> all_primary_copies_completed(const StepInput& in, const std::vector<SourceFile>& files);

// Every file from its primary copy to the secondaries whose tasks are
// pending; a file without a completed primary copy is not cascaded.
// `again`: the copies are made again (the retry pass).
Status cascade_from_primary(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t total_size,
                            OffloadWorkflow::Clock::time_point start, bool again = false);

// The cascade branch of the run's copy step: the primary copy, its
// verification with one retry from the source, "sourceReleased" only when
// every file's primary copy is completed (and verified when verification
// is on), then the cascade. `reference` becomes the copy hashes when the
// source was not hashed.
Status copy_with_cascade(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t total_size,
                         OffloadWorkflow::Clock::time_point start, ReferenceHashes& reference);

// The retry pass of cascade mode: only tasks on the secondaries are
// reset and copied again from the primary, then re-verified.
Status retry_secondary_failures(const StepInput& in, const std::vector<SourceFile>& files,
                                const ReferenceHashes& reference, OffloadWorkflow::Clock::time_point start);

// Resets the interrupted tasks on the secondary destinations below the
// retry limit to "pending" (their old copies stay until replaced) and
// answers their files; primary tasks are never touched.
Result<std::vector<SourceFile>> prepare_secondary_retry_files(const StepInput& in,
                                                              const std::vector<SourceFile>& files);

// Takes the digests of a retry's re-read into `reference`: added where
// the file had none; where they differ from the file's reference the
// source did not read the same twice, and the file is failed ("Source
// read unstable: ...") rather than given a new yardstick. With
// `only_root`, only the file's task on that destination is failed.
Status reconcile_retry_hashes(const StepInput& in, const std::vector<SourceFile>& retried,
                              const ReferenceHashes& retry_hashes, ReferenceHashes& reference,
                              const std::optional<std::filesystem::path>& only_root = std::nullopt);

}  // namespace korvel::workflow
