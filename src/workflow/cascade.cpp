// Cascade mode: every file first to the primary destination alone, the
// primary copies proven, the card released, and only then the secondary
// destinations filled from the primary copies.
//
// The card may be formatted once "sourceReleased" is sent, so that event
// stands for a fact: every file of the job has a completed primary copy, read
// back and matched with its reference when verification is on. Nothing in
// this mode ever removes a good copy: the retry pass touches secondary tasks
// only, a cascade write replaces an old secondary file only by the atomic
// rename of a complete new copy, and a destination that already holds its
// finished copy is not written again.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "copy_engine/copy_engine.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"
#include "workflow/job_records.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"
#include "workflow/verify_ahead.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;

namespace {

using Digests = std::vector<HashResult>;

std::uint64_t total_size(const std::vector<SourceFile>& files) {
    return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const SourceFile& f) { return sum + f.size; });
}

Event phase(OffloadPhase p, std::string message) { return Event::PhaseChanged{p, std::move(message), std::nullopt}; }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Where a kept-both copy is written: the name its task already carries (a
// retry of this file; a second name would leave the first copy and its row
// behind), else a fresh name, recorded on the task.
Result<fs::path> keep_both_target(const OffloadWorkflow& wf, const std::string& source, const fs::path& joined,
                                  const std::optional<TaskRef>& task) {
    if (task && task->dest_path != text::path_text(joined)) return fs::path(task->dest_path);
    fs::path target = generate_keep_both_path(joined);
    auto guard = KTRY(wf.lock_db());
    KTRY(rename_task_dest(*guard, wf.config.job_id, source, text::path_text(joined), text::path_text(target)));
    return target;
}

std::string last_component(const fs::path& folder) {
    return folder.has_filename() ? text::path_text(folder.filename()) : std::string();
}

// The first algorithm both lists hold whose digests differ, as
// "{algorithm}: expected {} got {}"; none when they agree (or share no
// algorithm, when nothing can be told).
std::optional<std::string> differing_digest(const Digests& expected, const Digests& got) {
    for (const HashResult& want : expected) {
        const auto it =
            std::find_if(got.begin(), got.end(), [&](const HashResult& h) { return h.algorithm == want.algorithm; });
        if (it != got.end() && it->hex_digest != want.hex_digest)
            return fmt::format("{}: expected {} got {}", hash_engine::display_name(want.algorithm), want.hex_digest,
                               it->hex_digest);
    }
    return std::nullopt;
}

// The digests stored with one task row; empty when it has none or the read
// fails. The caller holds the lock.
Digests stored_digests(db::Connection& conn, std::string_view task_id) {
    auto hashes = job_store::get_task_hashes(conn, task_id);
    if (!hashes || !*hashes) return {};
    return stored_digest_list(**hashes);
}

// The id of the task of one source file and one exact destination file;
// none when there is no such row or the lookup fails (the write that needed
// it is then left out). The caller holds the lock.
std::optional<std::string> exact_task_id(db::Connection& conn, std::string_view job_id, std::string_view source,
                                         std::string_view dest) {
    auto id = job_store::find_task_id(conn, job_id, source, dest);
    if (!id) return std::nullopt;
    return std::move(*id);
}

// The destination root a task's file lies below: the longest matching root
// (destinations may be nested), or none.
const fs::path* owning_root(const std::vector<fs::path>& roots, std::string_view dest_path) {
    const fs::path* best = nullptr;
    std::size_t best_len = 0;
    for (const fs::path& root : roots) {
        const std::string prefix = source_paths::dest_prefix(root);
        if (dest_path.size() > prefix.size() && dest_path.compare(0, prefix.size(), prefix) == 0 &&
            prefix.size() > best_len) {
            best = &root;
            best_len = prefix.size();
        }
    }
    return best;
}

}  // namespace

// ---------------------------------------------------------------- steps of one file

namespace detail {

// The steps of one file in the primary copy and in the cascade, with the
// engine's own parts at hand.
struct CascadeSteps {
    // Where one file's progress stands in its loop.
    struct FileProgress {
        std::size_t index = 0;
        std::uint64_t files = 0;
        std::uint64_t total = 0;
        std::uint64_t before = 0;  // bytes done before this file
        OffloadWorkflow::Clock::time_point start;
    };
    // The primary copy of one file as the job recorded it (under its
    // kept-both name when it has one), with its stored digests.
    struct PrimaryCopy {
        std::optional<TaskRef> task;
        Digests digests;
        fs::path path;
    };
    // The secondaries one file is cascaded to, with their roots.
    struct Targets {
        std::vector<fs::path> files;
        std::vector<fs::path> roots;
    };

    static copy_engine::CopyConfig overwrite_settings(const OffloadWorkflow& wf);
    static Result<std::optional<fs::path>> primary_target(OffloadWorkflow& wf, const SourceFile& file,
                                                          const fs::path& primary);
    static Status copy_one_to_primary(OffloadWorkflow& wf, const SourceFile& file, const fs::path& target,
                                      const copy_engine::CopyConfig& settings, const FileProgress& at,
                                      ReferenceHashes& copy_hashes, std::uint64_t& consecutive_failures);
    static Status fail_waiting_secondaries(OffloadWorkflow& wf, const std::vector<SourceFile>& files, std::size_t from,
                                           const std::vector<fs::path>& secondaries, const std::string& error);
    static Result<PrimaryCopy> primary_copy_of(const OffloadWorkflow& wf, const SourceFile& file,
                                               const fs::path& primary);
    static Status skip_secondaries(const OffloadWorkflow& wf, const SourceFile& file,
                                   const std::vector<fs::path>& secondaries);
    static Result<Targets> cascade_targets(OffloadWorkflow& wf, const SourceFile& file,
                                           const std::vector<fs::path>& secondaries);
    static Status record_cascade(OffloadWorkflow& wf, const SourceFile& file, const PrimaryCopy& primary,
                                 const Targets& targets, Result<std::vector<copy_engine::CopyFileResult>>& results);
    static Status record_cascaded(OffloadWorkflow& wf, const SourceFile& file, const Targets& targets,
                                  const std::vector<copy_engine::CopyFileResult>& results);
};

// No identical-content test in cascade mode: every copy is written, so its
// digests come from this read.
copy_engine::CopyConfig CascadeSteps::overwrite_settings(const OffloadWorkflow& wf) {
    copy_engine::CopyConfig settings;
    settings.hash_algorithms = wf.config.hash_algorithms;
    settings.buffer_size = wf.config.buffer_size;
    settings.conflict_check = copy_engine::ConflictCheck::Overwrite;
    settings.place_check = wf.place_check();
    return settings;
}

// Where the primary copy goes: the joined name or the kept-both one; none
// when the user skipped the primary (recorded and reported here).
Result<std::optional<fs::path>> CascadeSteps::primary_target(OffloadWorkflow& wf, const SourceFile& file,
                                                             const fs::path& primary) {
    const OffloadConfig& config = wf.config;
    const std::string source = source_text(file);
    const fs::path joined = source_paths::dest_file(primary, file.rel_path);
    const auto decision = config.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, primary));
    if (decision == config.conflict_resolutions.end()) return std::optional<fs::path>(joined);
    if (decision->second == ConflictAction::Skip) {
        wf.emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last_component(primary))});
        auto guard = KTRY(wf.lock_db());
        if (auto id = exact_task_id(*guard, config.job_id, source, text::path_text(joined)))
            KTRY(job_store::update_task_skipped(*guard, *id, job_store::TaskHashes{}));
        return std::optional<fs::path>();
    }
    if (decision->second == ConflictAction::KeepBoth) {
        std::optional<TaskRef> task;
        {
            auto guard = KTRY(wf.lock_db());
            if (auto found = workflow::find_task_on_dest(*guard, config.job_id, source, primary))
                task = std::move(*found);
        }
        return std::optional<fs::path>(KTRY(keep_both_target(wf, source, joined, task)));
    }
    return std::optional<fs::path>(joined);
}

Status CascadeSteps::copy_one_to_primary(OffloadWorkflow& wf, const SourceFile& file, const fs::path& target,
                                         const copy_engine::CopyConfig& settings, const FileProgress& at,
                                         ReferenceHashes& copy_hashes, std::uint64_t& consecutive_failures) {
    const OffloadConfig& config = wf.config;
    const std::string source = source_text(file);
    const fs::path& primary = config.dest_paths.front();
    const std::string target_text = text::path_text(target);

    wf.emit(Event::FileCopyStarted{file.rel_path, file.size, 1});
    {
        auto guard = KTRY(wf.lock_db());
        KTRY(job_store::set_task_status_at(*guard, config.job_id, source, target_text, job_store::TaskStatus::Copying));
    }
    wf.note_created_folders(primary, target);

    hash_engine::TransferControl control;
    control.cancel = wf.cancel_token.shared_flag();
    control.pause = wf.pause_token.shared_flag();
    auto throttle = std::make_shared<std::pair<std::mutex, Throttle>>();
    control.progress = [&wf, throttle, at, rel = file.rel_path](std::uint64_t done, std::uint64_t) {
        {
            std::lock_guard lock(throttle->first);
            if (!throttle->second.due()) return;
        }
        wf.emit(Event::JobProgress{at.index, at.files, at.before + done, at.total, OffloadPhase::Copying,
                                   elapsed_secs(at.start),
                                   fmt::format("Copying ({}/{}) {}...", at.index + 1, at.files, rel)});
    };

    // A repeated copy (the primary retry) must read the card again, not
    // pages cached from the first read, or it could not tell a flaky read.
    drop_cached_pages(file.path);
    auto result = copy_engine::copy_file_single(file.path, target, settings, control);
    KTRY(wf.check_source());
    if (!result) {
        if (is_cancellation(result.error())) return fail(result.error());
        std::string error = result.error().top_message();
        if (Status there = wf.check_destination(primary); !there) error = there.error().top_message();
        ++consecutive_failures;
        wf.emit(Event::Warning{fmt::format("Primary copy failed for {}: {}", file.rel_path, error)});
        auto guard = KTRY(wf.lock_db());
        if (auto id = exact_task_id(*guard, config.job_id, source, target_text))
            KTRY(job_store::update_task_failed(*guard, *id, error));
        return ok();
    }
    copy_hashes[file.rel_path] = result->hashes;
    consecutive_failures = 0;
    {
        auto guard = KTRY(wf.lock_db());
        if (auto id = exact_task_id(*guard, config.job_id, source, target_text))
            KTRY(job_store::update_task_completed(*guard, *id, extract_task_hashes(result->hashes)));
    }
    // The copy is synchronised on the primary: its read-back begins now,
    // while the next files come from the card.
    if (wf.notes_.verify_ahead) wf.notes_.verify_ahead->read(target);
    return ok();
}

// Without the primary nothing more can be cascaded: what waits for it, from
// file `from` on, fails with the primary's drive.
Status CascadeSteps::fail_waiting_secondaries(OffloadWorkflow& wf, const std::vector<SourceFile>& files,
                                              std::size_t from, const std::vector<fs::path>& secondaries,
                                              const std::string& error) {
    auto guard = KTRY(wf.lock_db());
    for (std::size_t k = from; k < files.size(); ++k)
        for (const fs::path& root : secondaries) {
            auto task = workflow::find_task_on_dest(*guard, wf.config.job_id, source_text(files[k]), root);
            if (task && *task && ((*task)->status == "pending" || (*task)->status == "copying"))
                KTRY(job_store::update_task_failed(*guard, (*task)->id, error));
        }
    return ok();
}

Result<CascadeSteps::PrimaryCopy> CascadeSteps::primary_copy_of(const OffloadWorkflow& wf, const SourceFile& file,
                                                                const fs::path& primary) {
    PrimaryCopy copy;
    {
        auto guard = KTRY(wf.lock_db());
        if (auto found = workflow::find_task_on_dest(*guard, wf.config.job_id, source_text(file), primary);
            found && *found) {
            copy.task = std::move(**found);
            copy.digests = stored_digests(*guard, copy.task->id);
        }
    }
    copy.path = copy.task ? fs::path(copy.task->dest_path) : source_paths::dest_file(primary, file.rel_path);
    return copy;
}

// A file whose primary copy is not cascaded: its waiting secondaries are
// skipped.
Status CascadeSteps::skip_secondaries(const OffloadWorkflow& wf, const SourceFile& file,
                                      const std::vector<fs::path>& secondaries) {
    auto guard = KTRY(wf.lock_db());
    for (const fs::path& root : secondaries) {
        auto task = workflow::find_task_on_dest(*guard, wf.config.job_id, source_text(file), root);
        if (task && *task && (*task)->status == "pending")
            KTRY(job_store::update_task_skipped(*guard, (*task)->id, job_store::TaskHashes{}));
    }
    return ok();
}

Result<CascadeSteps::Targets> CascadeSteps::cascade_targets(OffloadWorkflow& wf, const SourceFile& file,
                                                            const std::vector<fs::path>& secondaries) {
    const OffloadConfig& config = wf.config;
    const std::string source = source_text(file);
    Targets targets;
    for (const fs::path& root : secondaries) {
        if (wf.destination_lost(root)) continue;
        const fs::path joined = source_paths::dest_file(root, file.rel_path);
        const auto decision = config.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
        std::optional<TaskRef> task;
        {
            auto guard = KTRY(wf.lock_db());
            if (auto found = workflow::find_task_on_dest(*guard, config.job_id, source, root)) task = std::move(*found);
        }
        if (decision != config.conflict_resolutions.end() && decision->second == ConflictAction::Skip) {
            wf.emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last_component(root))});
            auto guard = KTRY(wf.lock_db());
            const std::string dest = task ? task->dest_path : text::path_text(joined);
            if (auto id = exact_task_id(*guard, config.job_id, source, dest))
                KTRY(job_store::update_task_skipped(*guard, *id, job_store::TaskHashes{}));
            continue;
        }
        // A destination whose task is not waiting for a copy keeps what it
        // has: a finished copy is never written again, and a failed one only
        // after the retry pass has reset it.
        if (task && task->status != "pending") continue;

        fs::path target = joined;
        if (decision != config.conflict_resolutions.end() && decision->second == ConflictAction::KeepBoth)
            target = KTRY(keep_both_target(wf, source, joined, task));
        // "overwrite" deletes nothing here: the old file stays until the
        // complete new copy is renamed over it, so a failed copy leaves it.
        targets.files.push_back(std::move(target));
        targets.roots.push_back(root);
    }
    return targets;
}

Status CascadeSteps::record_cascade(OffloadWorkflow& wf, const SourceFile& file, const PrimaryCopy& primary,
                                    const Targets& targets, Result<std::vector<copy_engine::CopyFileResult>>& results) {
    const std::string source = source_text(file);
    const std::string& job_id = wf.config.job_id;
    if (!results) {
        if (is_cancellation(results.error())) return fail(results.error());
        const std::string error = results.error().top_message();
        wf.emit(Event::Warning{fmt::format("Cascade failed for {}: {}", file.rel_path, error)});
        auto guard = KTRY(wf.lock_db());
        for (const fs::path& dest : targets.files)
            if (auto id = exact_task_id(*guard, job_id, source, text::path_text(dest)))
                KTRY(job_store::update_task_failed(*guard, *id, error));
        return ok();
    }
    // The read of the primary must give what was written to it; if not, the
    // primary copy has changed and what it handed on is not the card's
    // content.
    std::optional<std::string> changed;
    for (const auto& r : *results)
        if (!r.hashes.empty()) {
            changed = differing_digest(primary.digests, r.hashes);
            break;
        }
    if (!changed) return record_cascaded(wf, file, targets, *results);
    const std::string error = fmt::format("Primary copy changed since it was written ({})", *changed);
    wf.emit(Event::Warning{fmt::format("Cascade failed for {}: {}", file.rel_path, error)});
    auto guard = KTRY(wf.lock_db());
    KTRY(job_store::update_task_failed(*guard, primary.task->id, error));
    for (const auto& r : *results)
        if (auto id = exact_task_id(*guard, job_id, source, text::path_text(r.dest)))
            KTRY(job_store::update_task_failed(*guard, *id, error));
    return ok();
}

Status CascadeSteps::record_cascaded(OffloadWorkflow& wf, const SourceFile& file, const Targets& targets,
                                     const std::vector<copy_engine::CopyFileResult>& results) {
    // A copy that failed on a drive that left failed because of it.
    std::vector<std::string> causes;
    for (std::size_t k = 0; k < results.size(); ++k) {
        const auto& r = results[k];
        std::string why = r.success ? std::string() : r.error.value_or("Cascade copy error");
        if (!r.success && k < targets.roots.size())
            if (Status there = wf.check_destination(targets.roots[k]); !there) why = there.error().top_message();
        if (!r.success) wf.emit(Event::Warning{fmt::format("Cascade failed for {}: {}", file.rel_path, why)});
        causes.push_back(std::move(why));
    }
    const std::string source = source_text(file);
    {
        auto guard = KTRY(wf.lock_db());
        for (std::size_t k = 0; k < results.size(); ++k) {
            const auto& r = results[k];
            auto id = exact_task_id(*guard, wf.config.job_id, source, text::path_text(r.dest));
            if (!id) continue;
            if (r.success) KTRY(job_store::update_task_completed(*guard, *id, extract_task_hashes(r.hashes)));
            else KTRY(job_store::update_task_failed(*guard, *id, causes[k]));
        }
    }
    // Each secondary copy is synchronised on its drive: its read-back begins
    // while the next files are cascaded.
    if (wf.notes_.verify_ahead)
        for (const auto& r : results)
            if (r.success) wf.notes_.verify_ahead->read(r.dest);
    return ok();
}

}  // namespace detail

using detail::CascadeSteps;

// ---------------------------------------------------------------- primary copy

Result<ReferenceHashes> OffloadWorkflow::copy_to_primary(const std::vector<SourceFile>& files, std::uint64_t total,
                                                         Clock::time_point start) {
    ReferenceHashes copy_hashes;
    std::uint64_t completed = 0;
    std::uint64_t consecutive_failures = 0;
    const std::uint64_t n = files.size();
    const fs::path primary = config.dest_paths.front();
    const copy_engine::CopyConfig settings = CascadeSteps::overwrite_settings(*this);

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        KTRY(check_source());
        KTRY(settle_lost_destinations());
        if (destination_lost(primary)) return copy_hashes;
        if (KTRY(all_tasks_failed_for_source(file))) {
            completed += file.size;
            continue;
        }
        if (Status st = validate_source_snapshot(file, "primary copy"); !st) {
            notes_.changed_sources.insert(file.rel_path);
            emit(Event::Warning{st.error().top_message()});
            ++consecutive_failures;
            completed += file.size;
            continue;
        }
        const std::optional<fs::path> target = KTRY(CascadeSteps::primary_target(*this, file, primary));
        if (!target) {
            completed += file.size;
            emit(Event::JobProgress{i + 1, n, completed, total, OffloadPhase::Copying, detail::elapsed_secs(start),
                                    std::nullopt});
            KTRY(check_paused());
            continue;
        }
        KTRY(CascadeSteps::copy_one_to_primary(*this, file, *target, settings, {i, n, total, completed, start},
                                               copy_hashes, consecutive_failures));
        if (Status st = validate_source_snapshot(file, "primary copy completion"); !st) {
            notes_.changed_sources.insert(file.rel_path);
            emit(Event::Warning{st.error().top_message()});
            ++consecutive_failures;
        }
        completed += file.size;

        const auto hashes = copy_hashes.find(file.rel_path);
        emit(Event::FileCopyCompleted{file.rel_path, file.size,
                                      hashes != copy_hashes.end() ? hashes->second : Digests{}, i, n});
        emit(Event::JobProgress{i + 1, n, completed, total, OffloadPhase::Copying, detail::elapsed_secs(start),
                                std::nullopt});
        if (consecutive_failures >= 3) {
            emit(Event::Warning{
                "Primary destination appears unavailable (3+ consecutive failures). Aborting copy phase."});
            return copy_hashes;
        }
        KTRY(check_paused());
    }
    return copy_hashes;
}

// ---------------------------------------------------------------- cascade

Status OffloadWorkflow::cascade_from_primary(const std::vector<SourceFile>& files, std::uint64_t total,
                                             Clock::time_point start) {
    std::uint64_t completed = 0;
    const std::uint64_t n = files.size();
    const fs::path primary = config.dest_paths.front();
    const std::vector<fs::path> secondaries(config.dest_paths.begin() + 1, config.dest_paths.end());
    const copy_engine::CopyConfig settings = CascadeSteps::overwrite_settings(*this);

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        // A secondary whose drive left gets nothing more; without the
        // primary nothing more can be cascaded.
        KTRY(settle_lost_destinations());
        if (Status there = check_destination(primary); !there)
            return CascadeSteps::fail_waiting_secondaries(*this, files, i, secondaries, there.error().top_message());

        const CascadeSteps::PrimaryCopy primary_copy = KTRY(CascadeSteps::primary_copy_of(*this, file, primary));
        // Only a primary copy this job completed is cascaded: a failed,
        // skipped or never-reached primary may hold anything (an older file
        // of the same name, a partial copy).
        if (!primary_copy.task || primary_copy.task->status != "completed" || !path_exists(primary_copy.path)) {
            KTRY(CascadeSteps::skip_secondaries(*this, file, secondaries));
            completed += file.size;
            continue;
        }
        const CascadeSteps::Targets targets = KTRY(CascadeSteps::cascade_targets(*this, file, secondaries));
        if (targets.files.empty()) {
            completed += file.size;
            continue;
        }

        emit(Event::FileCopyStarted{file.rel_path, file.size, targets.files.size()});
        {
            auto guard = KTRY(lock_db());
            for (const fs::path& dest : targets.files)
                KTRY(job_store::set_task_status_at(*guard, config.job_id, source_text(file), text::path_text(dest),
                                                   job_store::TaskStatus::Copying));
        }
        for (std::size_t k = 0; k < targets.files.size(); ++k) note_created_folders(targets.roots[k], targets.files[k]);

        hash_engine::TransferControl control;
        control.cancel = cancel_token.shared_flag();
        control.pause = pause_token.shared_flag();
        // The cascade reads the drive, not pages cached from writing or
        // verifying the primary copy: a primary gone bad must show up here.
        detail::drop_cached_pages(primary_copy.path);
        auto results = copy_engine::copy_file_multi(primary_copy.path, targets.files, settings, control);
        KTRY(CascadeSteps::record_cascade(*this, file, primary_copy, targets, results));

        completed += file.size;
        emit(Event::FileCopyCompleted{file.rel_path, file.size, {}, i, n});
        emit(Event::JobProgress{i + 1, n, completed, total, OffloadPhase::Cascading, detail::elapsed_secs(start),
                                std::nullopt});
        KTRY(check_paused());
    }
    return settle_lost_destinations();
}

// ---------------------------------------------------------------- the run's cascade steps

Result<bool> OffloadWorkflow::all_primary_copies_completed(const std::vector<SourceFile>& files) const {
    auto guard = KTRY(lock_db());
    for (const SourceFile& file : files) {
        const auto task =
            KTRY(workflow::find_task_on_dest(*guard, config.job_id, source_text(file), config.dest_paths.front()));
        if (!task || task->status != "completed") return false;
    }
    return true;
}

Status OffloadWorkflow::copy_with_cascade(const std::vector<SourceFile>& files, std::uint64_t total,
                                          Clock::time_point start, ReferenceHashes& reference) {
    const std::uint64_t n = files.size();
    const fs::path primary = config.dest_paths.front();

    emit(phase(OffloadPhase::Copying, fmt::format("Copying {} files to primary destination (cascade mode)...", n)));
    // The primary copies are read back as they become durable, on the cores
    // the one copy at a time leaves idle; the verification below takes those
    // reads (the file unchanged since) instead of reading again.
    if (config.post_verify && !notes_.verify_ahead) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        notes_.verify_ahead =
            std::make_shared<VerifyAhead>(hash_engine::HashConfig{config.hash_algorithms, config.buffer_size},
                                          cores > 1 ? cores - 1 : 1, cancel_token, pause_token);
    }
    ReferenceHashes copy_hashes = KTRY(copy_to_primary(files, total, start));
    if (!config.source_verify) reference = std::move(copy_hashes);

    // Whether every primary copy was read back and matched (or verification
    // is off), and whether the user was already told why not.
    bool proven = true;
    bool told = false;
    if (config.post_verify) {
        emit(phase(OffloadPhase::Verifying, "Verifying primary destination..."));
        const std::uint64_t failures = KTRY(verify_single_dest(files, primary, reference, start));
        if (failures > 0) {
            proven = false;
            emit(phase(OffloadPhase::Copying,
                       fmt::format("Retrying {} primary verification failure(s) from source...", failures)));
            const std::vector<SourceFile> retry = KTRY(prepare_retry_files_for_dest(files, primary));
            if (!retry.empty()) {
                const ReferenceHashes retry_hashes = KTRY(copy_to_primary(retry, total_size(retry), start));
                KTRY(reconcile_retry_hashes(retry, retry_hashes, reference, primary));
                emit(phase(OffloadPhase::Verifying,
                           fmt::format("Re-verifying {} retried file(s) on primary...", retry.size())));
                const std::uint64_t still = KTRY(verify_single_dest(retry, primary, reference, start));
                if (still > 0) {
                    emit(Event::Warning{
                        fmt::format("{} primary file(s) still failed after retry \u2014 source card NOT released",
                                    still)});
                    told = true;
                }
                // A failure that was not retried (a source that could not be
                // hashed) leaves a primary copy unproven.
                proven = still == 0 && retry.size() == failures;
            }
        }
    }
    // Released only when every file's primary copy is completed: never while
    // one failed, was skipped, was not reached or is unproven.
    const bool released = proven && KTRY(all_primary_copies_completed(files));
    if (released) {
        emit(Event::SourceReleased{text::path_text(config.source_path)});
    } else if (!told) {
        emit(Event::Warning{fmt::format("Not every file has a {} primary copy \u2014 source card NOT released",
                                        config.post_verify ? "verified" : "completed")});
    }

    emit(phase(OffloadPhase::Cascading,
               fmt::format("Cascading {} files to {} secondary destination(s)...", n, config.dest_paths.size() - 1)));
    return cascade_from_primary(files, total, start);
}

Status OffloadWorkflow::retry_secondary_failures(const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                                                 Clock::time_point start) {
    const std::vector<SourceFile> retry = KTRY(prepare_secondary_retry_files(files));
    if (retry.empty()) return ok();
    KTRY(set_job_status(JobStatus::Copying));
    KTRY(cascade_from_primary(retry, total_size(retry), start));
    KTRY(set_job_status(JobStatus::Verifying));
    emit(phase(OffloadPhase::Verifying,
               fmt::format("Re-verifying {} retried file(s) on secondary destination(s)...", retry.size())));
    std::uint64_t still = 0;
    for (auto it = config.dest_paths.begin() + 1; it != config.dest_paths.end(); ++it)
        still += KTRY(verify_single_dest(retry, *it, reference, start));
    KTRY(mark_retry_successes(retry));
    if (still > 0) emit(Event::Warning{fmt::format("{} file(s) still failed after retry verification", still)});
    return ok();
}

Result<std::vector<SourceFile>> OffloadWorkflow::prepare_secondary_retry_files(
    const std::vector<SourceFile>& files) const {
    std::set<std::string, std::less<>> retried;
    std::vector<fs::path> temps;
    {
        auto guard = KTRY(lock_db());
        db::Connection& conn = *guard;
        const auto tasks = KTRY(job_store::get_interrupted_tasks(conn, config.job_id));

        std::vector<const job_store::CheckpointRecord*> secondary;
        for (const auto& t : tasks) {
            const fs::path* root = owning_root(config.dest_paths, t.dest_path);
            if (root && *root != config.dest_paths.front()) secondary.push_back(&t);
        }
        for (const auto* t : KTRY(reset_for_retry(*this, conn, secondary))) {
            retried.insert(t->source_path);
            temps.push_back(copy_engine::AtomicWriter::temp_path_for(fs::path(t->dest_path)));
        }
    }
    for (const fs::path& temp : temps) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    std::vector<SourceFile> out;
    for (const auto& f : files)
        if (retried.contains(source_text(f))) out.push_back(f);
    return out;
}

Status OffloadWorkflow::reconcile_retry_hashes(const std::vector<SourceFile>& retried,
                                               const ReferenceHashes& retry_hashes, ReferenceHashes& reference,
                                               const std::optional<fs::path>& only_root) const {
    for (const SourceFile& file : retried) {
        const auto got = retry_hashes.find(file.rel_path);
        if (got == retry_hashes.end() || got->second.empty()) continue;
        const auto want = reference.find(file.rel_path);
        if (want == reference.end() || want->second.empty()) {
            reference[file.rel_path] = got->second;
            continue;
        }
        const auto detail = differing_digest(want->second, got->second);
        if (!detail) continue;
        const std::string message =
            fmt::format("Source read unstable: {} read differently when copied again ({})", file.rel_path, *detail);
        if (only_root) {
            auto guard = KTRY(lock_db());
            const auto task = KTRY(workflow::find_task_on_dest(*guard, config.job_id, source_text(file), *only_root));
            if (task) KTRY(job_store::update_task_failed(*guard, task->id, message));
        } else {
            KTRY(mark_tasks_failed_for_source(file, message));
        }
        emit(Event::Warning{message});
    }
    return ok();
}

}  // namespace korvel::workflow
