// The direct copy: every file to all destinations in one read of the source.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/ranges.h>

#include "copy_engine/copy_engine.hpp"
#include "source_paths.hpp"
#include "util/text.hpp"
#include "workflow/job_records.hpp"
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
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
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
        if (std::find(notes_.created_folders.begin(), notes_.created_folders.end(), p) ==
            notes_.created_folders.end())
            notes_.created_folders.push_back(std::move(p));
}

Result<ReferenceHashes> OffloadWorkflow::copy_all_files(const std::vector<SourceFile>& files,
                                                        std::uint64_t total_size, Clock::time_point start,
                                                        bool retry_round) {
    ReferenceHashes copy_hashes;
    std::uint64_t completed = 0;
    std::uint64_t consecutive_failures = 0;
    const std::uint64_t d = config.dest_paths.size();
    const std::uint64_t n = files.size();
    const std::uint64_t progress_total = total_size * std::max<std::uint64_t>(d, 1);

    copy_engine::CopyConfig base;
    base.hash_algorithms = config.hash_algorithms;
    base.buffer_size = config.buffer_size;
    base.conflict_check =
        retry_round ? copy_engine::ConflictCheck::Overwrite : copy_engine::ConflictCheck::SkipIfVerified;

    std::vector<std::string> labels;
    for (const fs::path& root : config.dest_paths) labels.push_back(destination_label(root));
    const std::string joined_labels = fmt::format("{}", fmt::join(labels, ", "));

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        const std::string source = source_text(file);

        if (KTRY(all_tasks_failed_for_source(file))) {
            completed += file.size * d;
            continue;
        }
        if (Status st = validate_source_snapshot(file, "copy"); !st) {
            notes_.changed_sources.insert(file.rel_path);
            emit(Event::Warning{st.error().top_message()});
            completed += file.size * d;
            continue;
        }

        // The user's decisions for files already at a destination.
        std::vector<fs::path> copy_list;
        std::vector<fs::path> copy_roots;
        bool overwrite = false;
        for (const fs::path& root : config.dest_paths) {
            const fs::path dest = source_paths::dest_file(root, file.rel_path);
            const auto decision = config.conflict_resolutions.find(source_paths::conflict_key(file.rel_path, root));
            if (decision == config.conflict_resolutions.end()) {
                copy_list.push_back(dest);
                copy_roots.push_back(root);
                continue;
            }
            switch (decision->second) {
                case ConflictAction::Skip: {
                    {
                        auto guard = KTRY(lock_db());
                        if (auto id = detail::exact_task_id(*guard, config.job_id, source, text::path_text(dest)))
                            KTRY(checkpoint::update_task_skipped(*guard, *id, checkpoint::TaskHashes{}));
                    }
                    const std::string last = root.has_filename() ? text::path_text(root.filename()) : std::string();
                    emit(Event::FileSkipped{file.rel_path, fmt::format("skipped by user ({})", last)});
                    break;
                }
                case ConflictAction::Overwrite:
                    copy_list.push_back(dest);
                    copy_roots.push_back(root);
                    overwrite = true;
                    break;
                case ConflictAction::KeepBoth: {
                    // A task that already carries its kept-both name (a retry
                    // of this file) is copied to that name again; a second
                    // name would leave its row behind.
                    const std::string joined = text::path_text(dest);
                    fs::path renamed;
                    {
                        auto guard = KTRY(lock_db());
                        auto task = workflow::find_task_on_dest(*guard, config.job_id, source, root);
                        if (task && *task && (*task)->dest_path != joined) renamed = fs::path((*task)->dest_path);
                    }
                    if (!renamed.empty()) {
                        copy_list.push_back(std::move(renamed));
                        copy_roots.push_back(root);
                        break;
                    }
                    renamed = generate_keep_both_path(dest);
                    {
                        auto guard = KTRY(lock_db());
                        KTRY(guard->execute(
                            "UPDATE copy_tasks SET dest_path = ?1, updated_at = datetime('now') "
                            "WHERE job_id = ?2 AND source_path = ?3 AND dest_path = ?4",
                            text::path_text(renamed), config.job_id, source, text::path_text(dest)));
                    }
                    copy_list.push_back(std::move(renamed));
                    copy_roots.push_back(root);
                    break;
                }
            }
        }

        if (copy_list.empty()) {
            completed += file.size * d;
            emit(Event::FileCopyCompleted{file.rel_path, file.size, {}, i, n});
            emit(Event::JobProgress{i + 1, n, completed, progress_total, OffloadPhase::Copying,
                                    detail::elapsed_secs(start), std::nullopt});
            continue;
        }

        copy_engine::CopyConfig file_config = base;
        if (overwrite) file_config.conflict_check = copy_engine::ConflictCheck::Overwrite;

        const std::string message =
            fmt::format("Copying ({}/{}) {} \u2192 {}", i + 1, n, file.rel_path, joined_labels);
        const std::uint64_t l = copy_list.size();
        emit(Event::FileCopyStarted{file.rel_path, file.size, l});

        {
            auto guard = KTRY(lock_db());
            for (const fs::path& dest : copy_list)
                KTRY(guard->execute(
                    "UPDATE copy_tasks SET status = ?1, updated_at = datetime('now') "
                    "WHERE job_id = ?2 AND source_path = ?3 AND dest_path = ?4",
                    "copying", config.job_id, source, text::path_text(dest)));
        }
        completed += file.size * (d - l);

        for (std::size_t k = 0; k < copy_list.size(); ++k) note_created_folders(copy_roots[k], copy_list[k]);

        hash_engine::TransferControl control;
        control.cancel = cancel_token.shared_flag();
        control.pause = pause_token.shared_flag();
        {
            auto throttle = std::make_shared<std::pair<std::mutex, detail::Throttle>>();
            const std::uint64_t before = completed;
            control.progress = [this, throttle, before, l, i, n, progress_total, start, &message](std::uint64_t done,
                                                                                                std::uint64_t) {
                {
                    std::lock_guard lock(throttle->first);
                    if (!throttle->second.due()) return;
                }
                emit(Event::JobProgress{i, n, before + done * l, progress_total, OffloadPhase::Copying,
                                        detail::elapsed_secs(start), message});
            };
        }

        auto results = copy_engine::copy_file_multi(file.path, copy_list, file_config, control);

        if (!results) {
            if (is_cancellation(results.error())) return fail(results.error());
            const std::string error = results.error().top_message();
            emit(Event::Warning{fmt::format("Copy failed for {}: {}", file.rel_path, error)});
            ++consecutive_failures;
            auto guard = KTRY(lock_db());
            for (const fs::path& dest : copy_list)
                if (auto id = detail::exact_task_id(*guard, config.job_id, source, text::path_text(dest)))
                    KTRY(checkpoint::update_task_failed(*guard, *id, error));
        } else {
            const bool all_skipped = std::all_of(results->begin(), results->end(),
                                                 [](const copy_engine::CopyFileResult& r) { return r.skipped; });
            if (all_skipped) {
                // Every destination already held this content: the source's
                // digests come from one more read of it.
                checkpoint::TaskHashes digests;
                if (auto h = hash_engine::hash_file_with_control(
                        file.path, hash_engine::HashConfig{config.hash_algorithms, config.buffer_size}, {})) {
                    digests = extract_task_hashes(*h);
                    copy_hashes[file.rel_path] = std::move(*h);
                }
                emit(Event::FileSkipped{file.rel_path, "verified identical (hash match)"});
                auto guard = KTRY(lock_db());
                for (const auto& r : *results)
                    if (auto id = detail::exact_task_id(*guard, config.job_id, source, text::path_text(r.dest)))
                        KTRY(checkpoint::update_task_skipped(*guard, *id, digests));
            } else {
                const copy_engine::CopyFileResult* first_good = nullptr;
                const copy_engine::CopyFileResult* first_written = nullptr;
                for (const auto& r : *results) {
                    if (r.skipped) continue;
                    if (!first_written) first_written = &r;
                    if (r.success && !first_good) first_good = &r;
                }
                copy_hashes[file.rel_path] = (first_good ? first_good : first_written)->hashes;
                for (const auto& r : *results)
                    if (!r.skipped && !r.success)
                        emit(Event::Warning{fmt::format("Copy failed for {}: {}", file.rel_path,
                                                        r.error.value_or("Unknown error"))});
                consecutive_failures = first_good ? 0 : consecutive_failures + 1;

                const checkpoint::TaskHashes skip_digests =
                    first_good ? extract_task_hashes(first_good->hashes) : checkpoint::TaskHashes{};
                auto guard = KTRY(lock_db());
                for (const auto& r : *results) {
                    auto id = detail::exact_task_id(*guard, config.job_id, source, text::path_text(r.dest));
                    if (!id) continue;
                    if (r.skipped) KTRY(checkpoint::update_task_skipped(*guard, *id, skip_digests));
                    else if (r.success) KTRY(checkpoint::update_task_completed(*guard, *id, extract_task_hashes(r.hashes)));
                    else KTRY(checkpoint::update_task_failed(*guard, *id, r.error.value_or("Unknown copy error")));
                }
            }

            if (Status st = validate_source_snapshot(file, "copy completion"); !st) {
                notes_.changed_sources.insert(file.rel_path);
                emit(Event::Warning{st.error().top_message()});
            } else {
                completed += file.size * l;
            }
        }

        const auto hashes = copy_hashes.find(file.rel_path);
        emit(Event::FileCopyCompleted{file.rel_path, file.size,
                                      hashes != copy_hashes.end() ? hashes->second : std::vector<HashResult>{}, i,
                                      n});
        emit(Event::JobProgress{i + 1, n, completed, progress_total, OffloadPhase::Copying,
                                detail::elapsed_secs(start), message});

        if (consecutive_failures >= 3) {
            emit(Event::Warning{"Destination appears unavailable (3+ consecutive failures). Aborting copy phase."});
            return copy_hashes;
        }
        KTRY(check_paused());
    }
    return copy_hashes;
}

}  // namespace korvel::workflow
