#include "workflow/job_records.hpp"
#include "copy_engine/atomic_writer.hpp"
#include "files/source_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/ranges.h>

namespace korvel::workflow {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;

// The path's own text, without making a path of it first.
std::string source_text(const SourceFile& file) { return text::lossy_utf8(file.path.native()); }

job_store::TaskHashes extract_task_hashes(const std::vector<HashResult>& hashes) {
    auto first = [&](HashAlgorithm a) -> std::optional<std::string> {
        for (const auto& h : hashes)
            if (h.algorithm == a) return h.hex_digest;
        return std::nullopt;
    };
    job_store::TaskHashes t;
    t.hash_xxh64 = first(HashAlgorithm::XXH64);
    t.hash_sha256 = first(HashAlgorithm::SHA256);
    t.hash_md5 = first(HashAlgorithm::MD5);
    t.hash_xxh128 = first(HashAlgorithm::XXH128);
    t.hash_xxh3 = first(HashAlgorithm::XXH3);
    return t;
}

std::vector<HashResult> stored_digest_list(const job_store::TaskHashes& stored) {
    const std::array<const std::optional<std::string>*, kDigestColumns.size()> columns = {
        &stored.hash_xxh64, &stored.hash_sha256, &stored.hash_md5, &stored.hash_xxh128, &stored.hash_xxh3};
    std::vector<HashResult> out;
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (*columns[c]) out.push_back({kDigestColumns[c], **columns[c]});
    return out;
}

std::string format_bytes(std::uint64_t bytes) { return text::format_bytes(bytes); }

// ---------------------------------------------------------------- job records

namespace {

// The task rows of files [begin, end) of `files`; `collided` holds the
// relative paths more than one file of the whole list maps to.
void add_task_rows(const std::vector<SourceFile>& files, std::size_t begin, std::size_t end,
                   const std::set<std::string_view>& collided, const std::vector<fs::path>& dest_roots,
                   std::vector<job_store::NewTask>& tasks) {
    for (std::size_t i = begin; i < end; ++i) {
        const SourceFile& file = files[i];
        const std::string source = source_text(file);
        std::optional<std::string> task_error;
        if (collided.contains(file.rel_path))
            task_error =
                fmt::format("Another source file maps to the same relative path {}", text::quoted(file.rel_path));
        for (const fs::path& root : dest_roots)
            tasks.push_back({text::random_uuid(), source, text::path_text(source_paths::dest_file(root, file.rel_path)),
                             file.size, task_error});
    }
}

// The files whose task rows one batch writes: some hundreds of rows, each
// batch under its own short hold of the database (a few milliseconds), so
// that the window's calls never wait on the rows of a whole card.
constexpr std::size_t kFilesPerBatch = 250;

}  // namespace

std::vector<job_store::NewTask> new_task_rows(const std::vector<SourceFile>& files,
                                              const std::vector<fs::path>& dest_roots) {
    const std::vector<std::string> collisions = colliding_relative_paths(files);
    const std::set<std::string_view> collided(collisions.begin(), collisions.end());
    std::vector<job_store::NewTask> tasks;
    tasks.reserve(files.size() * dest_roots.size());
    add_task_rows(files, 0, files.size(), collided, dest_roots, tasks);
    return tasks;
}

Result<bool> create_job_record(const StepInput& in) {
    auto summary = in.tasks.job_summary();
    if (summary) return false;
    if (!summary.error().is(ErrorKind::NotFound)) return fail(std::move(summary).error());
    // A configuration that cannot be written (a path that is not UTF-8)
    // still gets its job row, without the stored configuration.
    std::optional<std::string> config_json;
    if (auto text = in.config.to_json_text()) config_json = std::move(*text);
    job_store::NewJob job{
        in.config.job_id, in.config.job_name, text::path_text(in.config.source_path), std::move(config_json), {}, {}};
    // The drives the destinations lie on now: what a resume or re-run of
    // this job will be compared with.
    job.drives = in.drives.recorded_drives();
    KTRY(in.tasks.create_job(std::move(job)));
    return true;
}

void forget_job_record(const StepInput& in) {
    if (Status deleted = in.tasks.delete_job(); !deleted)
        KLOG_WARN("korvel::workflow", "Cannot remove the row of job {}: {}", in.config.job_id,
                  deleted.error().top_message());
}

Status create_db_records(const StepInput& in, const std::vector<SourceFile>& files) {
    KTRY(create_job_record(in));
    const std::vector<std::string> collisions = colliding_relative_paths(files);
    const std::set<std::string_view> collided(collisions.begin(), collisions.end());
    std::vector<job_store::NewTask> batch;
    for (std::size_t begin = 0; begin < files.size() || begin == 0; begin += kFilesPerBatch) {
        const std::size_t end = std::min(files.size(), begin + kFilesPerBatch);
        batch.clear();
        add_task_rows(files, begin, end, collided, in.config.dest_paths, batch);
        KTRY(in.tasks.add_tasks(batch, end == files.size()));
        if (end == files.size()) break;
    }
    // The card's walk runs before the lock: nobody waits on the database for it.
    const camera::CameraInfo camera_info = camera::identify_camera(in.config.source_path);
    if (Status st = in.tasks.record_camera(camera_info); !st)
        KLOG_WARN("korvel::workflow", "Could not persist camera metadata for rushes log: {}", st.error().top_message());
    for (const std::string& rel : collisions) {
        std::vector<std::string> sources;
        for (const SourceFile& file : files)
            if (file.rel_path == rel) sources.push_back(text::quoted(file.path));
        std::string w = fmt::format("{} source files map to the same relative path {} and are not copied: {}",
                                    sources.size(), text::quoted(rel), fmt::join(sources, ", "));
        KLOG_WARN("korvel::workflow", "{}", w);
        in.notes.warn({WarningKind::SharedRelativePath, {}, Error(std::move(w))});
    }
    return ok();
}

Result<std::vector<job_store::CheckpointRecord>> reset_for_retry(
    const StepInput& in, const std::function<bool(const job_store::CheckpointRecord&)>& wanted) {
    const std::uint32_t limit = in.config.max_retries;
    TaskLedger::RetryRound round = KTRY(in.tasks.reopen_interrupted(limit, wanted));
    if (round.over_limit > 0)
        in.notes.warn({WarningKind::RetryLimit,
                       {},
                       Error(fmt::format("{} task(s) exceeded max retry limit ({}) and will not be retried",
                                         round.over_limit, limit))});
    return std::move(round.retried);
}

Result<std::optional<std::vector<HashResult>>> load_hash_from_db(const StepInput& in, const SourceFile& file) {
    using Answer = std::optional<std::vector<HashResult>>;
    // A failing read answers none, as a file without digests.
    const std::optional<job_store::TaskHashes> stored = KTRY(in.tasks.source_digests(source_text(file)));
    if (!stored) return Answer{};
    std::vector<HashResult> hashes = stored_digest_list(*stored);
    if (hashes.empty()) return Answer{};
    return Answer(std::move(hashes));
}

Result<std::uint64_t> count_failed_tasks(const StepInput& in) { return in.tasks.count_failed_sources(); }

Result<std::vector<SourceFile>> prepare_retry_files(const StepInput& in, const std::vector<SourceFile>& files) {
    std::set<std::string, std::less<>> retried;
    // The drives are asked before the database is locked.
    std::set<const Destination*> gone;
    for (std::size_t i = 0; i < in.drives.size(); ++i)
        if (in.drives.at(i).lost()) gone.insert(&in.drives.at(i));
    // What each retried copy left: its temporary file always, the file at
    // its name only where the copy itself put it there.
    std::vector<std::pair<std::string, bool>> removed;
    // A destination whose drive left is not written again.
    const auto tasks = KTRY(reset_for_retry(in, [&](const job_store::CheckpointRecord& t) {
        return !gone.contains(in.drives.holding(t.dest_path));
    }));
    for (const auto& t : tasks) {
        retried.insert(t.source_path);
        // A copy is recorded with its digests once it is in place; one
        // without them failed (or was cut off) before its rename, and the
        // file at its name is not its own (the file an "overwrite" was to
        // replace), or is replaced by the retry's rename in turn.
        const std::optional<job_store::TaskHashes> stored = KTRY(in.tasks.task_digests(t.id));
        removed.emplace_back(t.dest_path, stored && !stored_digest_list(*stored).empty());
    }
    // The failed copies go once the database is let go: a drive that hangs
    // in a delete holds up this run alone, never another user of the
    // database (nor a quit, which takes it last).
    for (const auto& [dest, placed] : removed)
        if (const Destination* d = in.drives.holding(dest)) d->remove_leftovers(fs::path(dest), placed);
    std::vector<SourceFile> out;
    for (const auto& f : files)
        if (retried.contains(source_text(f))) out.push_back(f);
    return out;
}

Result<std::vector<SourceFile>> prepare_retry_files_for_dest(const StepInput& in, const std::vector<SourceFile>& files,
                                                             const fs::path& dest_root) {
    std::vector<SourceFile> out;
    for (const SourceFile& file : files)
        if (KTRY(in.tasks.reopen_failed_below(source_text(file), dest_root))) out.push_back(file);
    return out;
}

Status mark_retry_successes(const StepInput& in, const std::vector<SourceFile>& files) {
    for (const SourceFile& file : files) KTRY(in.tasks.record_retry_successes(source_text(file)));
    return ok();
}

Result<bool> all_tasks_failed_for_source(const StepInput& in, const SourceFile& file) {
    const job_store::SourceTaskCounts counts = KTRY(in.tasks.source_task_counts(source_text(file)));
    return counts.total > 0 && counts.total == counts.failed;
}

Status mark_tasks_failed_for_source(const StepInput& in, const SourceFile& file, std::string_view message) {
    return in.tasks.fail_source(source_text(file), Error(std::string(message)));
}

Result<std::optional<TaskRef>> find_task_on_dest(const StepInput& in, const SourceFile& file,
                                                 const fs::path& dest_root) {
    auto row = KTRY(in.tasks.task_below(source_text(file), dest_root));
    if (!row) return std::optional<TaskRef>{};
    return std::optional<TaskRef>(TaskRef{std::move(row->id), std::move(row->dest_path), row->status});
}

}  // namespace korvel::workflow
