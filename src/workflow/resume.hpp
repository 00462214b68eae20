// How a stopped job continues. The engine's resume (OffloadWorkflow::
// execute_resume) and the command that repairs a job before resuming it
// decide the same way, from the job's stored status and its task rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/job_store.hpp"
#include "store/settings.hpp"
#include "workflow/offload_config.hpp"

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
// `job_status` is none when the job's status could not be read.
std::optional<ResumeMode> resume_mode(std::optional<job_store::JobStatus> job_status,
                                      const std::vector<job_store::CheckpointRecord>& tasks);

// Why a job whose run stopped before its task rows were all written
// (job_store::job_tasks_recorded) is not resumed: its rows list only part of
// its card, and a resume would end it as complete without the rest.
std::string unrecorded_job_text(std::string_view job_id);

// What a resumed run needs of its job's row.
struct ResumedJob {
    std::string id;
    std::string name;
    std::filesystem::path source;
    // Every destination of the job, the first first.
    std::vector<std::filesystem::path> destinations;
};

// The configuration a stopped job resumes with: its own name, source and
// destinations; the buffer, retries and sealing of today's settings; no
// source re-read (its reads are checked against the stored digests), a
// read-back of every copy, no cascade and no proxies (the job's clips were
// never analysed). The engine adds the job's own algorithms and those of its
// stored digests to the two it starts with.
OffloadConfig resume_config(const ResumedJob& job, const settings::AppSettings& settings,
                            const std::filesystem::path& app_data_dir);

}  // namespace korvel::workflow
