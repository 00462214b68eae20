// Drives that leave during the run: the destinations held by the run's
// DestinationSet, the source's card by its guard, and what the run does once
// one of them is gone.
#include <set>

#include <fmt/ranges.h>

#include "files/folder.hpp"
#include "files/source_paths.hpp"
#include "store/coded_error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using job_store::TaskStatus;

namespace {

constexpr const char* kLogTarget = "korvel::workflow";

bool left_to_do(TaskStatus status) {
    return status == TaskStatus::Pending || status == TaskStatus::Copying || status == TaskStatus::Verifying;
}

}  // namespace

DestinationSet& OffloadWorkflow::destination_set() const {
    std::lock_guard lock(destinations_mutex_);
    if (!destinations) {
        auto opened = DestinationSet::open(config.dest_paths);
        destinations = opened ? std::move(*opened) : DestinationSet::open({}).value();
    }
    return *destinations;
}

Status OffloadWorkflow::open_drives() {
    {
        std::lock_guard lock(destinations_mutex_);
        if (!destinations) destinations = KTRY(DestinationSet::open(config.dest_paths));
    }
    if (!notes_.source_drive)
        if (auto card = files::Folder::open(config.source_path))
            if (auto guard = volume::MountGuard::of(card->fd(), config.source_path))
                notes_.source_drive = std::make_shared<const volume::MountGuard>(std::move(*guard));
    return ok();
}

Status OffloadWorkflow::check_destination(const fs::path& root) const {
    const Destination* d = destination_set().find(root);
    if (!d || !d->usable()) return ok();
    return d->check();
}

bool OffloadWorkflow::destination_lost(const fs::path& root) const {
    const Destination* d = destination_set().find(root);
    return d && d->lost();
}

Status OffloadWorkflow::settle_lost_destinations(detail::JobTasks* tasks) {
    // Asked of the drives first: nothing waits on a drive while the
    // database is held.
    std::vector<const Destination*> newly_lost;
    for (const fs::path& root : config.dest_paths)
        if (const Destination* d = destination_set().find(root); d && !destination_set().settled(*d) && d->lost())
            newly_lost.push_back(d);
    if (newly_lost.empty()) return ok();

    std::vector<std::pair<const Destination*, std::size_t>> failed;
    {
        auto guard = KTRY(lock_db());
        const auto rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
        for (const Destination* d : newly_lost) {
            const std::string message = d->gone_text();
            std::size_t count = 0;
            for (const auto& row : rows) {
                if (!left_to_do(row.status) || destination_set().holding(row.dest_path) != d) continue;
                KTRY(job_store::update_task_failed(*guard, row.id, message));
                if (tasks)
                    if (auto* cached = tasks->exact(row.source_path, row.dest_path))
                        cached->status = TaskStatus::Failed;
                ++count;
            }
            failed.emplace_back(d, count);
        }
    }
    for (const auto& [d, count] : failed) {
        const std::string message = d->gone_text();
        notes_.first_causes.try_emplace(d->root(), message);
        KLOG_WARN(kLogTarget, "{} ({} task(s) left there failed)", message, count);
        emit(Event::Warning{message});
        destination_set().settle(*d, message);
    }
    return ok();
}

bool OffloadWorkflow::on_lost_destination(std::string_view dest_file) const {
    const Destination* d = destination_set().holding(dest_file);
    return d && d->lost();
}

bool OffloadWorkflow::no_destination_left() const {
    if (config.dest_paths.empty()) return false;
    for (const fs::path& root : config.dest_paths)
        if (!destination_lost(root)) return false;
    return true;
}

Status OffloadWorkflow::check_destinations_left() const {
    if (!no_destination_left()) return ok();
    std::vector<std::string> texts;
    for (const fs::path& root : config.dest_paths) texts.push_back(check_destination(root).error().top_message());
    return fail(ErrorKind::NotFound, "{}", fmt::join(texts, "; "));
}

Result<std::uint64_t> OffloadWorkflow::count_failed_on_present_destinations() const {
    // The drives are asked before the rows are read: a drive in trouble may
    // take long to answer, and the database is shared with the window.
    std::set<const Destination*> gone;
    for (std::size_t i = 0; i < destination_set().size(); ++i)
        if (destination_set().at(i).lost()) gone.insert(&destination_set().at(i));
    std::vector<job_store::CheckpointRecord> rows;
    {
        auto guard = KTRY(lock_db());
        rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
    }
    std::set<std::string, std::less<>> sources;
    for (const auto& row : rows) {
        if (row.status != TaskStatus::Failed) continue;
        if (const Destination* owner = destination_set().holding(row.dest_path); owner && gone.contains(owner))
            continue;
        sources.insert(row.source_path);
    }
    return static_cast<std::uint64_t>(sources.size());
}

Status OffloadWorkflow::check_source() const {
    const auto& source = notes_.source_drive;
    if (!source || source->still_there()) return ok();
    const std::string message = fmt::format("Source {} is no longer mounted", text::quoted(source->drive()));
    {
        auto guard = KTRY(lock_db());
        const auto rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
        for (const auto& row : rows)
            if (row.status == TaskStatus::Pending || row.status == TaskStatus::Copying)
                KTRY(job_store::update_task_failed(*guard, row.id, message));
    }
    KLOG_WARN(kLogTarget, "{}", message);
    // The error log records the card's loss under its own code.
    return fail(
        Error(ErrorKind::NotFound, message, KorvelError::source_ejected(text::quoted(source->drive())).to_error()));
}

}  // namespace korvel::workflow
