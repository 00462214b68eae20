// Resume after interruption: a job continues from its task rows instead of
// a scan of its source.
//
// A resumed job is proven like a fresh one. Every copy of the job is read
// back (a "completed" row alone does not tell whether its copy was ever
// verified before the interruption); a source file is checked against the
// size it had when the job began and against the digests already stored for
// it, so a card that changed or reads differently is caught rather than
// copied as if nothing happened; and finished copies on one destination are
// never rewritten because another destination of the same file still waits.
#include "workflow/resume.hpp"

#include <sys/stat.h>

#include "files/source_paths.hpp"
#include "store/seal_records.hpp"
#include "store/task_queries.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using job_store::CheckpointRecord;

namespace {

bool waits_for_copy(job_store::TaskStatus s) {
    return s == job_store::TaskStatus::Pending || s == job_store::TaskStatus::Copying;
}
bool waits_for_copy(const CheckpointRecord& t) { return waits_for_copy(t.status); }

// Whether `path` lies inside `root` (compared component by component).
bool lies_below(const fs::path& root, const fs::path& path) {
    std::vector<fs::path> r;
    std::vector<fs::path> p;
    for (const fs::path& c : root.lexically_normal())
        if (!c.empty()) r.push_back(c);
    for (const fs::path& c : path.lexically_normal())
        if (!c.empty()) p.push_back(c);
    return p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin());
}

// A file of the job rebuilt from its first task row. Its snapshot carries
// the size recorded when the job began, so every later source check of the
// run compares the card with the job's own record, not with today's file.
// The card is looked at through `calls` (the run's file calls).
SourceFile file_of(const fs::path& source_root, const CheckpointRecord& task,
                   const std::shared_ptr<const files::FileCalls>& calls) {
    SourceFile f;
    f.path = fs::path(task.source_path);
    f.rel_path = source_paths::relative_path(source_root, f.path);
    f.size = static_cast<std::uint64_t>(std::max<std::int64_t>(task.file_size, 0));
    if (auto now = FileSnapshot::read(f.path, calls)) {
        f.snapshot = *now;
        f.snapshot->size = f.size;
    }
    return f;
}

// The resume's progress while it reads the job's rows ("read"), then looks
// at them and at the card's files ("checked"): at most one figure a second,
// none for a quick read.
class ReadProgress {
public:
    ReadProgress(const StepInput& in, std::size_t total, std::string_view done_word)
        : in_(in), total_(total), done_word_(done_word), start_(Clock::now()), last_(start_) {}
    void at(std::size_t done) {
        if ((done & 255) != 0) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::seconds(1)) return;
        last_ = now;
        in_.emit(
            Event::JobProgress{done, total_, 0, 0, OffloadPhase::PreFlight,
                               std::chrono::duration<double>(now - start_).count(),
                               fmt::format("Preparing the resume: {} of {} records {}", done, total_, done_word_)});
    }

private:
    const StepInput in_;
    const std::size_t total_;
    const std::string_view done_word_;
    const Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace

std::string unrecorded_job_text(std::string_view job_id) {
    return fmt::format("Job {} stopped before all its files were recorded and cannot be resumed: re-run it", job_id);
}

OffloadConfig resume_config(const ResumedJob& job, const settings::AppSettings& settings,
                            const fs::path& app_data_dir) {
    OffloadConfig config;
    config.job_id = job.id;
    config.job_name = job.name;
    config.source_path = job.source;
    config.dest_paths = job.destinations;
    config.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
    config.buffer_size = settings.offload.buffer_size;
    config.source_verify = false;
    config.post_verify = true;
    config.generate_mhl = settings.offload.generate_mhl;
    config.max_retries = settings.offload.max_retries;
    config.cascade = false;
    config.app_data_dir = app_data_dir;
    config.generate_proxies = job.generate_proxies;
    config.proxy_config = job.proxy_config;
    config.cloud_config = settings.cloud;
    normalize_config(config);
    return config;
}

void TaskTally::add(job_store::TaskStatus status) {
    using job_store::TaskStatus;
    if (waits_for_copy(status)) waiting = true;
    else if (status == TaskStatus::Verifying) unverified = true;
    else if (status == TaskStatus::Completed || status == TaskStatus::Skipped) finished = true;
    copied = copied || status == TaskStatus::Completed;
}

TaskTally TaskTally::of(const std::vector<CheckpointRecord>& tasks) {
    TaskTally tally;
    for (const CheckpointRecord& t : tasks) tally.add(t.status);
    return tally;
}

std::optional<ResumeMode> resume_mode(std::optional<JobStatus> job_status, const TaskTally& tally, bool owes) {
    if (tally.waiting) return ResumeMode::Copy;
    if (tally.unverified) return ResumeMode::Reverify;
    if ((job_status == JobStatus::Terminated || job_status == JobStatus::Verifying || owes) && tally.finished)
        return ResumeMode::Reverify;
    // Only a run that reached its end read its copies back: a job stopped
    // anywhere before (also between its last copy and its verification)
    // proves the copies it made now.
    const bool ended = job_status == JobStatus::Completed || job_status == JobStatus::CompletedWithErrors;
    if (!ended && tally.copied) return ResumeMode::Reverify;
    return std::nullopt;
}

std::optional<ResumeMode> resume_mode(std::optional<JobStatus> job_status, const std::vector<CheckpointRecord>& tasks,
                                      bool owes) {
    return resume_mode(job_status, TaskTally::of(tasks), owes);
}

bool mode_turns_on_owed(std::optional<JobStatus> job_status, const TaskTally& tally) {
    return resume_mode(job_status, tally, false) != resume_mode(job_status, tally, true);
}

namespace {

bool done(const CheckpointRecord& t) {
    return t.status == job_store::TaskStatus::Completed || t.status == job_store::TaskStatus::Skipped;
}

// A destination whose every copy is done, for which the job recorded no
// generation. The rows are looked at with no hold of the database.
Result<bool> owes_a_seal(const TaskLedger& ledger, const fs::path& job_source,
                         const std::vector<CheckpointRecord>& tasks) {
    if (KTRY(ledger.seals_unrecorded())) return false;
    const std::string source = text::path_text(job_source);
    std::map<std::string, bool> all_done;  // by destination folder
    for (const CheckpointRecord& t : tasks) {
        const std::string root = job_store::seal_root_key(source_paths::copy_root(source, t.source_path, t.dest_path));
        const auto [it, first] = all_done.emplace(root, done(t));
        if (!first) it->second = it->second && done(t);
    }
    const std::vector<job_store::JobSeal> seals = KTRY(ledger.job_seals());
    std::set<std::string> sealed;
    for (const job_store::JobSeal& seal : seals) sealed.insert(job_store::seal_root_key(seal.dest_root));
    return std::any_of(all_done.begin(), all_done.end(),
                       [&](const auto& root) { return root.second && !sealed.contains(root.first); });
}

// A clip of the job's done files without the proxy this job made of it
// (never made, or gone since); a frame sequence no proxy can be made of
// owes none. Each clip's proxy is looked up under a hold of its own, and
// looked for on its drive with none, through `calls`.
Result<bool> owes_a_proxy(const TaskLedger& ledger, const fs::path& job_source,
                          const std::vector<CheckpointRecord>& tasks, const files::FileCalls& calls) {
    std::vector<SourceFile> files;
    std::set<std::string, std::less<>> seen;
    for (const CheckpointRecord& t : tasks) {
        if (!done(t) || !seen.insert(t.source_path).second) continue;
        SourceFile f;
        f.path = fs::path(t.source_path);
        f.rel_path = source_paths::relative_path(job_source, f.path);
        files.push_back(std::move(f));
    }
    const std::vector<std::string> described_list = KTRY(ledger.described_sources());
    const std::set<std::string, std::less<>> described(described_list.begin(), described_list.end());
    for (const MediaClip& clip : media_clips(files)) {
        const std::string source = source_text(*clip.file);
        if (clip.sequence && (!clip.pattern || !described.contains(source))) continue;
        const std::optional<std::string> made = KTRY(ledger.source_proxy(source));
        if (!made) return true;
        if (auto st = calls.stat_path(fs::path(*made), false); !st || !S_ISREG(st->st_mode)) return true;
    }
    return false;
}

}  // namespace

FinishingWanted finishing_wanted(const std::optional<std::string>& text, bool sealing_on) {
    FinishingWanted wanted;
    if (!text) return wanted;
    auto own = OffloadConfig::from_json_text(*text);
    if (!own) return wanted;
    wanted.seals = sealing_on && own->generate_mhl;
    wanted.proxies = own->generate_proxies;
    wanted.proxy_config = own->proxy_config;
    return wanted;
}

Result<FinishingWanted> finishing_wanted(db::Connection& conn, std::string_view job_id, bool sealing_on) {
    return finishing_wanted(KTRY(job_store::get_job_config(conn, job_id)), sealing_on);
}

Result<bool> owes_finishing(const TaskLedger& ledger, const fs::path& job_source,
                            const std::vector<CheckpointRecord>& tasks, FinishingWanted wanted,
                            const std::shared_ptr<const files::FileCalls>& calls) {
    if (wanted.seals && KTRY(owes_a_seal(ledger, job_source, tasks))) return true;
    return wanted.proxies && KTRY(owes_a_proxy(ledger, job_source, tasks, files::calls_or_system(calls)));
}

Result<bool> owes_finishing(const db::SharedConnection& db, std::string_view job_id, const fs::path& job_source,
                            const std::vector<CheckpointRecord>& tasks, FinishingWanted wanted) {
    // Only read: the job's rows are not written through this ledger.
    const TaskLedger ledger(db, std::string(job_id));
    return owes_finishing(ledger, job_source, tasks, wanted);
}

Result<std::vector<HashAlgorithm>> job_hash_algorithms(const OffloadConfig& config, const TaskLedger& tasks) {
    std::vector<HashAlgorithm> algorithms;
    std::array<bool, kDigestColumns.size()> stored{};
    // A job without a readable stored configuration (one created without a
    // run) keeps the algorithms it was given.
    if (auto text = tasks.job_config(); text && *text)
        if (auto own = OffloadConfig::from_json_text(**text)) algorithms = own->hash_algorithms;
    const auto counts = KTRY(tasks.stored_digest_counts());
    for (std::size_t c = 0; c < stored.size(); ++c) stored[c] = counts[c] > 0;
    if (algorithms.empty()) algorithms = config.hash_algorithms;
    for (std::size_t c = 0; c < stored.size(); ++c)
        if (stored[c] && std::find(algorithms.begin(), algorithms.end(), kDigestColumns[c]) == algorithms.end())
            algorithms.push_back(kDigestColumns[c]);
    return algorithms;
}

Result<ReferenceHashes> copy_to_waiting_destinations(const StepInput& in, const std::vector<SourceFile>& files,
                                                     Clock::time_point start, bool retry_round) {
    ReferenceHashes out;
    std::vector<SourceFile> group;
    std::vector<fs::path> group_roots;
    // The groups' copies are told as one step against all of `files`
    // (within a resume's frame, when there is one): each group counting
    // from nothing would take the step's figures back.
    struct OwnFrame {
        RunNotes& notes;
        bool set = false;
        ~OwnFrame() {
            if (set) notes.set_frame(nullptr);
        }
    } own{in.notes};
    if (!in.notes.frame()) {
        auto frame = std::make_shared<ProgressFrame>();
        frame->total_files = files.size();
        frame->total_bytes = total_size(files);
        in.notes.set_frame(std::move(frame));
        own.set = true;
    }

    // Consecutive files that wait on the same destinations are copied in one
    // direct-copy call narrowed to those destinations.
    auto flush = [&]() -> Status {
        if (group.empty()) return ok();
        // One hold per drive, one count of the job's files for the whole run.
        OffloadConfig narrower = in.config;
        narrower.dest_paths = group_roots;
        RunNotes part_notes = in.notes.for_narrowed_copy();
        auto hashes = copy_all_files(in.narrowed(narrower, part_notes), group, total_size(group), start, retry_round);
        in.notes.take_from_narrowed_copy(std::move(part_notes));
        if (!hashes) return fail(std::move(hashes).error());
        for (auto& [rel, h] : *hashes) out[rel] = std::move(h);
        group.clear();
        return ok();
    };

    // The job's rows read once for the whole list, not once per file.
    TaskRows rows = KTRY(in.tasks.load_rows());
    for (const SourceFile& file : files) {
        std::vector<fs::path> roots;
        for (const fs::path& root : in.config.dest_paths) {
            const TaskRows::Row* task = rows.on_dest(source_text(file), root);
            if (task && waits_for_copy(task->status)) roots.push_back(root);
        }
        if (roots.empty()) continue;
        if (roots != group_roots) {
            KTRY(flush());
            group_roots = std::move(roots);
        }
        group.push_back(file);
    }
    KTRY(flush());
    return out;
}

Result<OffloadResult> OffloadWorkflow::execute_resume() {
    // The resume tells what it does from its start: the job's rows, its
    // stored digests and the card's files are read before anything is
    // copied, which for a card of many files takes a moment.
    emit(Event::PhaseChanged{OffloadPhase::PreFlight, "Preparing the resume...", config_.job_name});
    KTRY(check_destination_drives(config_));
    // The resume reads with the job's own algorithms: they are taken from
    // its rows into this run's configuration before anything is read.
    config_.hash_algorithms = KTRY(job_hash_algorithms(config_, *tasks_));
    normalize_config(config_);
    KTRY(open_run_drives());
    return resume_phases(StepInput(*this), cloud_access());
}

Status check_job_drives(const StepInput& in) {
    const std::vector<job_store::JobDrive> recorded = KTRY(in.tasks.job_drives());
    // A destination now on another drive than the one the job was written
    // to is not written again: its copies could never join the earlier ones.
    for (const DestinationSet::MovedDrive& moved : in.drives.moved_drives(recorded)) {
        in.drives.refuse(moved.root, moved.text);
        in.notes.warn({WarningKind::DriveMoved, text::path_text(moved.root), Error(moved.text)});
    }
    // A job written before drives were recorded keeps those it is written
    // to now.
    if (recorded.empty()) KTRY(in.tasks.add_job_drives(in.drives.recorded_drives()));
    return ok();
}

Result<OffloadResult> resume_phases(const StepInput& in, const CloudAccess& cloud) {
    RunState run;
    KTRY(check_job_drives(in));
    const ResumedSource source = KTRY(resume_scan_phase(in));
    ReferenceHashes reference = KTRY(stored_reference(in, source.to_verify));
    reference = KTRY(resume_copy_phase(in, source, std::move(reference), run));
    KTRY(resume_verification_phase(in, source.to_verify, reference, run));
    const FailureCount failed = KTRY(guard_phase(in, source.to_verify, reference, run));
    KTRY(run_media_steps(in, KTRY(finished_job_files(in)), failed.all));
    std::vector<fs::path> manifests;
    if (in.config.generate_mhl && !failed.sealable.empty()) {
        auto [sealed, seal_hashes] = KTRY(sealed_job_files(in, reference));
        manifests = KTRY(seal_phase(in, sealed, seal_hashes, failed, false));
    }
    return finish_phase(in, cloud, FinishRules{"Resume", true, std::pair{source.job_files, source.job_bytes}},
                        source.work.size(), source.total_bytes, failed, std::move(manifests), std::move(reference),
                        run);
}

namespace {

// The waiting copies of each file, by its source path.
using WaitingSources = std::map<std::string, std::vector<const CheckpointRecord*>, std::less<>>;

// A waiting file whose size is not the one recorded when the job began
// is not the file the job set out to copy: its waiting tasks fail, and
// neither it nor its other copies take part in this resume. The files to
// copy are the others; answers the files set aside.
Result<std::set<std::string, std::less<>>> set_resized_sources_aside(const StepInput& in, const WaitingSources& waiting,
                                                                     ResumedSource& source) {
    std::set<std::string, std::less<>> changed;
    if (!source.copy_mode) return changed;
    for (const SourceFile& file : source.work) {
        const auto now = FileSnapshot::read(file.path, in.files);
        if (!now || now->size == file.size) {
            source.to_copy.push_back(file);
            continue;
        }
        const std::string message = fmt::format("Source changed during resume: {} (size changed from {} to {})",
                                                file.rel_path, file.size, now->size);
        if (const auto it = waiting.find(source_text(file)); it != waiting.end()) {
            std::vector<std::pair<std::string_view, Error>> failures;
            for (const CheckpointRecord* t : it->second) failures.emplace_back(t->id, Error(message));
            KTRY(in.tasks.fail_tasks(failures));
        }
        in.notes.warn({WarningKind::SourceFileChanged, file.rel_path, Error(message)});
        changed.insert(file.rel_path);
    }
    return changed;
}

// What the resume starts from: the job's status, its rows and whether it
// still owes finishing steps. A job whose rows were never all recorded is
// refused.
struct StoredJob {
    std::optional<JobStatus> status;
    std::vector<CheckpointRecord> tasks;
    bool owes = false;
};
Result<StoredJob> stored_job(const StepInput& in) {
    StoredJob job;
    if (!KTRY(in.tasks.job_tasks_recorded()))
        return fail(ErrorKind::Refused, "{}", unrecorded_job_text(in.config.job_id));
    if (auto s = in.tasks.job_status()) job.status = *s;
    std::size_t rows = 0;
    for (const auto& [status, count] : KTRY(in.tasks.count_tasks_by_status())) rows += static_cast<std::size_t>(count);
    // A page at a time, into a list made once for all of them: the window's
    // calls go on between the pages, and the window is told how far it is.
    job.tasks.reserve(rows);
    ReadProgress told(in, rows, "read");
    KTRY(in.tasks.for_each_task([&](CheckpointRecord&& task) -> Status {
        told.at(job.tasks.size());
        job.tasks.push_back(std::move(task));
        return ok();
    }));
    // What the job owes is looked for only where the decision turns on it.
    if (!mode_turns_on_owed(job.status, TaskTally::of(job.tasks))) return job;
    FinishingWanted wanted = finishing_wanted(KTRY(in.tasks.job_config()), in.config.generate_mhl);
    wanted.proxies = wanted.proxies && in.config.generate_proxies;
    job.owes = KTRY(owes_finishing(in.tasks, in.config.source_path, job.tasks, wanted, in.files));
    return job;
}

}  // namespace

Result<ResumedSource> resume_scan_phase(const StepInput& in) {
    const StoredJob stored = KTRY(stored_job(in));
    const std::vector<CheckpointRecord>& tasks = stored.tasks;
    const std::optional<ResumeMode> mode = resume_mode(stored.status, tasks, stored.owes);
    if (!mode) return fail(ErrorKind::Refused, "No pending tasks to resume for job {}", in.config.job_id);
    ResumedSource source;
    source.copy_mode = *mode == ResumeMode::Copy;
    // The job runs again, whatever status its last run ended with.
    KTRY(in.tasks.reopen_job(source.copy_mode ? JobStatus::Copying : JobStatus::Verifying));

    std::vector<SourceFile> job_files;
    // The waiting tasks of each source file, by its path.
    WaitingSources waiting_sources;
    for (const auto& t : tasks)
        if (waits_for_copy(t)) waiting_sources[t.source_path].push_back(&t);
    {
        std::set<std::string, std::less<>> seen;
        ReadProgress told(in, tasks.size(), "checked");
        for (const auto& t : tasks) {
            told.at(&t - tasks.data());
            if (!seen.insert(t.source_path).second) continue;
            const bool listed = !source.copy_mode || waiting_sources.contains(t.source_path);
            if (!lies_below(in.config.source_path, fs::path(t.source_path))) {
                if (!listed) continue;
                const std::size_t failed = KTRY(in.tasks.fail_waiting(t.source_path));
                in.notes.warn({WarningKind::SourcePathMismatch, t.source_path,
                               Error(fmt::format("Marking {} task(s) as failed \u2014 mismatched source path: {}",
                                                 failed, t.source_path))});
                continue;
            }
            SourceFile file = file_of(in.config.source_path, t, in.files);
            if (source.copy_mode && waiting_sources.contains(t.source_path)) source.work.push_back(file);
            job_files.push_back(std::move(file));
        }
    }
    if (!source.copy_mode) source.work = job_files;
    source.total_bytes = total_size(source.work);
    source.job_files = job_files.size();
    source.job_bytes = total_size(job_files);

    const std::set<std::string, std::less<>> changed = KTRY(set_resized_sources_aside(in, waiting_sources, source));
    for (SourceFile& file : job_files)
        if (!changed.contains(file.rel_path)) source.to_verify.push_back(std::move(file));
    return source;
}

// The yardstick: digests already stored for a file are what the card held
// when it was first copied, and they stay the reference. They are read in
// one pass over the job's rows, each file's as load_hash_from_db reads it.
Result<ReferenceHashes> stored_reference(const StepInput& in, const std::vector<SourceFile>& files) {
    // A page of rows at a time, each under its own hold of the database: the
    // window's calls are answered between the pages. A failing read answers
    // none, as a file without digests.
    std::unordered_map<std::string, job_store::TaskHashes> stored =
        in.tasks.source_hashes().value_or(std::unordered_map<std::string, job_store::TaskHashes>());
    ReferenceHashes reference;
    for (const SourceFile& file : files) {
        const auto it = stored.find(source_text(file));
        if (it == stored.end()) continue;
        if (std::vector<HashResult> hashes = stored_digest_list(it->second); !hashes.empty())
            reference[file.rel_path] = std::move(hashes);
    }
    return reference;
}

Result<ReferenceHashes> resume_copy_phase(const StepInput& in, const ResumedSource& source, ReferenceHashes reference,
                                          const RunState& run) {
    if (!source.copy_mode) return reference;
    in.emit(Event::PhaseChanged{OffloadPhase::Copying,
                                fmt::format("Resuming: {} files remaining...", source.work.size()),
                                in.config.job_name});
    // A waiting destination is written anew even when it already holds the
    // same bytes (a copy finished just before the interruption but never
    // recorded): the copy is then recorded, verified and sealed like every
    // other instead of being passed over as "skipped".
    // The step is told against the whole job: the files that wait for no
    // copy are done already.
    auto frame = std::make_shared<ProgressFrame>();
    frame->total_files = source.job_files;
    frame->total_bytes = source.job_bytes;
    frame->files_before = source.job_files - std::min<std::uint64_t>(source.job_files, source.work.size());
    frame->bytes_before = source.job_bytes - std::min(source.job_bytes, source.total_bytes);
    in.notes.set_frame(std::move(frame));
    auto copied = copy_to_waiting_destinations(in, source.to_copy, run.start, true);
    in.notes.set_frame(nullptr);
    const ReferenceHashes copy_hashes = KTRY(std::move(copied));
    KTRY(reconcile_retry_hashes(in, source.to_copy, copy_hashes, reference));
    return reference;
}

Status resume_verification_phase(const StepInput& in, const std::vector<SourceFile>& files,
                                 const ReferenceHashes& reference, RunState& run) {
    if (!in.config.post_verify) return ok();
    KTRY(set_job_status(in, JobStatus::Verifying));
    in.emit(phase_changed(OffloadPhase::Verifying, "Re-reading destination files for verification..."));
    std::vector<std::string> messages;
    const std::uint64_t failures = KTRY(verify_destinations(in, files, reference, messages, run.start));
    auto keep = [&in](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) in.notes.warn({WarningKind::ReadBackFailed, {}, Error(text)});
    };
    if (failures == 0) {
        keep(messages);
        return ok();
    }
    in.emit(phase_changed(OffloadPhase::Copying, fmt::format("Retrying {} verification failure(s)...", failures)));
    const std::vector<SourceFile> retry = KTRY(prepare_retry_files(in, files));
    if (retry.empty()) {
        keep(messages);
        return ok();
    }
    const RetryOutcome outcome = KTRY(retry_pass(in, retry, reference, run.start));
    if (outcome.remaining > 0) {
        keep(messages);
        keep(outcome.failures);
        in.notes.warn({WarningKind::StillFailed,
                       {},
                       Error(fmt::format("{} file(s) still failed after retry verification", outcome.remaining))});
    }
    return ok();
}

Result<std::pair<std::vector<SourceFile>, ReferenceHashes>> sealed_job_files(const StepInput& in,
                                                                             const ReferenceHashes& reference) {
    std::vector<SourceFile> sealed;
    ReferenceHashes seal_hashes;
    std::set<std::string, std::less<>> seen;
    // A page of rows at a time, the files looked at with no hold of the
    // database.
    KTRY(in.tasks.for_each_finished([&](job_store::FinishedTask&& finished) -> Status {
        CheckpointRecord row;
        row.source_path = std::move(finished.source_path);
        row.file_size = finished.file_size;
        if (!lies_below(in.config.source_path, fs::path(row.source_path))) return ok();
        std::vector<HashResult> digests = stored_digest_list(finished.hashes);
        const bool first = seen.insert(row.source_path).second;
        SourceFile file = first ? file_of(in.config.source_path, row, in.files) : SourceFile{};
        const std::string rel =
            first ? file.rel_path : source_paths::relative_path(in.config.source_path, fs::path(row.source_path));
        if (!seal_hashes.contains(rel)) {
            if (const auto it = reference.find(rel); it != reference.end() && !it->second.empty())
                seal_hashes[rel] = it->second;
            else if (!digests.empty()) seal_hashes[rel] = std::move(digests);
        }
        if (first) sealed.push_back(std::move(file));
        return ok();
    }));
    return std::pair{std::move(sealed), std::move(seal_hashes)};
}

}  // namespace korvel::workflow
