// How a stopped job continues. The engine's resume (OffloadWorkflow::
// execute_resume) and the command that repairs a job before resuming it
// decide the same way, from the job's stored status and its task rows.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_calls.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/settings.hpp"
#include "workflow/offload_config.hpp"

namespace korvel::workflow {

class TaskLedger;

enum class ResumeMode {
    Copy,      // some task still waits for its copy
    Reverify,  // nothing to copy, but copies to read back and prove
};

// Copy when a task is "pending" (or "copying", left by a run that was cut
// off). Otherwise Reverify when a copy was left unverified ("verifying": a
// job paused or resumed during verification and then stopped keeps that
// task, whatever its job status), when the job was terminated or stopped
// while verifying and has finished tasks, when it has finished tasks and
// still owes its finishing steps (`owes_finishing`), or when it made copies
// but never reached its end (stopped between its last copy and its
// verification, paused, failed: those copies may never have been read
// back). None when there is nothing to resume.
// `job_status` is none when the job's status could not be read.
std::optional<ResumeMode> resume_mode(std::optional<job_store::JobStatus> job_status,
                                      const std::vector<job_store::CheckpointRecord>& tasks,
                                      bool owes_finishing = false);

// Which statuses a job's tasks have: all the decision of resume_mode looks
// at. Made from the rows, or from a count of them by status.
struct TaskTally {
    bool waiting = false;     // "pending" or "copying"
    bool unverified = false;  // "verifying"
    bool finished = false;    // "completed" or "skipped"
    bool copied = false;      // "completed"

    void add(job_store::TaskStatus status);
    static TaskTally of(const std::vector<job_store::CheckpointRecord>& tasks);
};
std::optional<ResumeMode> resume_mode(std::optional<job_store::JobStatus> job_status, const TaskTally& tally,
                                      bool owes_finishing = false);
// Whether the decision on `tally` turns on what the job still owes: only
// then is owes_finishing, which looks at every row, asked.
bool mode_turns_on_owed(std::optional<job_store::JobStatus> job_status, const TaskTally& tally);

// What a job may ask of its finishing steps.
struct FinishingWanted {
    bool seals = false;    // ASC MHL generations of its destinations
    bool proxies = false;  // proxies of its clips
    camera::transcode::ProxyConfig proxy_config;
};

// What the job asked of its finishing steps when it was started (its stored
// configuration `text`; of a job stored without a readable one nothing is
// known, and nothing is asked), with seals only where `sealing_on` (today's
// settings) allows them.
FinishingWanted finishing_wanted(const std::optional<std::string>& text, bool sealing_on);
// The same of the configuration stored with the job. The caller holds the
// lock.
Result<FinishingWanted> finishing_wanted(db::Connection& conn, std::string_view job_id, bool sealing_on);

// Whether a job still owes what its finishing steps make: the seal of a
// destination all of whose copies are done but for which the job recorded
// no generation, or a proxy of one of its clips that it has not made (or
// that is gone). A job recorded before seals were owes no seal by this
// rule: what it sealed is not known. Asks the job's ledger for its records,
// each under a short hold; the rows (`tasks`, every row of a card of many
// files) are looked at with none. The proxies are looked for on their
// drives through `calls` (a run's file calls; null: the system's).
Result<bool> owes_finishing(const TaskLedger& ledger, const std::filesystem::path& job_source,
                            const std::vector<job_store::CheckpointRecord>& tasks, FinishingWanted wanted,
                            const std::shared_ptr<const files::FileCalls>& calls = nullptr);
// The same for job `job_id` on `db`, outside a run.
Result<bool> owes_finishing(const db::SharedConnection& db, std::string_view job_id,
                            const std::filesystem::path& job_source,
                            const std::vector<job_store::CheckpointRecord>& tasks, FinishingWanted wanted);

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
    // The proxies the job asked for when it was started (its stored
    // configuration): a resume makes those it still owes.
    bool generate_proxies = false;
    camera::transcode::ProxyConfig proxy_config;
};

// The configuration a stopped job resumes with: its own name, source and
// destinations; the buffer, retries and sealing of today's settings; no
// source re-read (its reads are checked against the stored digests), a
// read-back of every copy, no cascade, and the job's own proxies (its clips
// are probed from their verified copies first; only the proxies it has not
// made are made). The engine adds the job's own algorithms and those of its
// stored digests to the two it starts with.
OffloadConfig resume_config(const ResumedJob& job, const settings::AppSettings& settings,
                            const std::filesystem::path& app_data_dir);

}  // namespace korvel::workflow
