// Noticing change: of one source file, of the whole source tree, and of the
// destinations once everything is done.
#include <fcntl.h>

#include <algorithm>
#include <map>

#include <fmt/ranges.h>

#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

namespace detail {

std::optional<std::string> source_change(const SourceFile& file, std::string_view stage,
                                         const std::shared_ptr<const files::FileCalls>& calls) {
    if (!file.snapshot) return std::nullopt;
    auto now = FileSnapshot::read(file.path, calls);
    if (!now)
        return fmt::format("Source changed during {}: {} is no longer accessible ({})", stage, file.rel_path,
                           now.error().top_message());
    if (auto detail = FileSnapshot::mismatch_detail(*file.snapshot, *now))
        return fmt::format("Source changed during {}: {} ({})", stage, file.rel_path, *detail);
    return std::nullopt;
}

void drop_cached_pages(const fs::path& path, const std::shared_ptr<const files::FileCalls>& calls) {
    const files::FileCalls& through = files::calls_or_system(calls);
    auto fd = through.open_to_read(path);
    if (!fd) return;
    (void)through.drop_cached(fd->get(), path);
}

void drop_cached_pages(const copy_engine::DestFile& file) {
    if (!file.root) return;
    auto fd = file.root->open_file(file.rel, O_NONBLOCK);
    if (!fd) return;
    (void)file.root->calls().drop_cached(fd->get(), file.path);
    // Under a FUSE driver the drive is read through caches below it too.
    if (file.device_cache) file.device_cache->before_read_back();
    if (file.drop_branch_pages) copy_engine::drop_branch_pages(fd->get());
}

}  // namespace detail

Status validate_source_snapshot(const StepInput& in, const SourceFile& file, std::string_view stage) {
    const std::optional<std::string> change = detail::source_change(file, stage, in.files);
    if (!change) return ok();
    KTRY(mark_tasks_failed_for_source(in, file, *change));
    return fail(ErrorKind::Refused, *change);
}

Status validate_source_tree_snapshot(const StepInput& in, std::string_view stage,
                                     const std::vector<SourceFile>& files) {
    std::map<std::string, FileSnapshot> first;
    for (const SourceFile& f : files)
        if (f.snapshot) first.emplace(f.rel_path, *f.snapshot);

    auto rescan = scan_source(in);
    if (!rescan) return fail(Error(fmt::format("Cannot re-scan source during {}", stage), std::move(rescan).error()));
    std::map<std::string, FileSnapshot> now;
    for (const SourceFile& f : *rescan)
        if (f.snapshot) now.emplace(f.rel_path, *f.snapshot);

    std::vector<std::string> changes;
    for (const auto& [rel, snap] : first) {
        const auto it = now.find(rel);
        if (it == now.end()) changes.push_back(fmt::format("{} missing", rel));
        else if (auto detail = FileSnapshot::mismatch_detail(snap, it->second))
            changes.push_back(fmt::format("{} {}", rel, *detail));
    }
    for (const auto& [rel, snap] : now)
        if (!first.contains(rel)) changes.push_back(fmt::format("{} appeared", rel));
    if (changes.empty()) return ok();

    std::sort(changes.begin(), changes.end());
    const std::size_t shown = std::min<std::size_t>(changes.size(), 5);
    std::string suffix;
    if (changes.size() > 5) suffix = fmt::format("; plus {} more change(s)", changes.size() - 5);
    const std::string message =
        fmt::format("Source changed during {}: {}{}", stage,
                    fmt::join(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(shown), "; "), suffix);

    for (const SourceFile& f : files) KTRY(mark_tasks_failed_for_source(in, f, message));
    return fail(ErrorKind::Refused, message);
}

Result<std::uint64_t> run_final_destination_guard(const StepInput& in, const std::vector<SourceFile>& files,
                                                  const ReferenceHashes& reference, Clock::time_point start,
                                                  const std::vector<fs::path>& roots) {
    if (!roots.empty() && roots != in.config.dest_paths) {
        // Some destinations only: the same check narrowed to them, sharing
        // what this run learnt of its drives and its source.
        OffloadConfig narrower = in.config;
        narrower.dest_paths = roots;
        RunNotes part_notes = in.notes.for_narrowed_guard();
        return run_final_destination_guard(in.narrowed(narrower, part_notes), files, reference, start);
    }
    // After the read-back in its phase the guard tells no figures: counted
    // from nothing again they would take the phase's figures back, which
    // stand at their end. A guard that begins its phase tells its own.
    const bool own_phase = in.told_phase() != OffloadPhase::Verifying;
    in.emit(
        OffloadEvent::PhaseChanged{OffloadPhase::Verifying, "Final destination consistency check...", std::nullopt});
    // The guard looks for change since verification; every change passes
    // through the page cache, so the cache may answer these reads.
    std::vector<std::string> failures;
    const std::uint64_t count = KTRY(verify_destinations(in, files, reference, failures, start, false, own_phase));
    if (count == 0) return std::uint64_t{0};
    for (std::string& failure : failures) in.notes.warn({WarningKind::ReadBackFailed, {}, Error(std::move(failure))});
    in.notes.warn({WarningKind::GuardFailures,
                   {},
                   Error(fmt::format("{} destination file(s) failed final consistency check", count))});
    return count;
}

}  // namespace korvel::workflow
