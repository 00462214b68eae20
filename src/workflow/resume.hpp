// How a stopped job continues. The engine's resume (OffloadWorkflow::
// execute_resume) and the command that repairs a job before resuming it
// decide the same way, from the job's stored status and its task rows.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/job_store.hpp"

namespace korvel::workflow {

enum class ResumeMode {
    Copy,      // some task still waits for its copy
    Reverify,  // nothing to copy, but copies to read back and prove
};

// Copy when a task is "pending" (or "copying", left by a run that was cut
// off). Otherwise Reverify when a copy was left unverified ("verifying": a
// job paused or resumed during verification and then stopped keeps that
// task, whatever its job status), or when the job was terminated or stopped
// while verifying and has finished tasks. None when there is nothing to
// resume.
std::optional<ResumeMode> resume_mode(std::string_view job_status,
                                      const std::vector<job_store::CheckpointRecord>& tasks);

}  // namespace korvel::workflow
