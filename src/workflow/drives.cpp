// Drives that leave during the run: the guards of the destinations and of
// the source, and what the run does once one of them is gone.
#include <set>

#include <fmt/ranges.h>

#include "files/source_paths.hpp"
#include "store/coded_error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;

namespace {

constexpr const char* kLogTarget = "korvel::workflow";

std::string drive_gone_text(const volume::MountGuard& guard) {
    return fmt::format("Drive {} is no longer mounted: {}", text::quoted(guard.drive()), text::quoted(guard.folder()));
}
// A drive that is gone no longer holds what was put on it.
std::unexpected<Error> fail_drive_gone(const volume::MountGuard& guard) {
    return fail(ErrorKind::NotFound, drive_gone_text(guard));
}

// The destination root that holds `file`: the longest root whose prefix it
// has (destinations may be nested), or none.
const fs::path* root_holding(const std::vector<fs::path>& roots, std::string_view file) {
    const fs::path* best = nullptr;
    std::size_t best_len = 0;
    for (const fs::path& root : roots) {
        const std::string prefix = source_paths::dest_prefix(root);
        if (file.size() > prefix.size() && file.starts_with(prefix) && (!best || prefix.size() > best_len)) {
            best = &root;
            best_len = prefix.size();
        }
    }
    return best;
}

bool left_to_do(std::string_view status) { return status == "pending" || status == "copying" || status == "verifying"; }

}  // namespace

void OffloadWorkflow::record_drives() {
    const std::vector<volume::MountEntry> table = volume::read_mount_table();
    auto& drives = *notes_.drives;
    for (const fs::path& root : config.dest_paths)
        if (!drives.destinations.contains(root))
            drives.destinations.emplace(root, std::make_shared<const volume::MountGuard>(root, table));
    if (!drives.source) drives.source = std::make_shared<const volume::MountGuard>(config.source_path, table);
}

Status OffloadWorkflow::check_destination(const fs::path& root) const {
    const auto it = notes_.drives->destinations.find(root);
    if (it == notes_.drives->destinations.end() || it->second->still_there()) return ok();
    return fail_drive_gone(*it->second);
}

bool OffloadWorkflow::destination_lost(const fs::path& root) const { return !check_destination(root); }

copy_engine::PlaceCheck OffloadWorkflow::place_check() const {
    return [drives = notes_.drives, roots = config.dest_paths](const fs::path& file, int fd) -> Status {
        const fs::path* root = root_holding(roots, text::path_text(file));
        if (!root) return ok();
        const auto it = drives->destinations.find(*root);
        if (it == drives->destinations.end()) return ok();
        const volume::MountGuard& guard = *it->second;
        if (fd < 0 ? guard.still_there() : guard.holds(fd)) return ok();
        return fail_drive_gone(guard);
    };
}

Status OffloadWorkflow::settle_lost_destinations(detail::JobTasks* tasks) {
    auto& drives = *notes_.drives;
    std::vector<fs::path> newly_lost;
    for (const fs::path& root : config.dest_paths)
        if (!drives.settled.contains(root) && destination_lost(root)) newly_lost.push_back(root);
    if (newly_lost.empty()) return ok();

    auto guard = KTRY(lock_db());
    const auto rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
    for (const fs::path& root : newly_lost) {
        const volume::MountGuard& mount = *drives.destinations.at(root);
        const std::string message = drive_gone_text(mount);
        std::size_t failed = 0;
        for (const auto& row : rows) {
            if (!left_to_do(row.status)) continue;
            const fs::path* owner = root_holding(config.dest_paths, row.dest_path);
            if (!owner || *owner != root) continue;
            KTRY(job_store::update_task_failed(*guard, row.id, message));
            if (tasks)
                if (auto* cached = tasks->exact(row.source_path, row.dest_path)) cached->status = "failed";
            ++failed;
        }
        drives.settled.insert(root);
        notes_.first_causes.try_emplace(root, message);
        KLOG_WARN(kLogTarget, "{} ({} task(s) left there failed)", message, failed);
        emit(Event::Warning{message});
        drives.warnings.push_back(message);
    }
    return ok();
}

bool OffloadWorkflow::on_lost_destination(std::string_view dest_file) const {
    const fs::path* owner = root_holding(config.dest_paths, dest_file);
    return owner && destination_lost(*owner);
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
    auto guard = KTRY(lock_db());
    const auto rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
    std::set<std::string, std::less<>> sources;
    for (const auto& row : rows) {
        if (row.status != "failed") continue;
        const fs::path* owner = root_holding(config.dest_paths, row.dest_path);
        if (owner && destination_lost(*owner)) continue;
        sources.insert(row.source_path);
    }
    return static_cast<std::uint64_t>(sources.size());
}

Status OffloadWorkflow::check_source() const {
    const auto& source = notes_.drives->source;
    if (!source || source->still_there()) return ok();
    const std::string message = fmt::format("Source {} is no longer mounted", text::quoted(source->drive()));
    {
        auto guard = KTRY(lock_db());
        const auto rows = KTRY(job_store::get_all_tasks(*guard, config.job_id));
        for (const auto& row : rows)
            if (row.status == "pending" || row.status == "copying")
                KTRY(job_store::update_task_failed(*guard, row.id, message));
    }
    KLOG_WARN(kLogTarget, "{}", message);
    // The error log records the card's loss under its own code.
    return fail(
        Error(ErrorKind::NotFound, message, KorvelError::source_ejected(text::quoted(source->drive())).to_error()));
}

}  // namespace korvel::workflow
