// The direct copy: every file to all destinations in one read of the source.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "copy_engine/copy_engine.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/job_records.hpp"
#include "workflow/read_ahead.hpp"
#include "workflow/verify_ahead.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using hash_engine::HashResult;

namespace {

bool name_taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path generate_keep_both_path(const fs::path& path) {
    const std::string name = path.has_filename() ? text::path_text(path.filename()) : std::string();
    std::string stem = name;
    std::string suffix;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    const fs::path folder = path.has_filename() ? path.parent_path() : path;

    fs::path candidate = folder / fmt::format("{}_copy{}", stem, suffix);
    if (!name_taken(candidate)) return candidate;
    for (int k = 2; k <= 999; ++k) {
        candidate = folder / fmt::format("{}_copy_{}{}", stem, k, suffix);
        if (!name_taken(candidate)) return candidate;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return folder / fmt::format("{}_{}{}", stem, std::max<std::int64_t>(secs, 0), suffix);
}

std::string destination_label(const fs::path& folder) {
    std::vector<std::string> parts;
    for (const fs::path& c : folder) {
        const std::string& s = c.native();
        if (s.empty()) continue;  // the empty last element of a trailing separator
        if (!text::is_valid_utf8(s)) continue;
        parts.push_back(s);
    }
    if (parts.size() >= 2) return parts[parts.size() - 2] + "/" + parts.back();
    return text::path_text(folder);
}

void OffloadWorkflow::note_created_folders(const fs::path& dest_root, const fs::path& dest_file) {
    std::vector<fs::path> missing;
    for (fs::path p = dest_file.parent_path(); !p.empty() && p != dest_root && p != p.parent_path();
         p = p.parent_path()) {
        if (name_taken(p)) break;
        missing.push_back(p);
    }
    for (fs::path& p : missing)
        if (std::find(notes_.created_folders.begin(), notes_.created_folders.end(), p) == notes_.created_folders.end())
            notes_.created_folders.push_back(std::move(p));
}

namespace {

// The copy of one file as it is planned ahead of the loop, and what its
// worker found.
struct PlannedCopy {
    bool all_failed = false;  // every non-skipped task failed already: nothing to do
    // Per destination, in configuration order: the user's decision and the
    // file the copy goes to (empty for "skip").
    struct Target {
        fs::path root;
        fs::path joined;  // root joined with rel_path
        std::optional<ConflictAction> decision;
        fs::path file;         // where the copy goes
        bool renamed = false;  // a new keep-both name, to be recorded
    };
    std::vector<Target> targets;
    std::vector<fs::path> copy_list;
    bool overwrite = false;
    std::optional<std::string> changed_before;  // the source check before copying
    std::optional<std::size_t> ticket;

    // Filled by the worker.
    struct Outcome {
        std::optional<Result<std::vector<copy_engine::CopyFileResult>>> results;
        std::optional<std::string> changed_after;  // the source check after copying
    };
    std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
};

// The copies that may read and write at once. A copy holds a slot while it
// reads its source and writes its destinations, and hands it back before
// its final synchronisations: the media see only a few copies' reads and
// writes at a time, while the syncs of many files (small files cost little
// else) are in flight together. Each file is still recorded only once its
// own copy, sync included, has ended.
class CopySlots {
public:
    explicit CopySlots(std::size_t slots) : free_(std::max<std::size_t>(slots, 1)) {}

    class Hold {
    public:
        // Waits for a slot, in the order the copies asked; holds none when
        // `cancel` was set meanwhile.
        Hold(CopySlots& owner, const hash_engine::SharedFlag& cancel) : owner_(owner) {
            std::unique_lock lock(owner_.mutex_);
            const std::uint64_t turn = owner_.issued_++;
            while (owner_.free_ == 0 || owner_.serving_ != turn) {
                if (cancel && cancel->load()) return;
                owner_.freed_.wait_for(lock, std::chrono::milliseconds(50));
            }
            --owner_.free_;
            ++owner_.serving_;
            held_ = true;
            lock.unlock();
            owner_.freed_.notify_all();
        }
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        explicit operator bool() const { return held_; }
        void release() {
            if (!held_) return;
            held_ = false;
            {
                std::lock_guard lock(owner_.mutex_);
                ++owner_.free_;
            }
            owner_.freed_.notify_all();
        }

    private:
        CopySlots& owner_;
        bool held_ = false;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
    std::uint64_t issued_ = 0;   // turns handed out
    std::uint64_t serving_ = 0;  // the next turn to get a slot
};

// How many files' copies may be under way at once, syncs included.
constexpr std::size_t kFilesInFlight = 16;

}  // namespace

Result<ReferenceHashes> OffloadWorkflow::copy_all_files(const std::vector<SourceFile>& files, std::uint64_t total_size,
                                                        Clock::time_point start, bool retry_round) {
    ReferenceHashes copy_hashes;
    std::uint64_t completed = 0;   // bytes written (or found in place), over every destination
    std::uint64_t files_done = 0;  // files that reached at least one destination
    std::uint64_t consecutive_failures = 0;
    const std::uint64_t d = config.dest_paths.size();
    const std::uint64_t n = files.size();
    const std::uint64_t progress_total = total_size * std::max<std::uint64_t>(d, 1);

    copy_engine::CopyConfig base;
    base.hash_algorithms = config.hash_algorithms;
    base.buffer_size = config.buffer_size;
    base.conflict_check =
        retry_round ? copy_engine::ConflictCheck::Overwrite : copy_engine::ConflictCheck::SkipIfVerified;
    base.place_check = place_check();
    const auto source_drive = notes_.drives->source;

    std::vector<std::string> labels;
    for (const fs::path& root : config.dest_paths) labels.push_back(destination_label(root));
    const std::string joined_labels = fmt::format("{}", fmt::join(labels, ", "));

    detail::JobTasks tasks;
    {
        auto guard = KTRY(lock_db());
        tasks = KTRY(detail::JobTasks::load(*guard, config.job_id));
    }
    // Every task write of the phase goes by the row's id, the row found by
    // the file and its exact destination file.
    auto task_row = [&](std::string_view source, const fs::path& dest) -> detail::JobTasks::Row* {
        return tasks.exact(source, text::path_text(dest));
    };
    auto write_status = [&](db::Connection& conn, detail::JobTasks::Row& row,
                            job_store::TaskStatus status) -> Status {
        KTRY(job_store::set_task_status(conn, row.id, status));
        row.status = std::string(job_store::to_text(status));
        return ok();
    };

    // The next files are copied while the loop records the one before: the
    // final synchronisations of one file overlap the writing of the next,
    // which keeps the drives busy (a drive waiting for one file's flush at a
    // time runs far below its speed, above all for small files). Only
    // `in_flight` copies read and write at once (CopySlots); up to
    // kFilesInFlight files are under way, the others waiting for their
    // syncs. Everything the phase records and reports still happens here,
    // file by file, in order; a copy started ahead only ever writes its own
    // files.
    std::size_t in_flight = 3;
    if (read_parallelism(config.source_path) == 1) in_flight = 2;
    for (const fs::path& root : config.dest_paths)
        if (read_parallelism(root) == 1) in_flight = 2;
    const auto slots = std::make_shared<CopySlots>(in_flight);
    ReadAhead ahead(kFilesInFlight, cancel_token, pause_token);
    // Finished copies are read back at once when the run verifies them, on
    // the cores the copies leave idle.
    if (config.post_verify && !notes_.verify_ahead) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        std::size_t readers = cores > in_flight ? cores - in_flight : 1;
        for (const fs::path& root : config.dest_paths)
            if (read_parallelism(root) == 1) readers = 1;
        notes_.verify_ahead = std::make_shared<VerifyAhead>(
            hash_engine::HashConfig{config.hash_algorithms, config.buffer_size}, readers, cancel_token, pause_token);
    }
    std::vector<PlannedCopy> plans;
    plans.reserve(files.size());

    auto plan_next = [&]() {
        const SourceFile& file = files[plans.size()];
        const std::string source = source_text(file);
        PlannedCopy plan;
        if (const auto* rows = tasks.of(source)) {
            std::size_t live = 0, failed = 0;
            for (const auto& r : *rows) {
                if (r.status == "skipped") continue;
                ++live;
                if (r.status == "failed") ++failed;
            }
            plan.all_failed = live > 0 && live == failed;
        }
        if (!plan.all_failed) plan.changed_before = detail::source_change(file, "copy");
        if (!plan.all_failed && !plan.changed_before) {
            for (const fs::path& root : config.dest_paths) {
                // A destination whose drive left gets nothing more.
                if (destination_lost(root)) continue;
                PlannedCopy::Target t;
                t.root = root;
                t.joined = source_paths::dest_file(root, file.rel_path);
                if (const auto it = config.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
                    it != config.conflict_resolutions.end())
                    t.decision = it->second;
                if (!t.decision || *t.decision == ConflictAction::Overwrite) {
                    t.file = t.joined;
                    plan.overwrite = plan.overwrite || t.decision.has_value();
                } else if (*t.decision == ConflictAction::KeepBoth) {
                    // A task that already carries its kept-both name (a retry
                    // of this file) is copied to that name again; a second
                    // name would leave its row behind.
                    const auto* row = tasks.on_dest(source, root);
                    if (row && row->dest_path != text::path_text(t.joined)) {
                        t.file = fs::path(row->dest_path);
                    } else {
                        t.file = generate_keep_both_path(t.joined);
                        t.renamed = true;
                    }
                }
                if (!t.file.empty()) plan.copy_list.push_back(t.file);
                plan.targets.push_back(std::move(t));
            }
        }
        plans.push_back(std::move(plan));
    };
    auto start_copy = [&](std::size_t i) {
        PlannedCopy& plan = plans[i];
        if (plan.all_failed || plan.changed_before || plan.copy_list.empty() || plan.ticket) return;
        for (const auto& t : plan.targets)
            if (!t.file.empty()) note_created_folders(t.root, t.file);
        copy_engine::CopyConfig cfg = base;
        if (plan.overwrite) cfg.conflict_check = copy_engine::ConflictCheck::Overwrite;
        plan.ticket = ahead.push([&file = files[i], list = plan.copy_list, cfg, out = plan.out, slots,
                                  source_drive](const hash_engine::TransferControl& control) {
            // Nothing is read from a card's empty mount folder.
            if (source_drive && !source_drive->still_there()) {
                out->results = fail("Source card is gone");
                return;
            }
            CopySlots::Hold slot(*slots, control.cancel);
            if (!slot) {
                out->results = hash_engine::fail_cancelled();
                return;
            }
            hash_engine::TransferControl paced = control;
            paced.written = [&slot] { slot.release(); };
            out->results = copy_engine::copy_file_multi(file.path, list, cfg, paced);
            slot.release();
            if (*out->results) out->changed_after = detail::source_change(file, "copy completion");
        });
    };
    // Copies start ahead only while the destinations take them: after a
    // file that reached no destination the loop goes one file at a time.
    auto plan_ahead = [&](std::size_t i) {
        const std::size_t last = consecutive_failures == 0 ? i + kFilesInFlight - 1 : i;
        while (plans.size() <= last && plans.size() < files.size()) plan_next();
        for (std::size_t k = i; k <= last && k < plans.size(); ++k) start_copy(k);
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        const std::string source = source_text(file);
        KTRY(check_source());
        plan_ahead(i);
        PlannedCopy& plan = plans[i];

        // The counter tells what was written: a file whose copies all
        // failed adds neither a file nor bytes.
        if (plan.all_failed) continue;
        // The source check before copying, made when the copy was planned.
        if (const auto& changed = plan.changed_before) {
            KTRY(mark_tasks_failed_for_source(file, *changed));
            tasks.mark_failed(source);
            notes_.changed_sources.insert(file.rel_path);
            emit(Event::Warning{*changed});
            continue;
        }

        // The user's decisions, recorded now, in order.
        std::uint64_t skipped_by_user = 0;
        for (const auto& t : plan.targets) {
            if (!t.decision) continue;
            if (*t.decision == ConflictAction::Skip) {
                ++skipped_by_user;
                if (auto* row = task_row(source, t.joined)) {
                    auto guard = KTRY(lock_db());
                    KTRY(job_store::update_task_skipped(*guard, row->id, job_store::TaskHashes{}));
                    row->status = "skipped";
                }
                const std::string last = t.root.has_filename() ? text::path_text(t.root.filename()) : std::string();
                emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last)});
            } else if (*t.decision == ConflictAction::KeepBoth && t.renamed) {
                const std::string joined = text::path_text(t.joined);
                {
                    auto guard = KTRY(lock_db());
                    KTRY(rename_task_dest(*guard, config.job_id, source, joined, text::path_text(t.file)));
                }
                if (auto* row = tasks.exact(source, joined)) row->dest_path = text::path_text(t.file);
            }
        }

        if (plan.copy_list.empty()) {
            completed += file.size * skipped_by_user;
            if (skipped_by_user > 0) ++files_done;
            emit(Event::FileCopyCompleted{file.rel_path, file.size, {}, i, n});
            emit(Event::JobProgress{files_done, n, completed, progress_total, OffloadPhase::Copying,
                                    detail::elapsed_secs(start), std::nullopt});
            continue;
        }

        const std::string message = fmt::format("Copying ({}/{}) {} \u2192 {}", i + 1, n, file.rel_path, joined_labels);
        const std::uint64_t l = plan.copy_list.size();
        emit(Event::FileCopyStarted{file.rel_path, file.size, l});
        {
            auto guard = KTRY(lock_db());
            for (const fs::path& dest : plan.copy_list)
                if (auto* row = task_row(source, dest))
                    KTRY(write_status(*guard, *row, job_store::TaskStatus::Copying));
        }
        completed += file.size * skipped_by_user;

        // The copy itself (already under way), with progress at most every
        // 2 s, the first report at once.
        detail::Throttle throttle;
        const std::uint64_t before = completed;
        ahead.wait(*plan.ticket, [&](std::uint64_t done) {
            if (!throttle.due()) return;
            emit(Event::JobProgress{files_done, n, before + done * l, progress_total, OffloadPhase::Copying,
                                    detail::elapsed_secs(start), message});
        });
        auto& results = *plan.out->results;
        // A card that left during this copy: what it handed over is not
        // recorded as a copy of it.
        KTRY(check_source());
        // A copy that failed on a destination whose drive left failed
        // because of that, whatever the symptom (a rename into an empty
        // mount folder).
        auto cause_on = [&](const fs::path& dest, std::string error) {
            for (const auto& t : plan.targets)
                if (t.file == dest)
                    if (Status there = check_destination(t.root); !there) return there.error().top_message();
            return error;
        };
        // A copy that ended before its drive left, but is recorded after
        // the drive was finished, is one of the tasks left there: it fails
        // with the drive (nothing can read it back now).
        if (results)
            for (auto& r : *results)
                if (r.success || r.skipped)
                    if (std::string why = cause_on(r.dest, std::string()); !why.empty()) {
                        r.success = false;
                        r.skipped = false;
                        r.error = std::move(why);
                    }

        if (!results) {
            if (is_cancellation(results.error())) return fail(results.error());
            const std::string error = results.error().top_message();
            emit(Event::Warning{fmt::format("Copy failed for {}: {}", file.rel_path, error)});
            ++consecutive_failures;
            for (const fs::path& dest : plan.copy_list) note_copy_failure(dest, error);
            auto guard = KTRY(lock_db());
            for (const fs::path& dest : plan.copy_list)
                if (auto* row = task_row(source, dest)) {
                    KTRY(job_store::update_task_failed(*guard, row->id, error));
                    row->status = "failed";
                }
        } else {
            const bool all_skipped = std::all_of(results->begin(), results->end(),
                                                 [](const copy_engine::CopyFileResult& r) { return r.skipped; });
            if (all_skipped) {
                // Every destination already held this content: the source's
                // digests come from one more read of it.
                job_store::TaskHashes digests;
                if (auto h = hash_engine::hash_file_with_control(
                        file.path, hash_engine::HashConfig{config.hash_algorithms, config.buffer_size}, {})) {
                    digests = extract_task_hashes(*h);
                    copy_hashes[file.rel_path] = std::move(*h);
                }
                emit(Event::FileSkipped{file.rel_path, "verified identical (hash match)"});
                auto guard = KTRY(lock_db());
                for (const auto& r : *results)
                    if (auto* row = task_row(source, r.dest)) {
                        KTRY(job_store::update_task_skipped(*guard, row->id, digests));
                        row->status = "skipped";
                    }
            } else {
                const copy_engine::CopyFileResult* first_good = nullptr;
                const copy_engine::CopyFileResult* first_written = nullptr;
                for (const auto& r : *results) {
                    if (r.skipped) continue;
                    if (!first_written) first_written = &r;
                    if (r.success && !first_good) first_good = &r;
                }
                copy_hashes[file.rel_path] = (first_good ? first_good : first_written)->hashes;
                std::vector<std::string> causes;
                for (const auto& r : *results)
                    causes.push_back(r.success || r.skipped ? std::string()
                                                            : cause_on(r.dest, r.error.value_or("Unknown copy error")));
                for (std::size_t k = 0; k < results->size(); ++k) {
                    const auto& r = (*results)[k];
                    if (!r.skipped && !r.success) {
                        emit(Event::Warning{fmt::format("Copy failed for {}: {}", file.rel_path, causes[k])});
                        note_copy_failure(r.dest, causes[k]);
                    }
                }
                consecutive_failures = first_good ? 0 : consecutive_failures + 1;

                const job_store::TaskHashes skip_digests =
                    first_good ? extract_task_hashes(first_good->hashes) : job_store::TaskHashes{};
                auto guard = KTRY(lock_db());
                for (std::size_t k = 0; k < results->size(); ++k) {
                    const auto& r = (*results)[k];
                    auto* row = task_row(source, r.dest);
                    if (!row) continue;
                    if (r.skipped) {
                        KTRY(job_store::update_task_skipped(*guard, row->id, skip_digests));
                        row->status = "skipped";
                    } else if (r.success) {
                        KTRY(job_store::update_task_completed(*guard, row->id, extract_task_hashes(r.hashes)));
                        row->status = "completed";
                        if (notes_.verify_ahead) notes_.verify_ahead->read(r.dest);
                    } else {
                        KTRY(job_store::update_task_failed(*guard, row->id, causes[k]));
                        row->status = "failed";
                    }
                }
            }

            // The source check after copying: the copies stay, the change
            // fails the file.
            if (const auto& after = plan.out->changed_after) {
                KTRY(mark_tasks_failed_for_source(file, *after));
                tasks.mark_failed(source);
                notes_.changed_sources.insert(file.rel_path);
                emit(Event::Warning{*after});
            } else {
                // Only the destinations that hold the file now count.
                const auto held = static_cast<std::uint64_t>(
                    std::count_if(results->begin(), results->end(),
                                  [](const copy_engine::CopyFileResult& r) { return r.success || r.skipped; }));
                completed += file.size * held;
                if (held > 0 || skipped_by_user > 0) ++files_done;
            }
        }

        const auto hashes = copy_hashes.find(file.rel_path);
        emit(Event::FileCopyCompleted{file.rel_path, file.size,
                                      hashes != copy_hashes.end() ? hashes->second : std::vector<HashResult>{}, i, n});
        emit(Event::JobProgress{files_done, n, completed, progress_total, OffloadPhase::Copying,
                                detail::elapsed_secs(start), message});

        // A destination whose drive left is finished here: its tasks left
        // fail now, and the copies go on to the others.
        KTRY(settle_lost_destinations(&tasks));
        if (no_destination_left()) return copy_hashes;

        if (consecutive_failures >= 3) {
            // The symptom names its cause: "unavailable" alone sends the user
            // looking for a cable when the drive is full.
            std::string text = "Destination appears unavailable (3+ consecutive failures). Aborting copy phase.";
            if (const std::string causes = first_causes_text(); !causes.empty()) text += " " + causes;
            emit(Event::Warning{std::move(text)});
            return copy_hashes;  // copies started ahead are stopped: they leave no file behind
        }
        KTRY(check_paused());
    }
    return copy_hashes;
}

}  // namespace korvel::workflow
