// The end of a run: which destinations may be sealed, their ASC MHL
// generations, the AppleDouble clean-up (workflow/finish.cpp) and the cloud
// step (workflow/cloud_step.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "workflow/offload_workflow.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// The destinations whose drive is still there and that hold no failed
// copy of this job, in configuration order.
Result<std::vector<std::filesystem::path>> destinations_without_failures(const StepInput& in);

// The proof of the names: each copy this job completed on a drive still
// there is looked for by its exact name in its folder's listing (one
// listing per folder). A lookup may answer for a name the folder does not
// hold (a drive that folds names or changes them, a cache of lookups): a
// copy whose name the folder does not list fails, "{dest} is not in its
// folder on {drive}", and is then neither sealed nor counted done. Answers
// how many failed.
Result<std::uint64_t> prove_copies_listed(const StepInput& in);

// One ASC MHL generation per destination of `roots` listing every file of
// this job there: the copies it made and proved, and the files it left in
// place (a copy the user skipped is listed with the digests of the file the
// drive holds, read back from it); on the first destination it lists the
// job's proxies too, with their digests read back from the drive. Each
// generation is recorded with the job as it is made (store/seal_records).
// A destination that cannot be sealed, and a skipped file that cannot be
// read back, is a warning of the run's. Answers the manifests written, in
// destination order.
Result<std::vector<std::filesystem::path>> seal_mhl(const StepInput& in, const std::vector<SourceFile>& files,
                                                    const ReferenceHashes& reference,
                                                    const std::vector<std::filesystem::path>& roots);

// What the end of a run tells of the job: its status as the job's row
// holds it, and each destination's account in the job's order, counted
// from its copy tasks, sealed when one of `manifests` (the run's) lies on
// it. A row that cannot be read leaves the status the run wrote
// (`written`) and no accounts: the end is told all the same.
struct EndAccount {
    JobStatus status = JobStatus::Completed;
    std::vector<OffloadEvent::DestinationEnd> destinations;
};
EndAccount end_account(const StepInput& in, JobStatus written, const std::vector<std::filesystem::path>& manifests);

// Removes the AppleDouble ("._") sidecars of the files this job wrote
// and of the folders it created; answers how many.
std::uint64_t cleanup_appledouble_sidecars_in_destinations(const StepInput& in);

// The cloud step (workflow/cloud_step.cpp), when the job's cloud upload
// is enabled: the hash lists, then the tasks' thumbnails and, when
// asked, their proxies, one upload after another. A failed upload is a
// warning, noted for the run's outcome; only a database error reading
// the lists fails the step.
Status run_cloud_sync(const StepInput& in, const CloudAccess& access,
                      const std::vector<std::filesystem::path>& manifests);

}  // namespace korvel::workflow
