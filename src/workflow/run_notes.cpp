#include "workflow/run_notes.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

void RunNotes::note_copy_failure(const std::vector<fs::path>& roots, const fs::path& dest_file, const Error& cause) {
    const std::string file = text::path_text(dest_file);
    for (const fs::path& root : roots)
        if (file.starts_with(source_paths::dest_prefix(root))) {
            note_destination_failure(root, cause);
            return;
        }
}

void RunNotes::note_destination_failure(const fs::path& root, const Error& cause) {
    first_causes_.try_emplace(root, cause);
}

const Error* RunNotes::first_cause(const fs::path& root) const {
    const auto it = first_causes_.find(root);
    return it == first_causes_.end() ? nullptr : &it->second;
}

std::string RunNotes::first_causes_text(const std::vector<fs::path>& roots) const {
    std::string out;
    for (const fs::path& root : roots)
        if (const Error* cause = first_cause(root)) {
            if (!out.empty()) out += "; ";
            out += fmt::format("First failure on {}: {}", text::quoted(root), cause->top_message());
        }
    return out;
}

void RunNotes::note_created_folders(const fs::path& dest_root, const fs::path& dest_file,
                                    const std::function<bool(const fs::path&)>& exists) {
    std::vector<fs::path> missing;
    for (fs::path p = dest_file.parent_path(); !p.empty() && p != dest_root && p != p.parent_path();
         p = p.parent_path()) {
        if (exists(p)) break;  // a dangling link is taken too
        missing.push_back(p);
    }
    for (fs::path& p : missing)
        if (std::find(created_folders_.begin(), created_folders_.end(), p) == created_folders_.end())
            created_folders_.push_back(std::move(p));
}

std::string Warning::text() const {
    const std::string& what = error.top_message();
    switch (kind) {
        case WarningKind::SpaceShort: return fmt::format("Space check: {}", what);
        case WarningKind::CopyFailed: return fmt::format("Copy failed for {}: {}", subject, what);
        case WarningKind::PrimaryCopyFailed: return fmt::format("Primary copy failed for {}: {}", subject, what);
        case WarningKind::CascadeFailed: return fmt::format("Cascade failed for {}: {}", subject, what);
        case WarningKind::SourceUnreadable: return fmt::format("Failed to hash source {}: {}", subject, what);
        case WarningKind::CloudUnavailable: return fmt::format("Cloud sync failed to initialize: {}", what);
        case WarningKind::UploadFailed: return fmt::format("Cloud sync upload failed for {}: {}", subject, what);
        default: return what;
    }
}

WarningReach warning_reach(WarningKind kind) {
    switch (kind) {
        case WarningKind::LeftOut:
        case WarningKind::SourceTreeChanged:
        case WarningKind::FolderNotMade:
        case WarningKind::LeftUnproven:
        case WarningKind::SealProblem:
        case WarningKind::HistoryChanged:
        case WarningKind::SealFailed: return {true, WarningList::Run};
        // Each failed copy was told by its own "fileVerified" event.
        case WarningKind::ReadBackFailed: return {false, WarningList::Run};
        case WarningKind::DriveLost: return {true, WarningList::Drives};
        case WarningKind::CloudUnavailable:
        case WarningKind::UploadFailed: return {true, WarningList::Uploads};
        case WarningKind::ProxyMissing: return {true, WarningList::Proxies};
        default: return {true, WarningList::None};
    }
}

void RunNotes::tell_warnings_to(runtime::Sender<OffloadEvent> events) {
    std::lock_guard lock(warnings_->mutex);
    warnings_->events.emplace(std::move(events));
}

void RunNotes::warn(Warning warning) {
    std::lock_guard lock(warnings_->mutex);
    if (warning_reach(warning.kind).told && warnings_->events)
        (void)warnings_->events->send(OffloadEvent::Warning{warning.text()});
    warnings_->kept.push_back(std::move(warning));
}

std::vector<std::string> RunNotes::listed(WarningList list) const {
    std::vector<std::string> out;
    std::lock_guard lock(warnings_->mutex);
    for (const Warning& w : warnings_->kept)
        if (warning_reach(w.kind).list == list) out.push_back(w.text());
    return out;
}

std::vector<std::string> RunNotes::status_warnings() const {
    std::vector<std::string> out = listed(WarningList::Run);
    std::vector<std::string> drives = listed(WarningList::Drives);
    out.insert(out.end(), std::make_move_iterator(drives.begin()), std::make_move_iterator(drives.end()));
    return out;
}

std::vector<std::string> RunNotes::outcome_warnings() const {
    std::vector<std::string> out = status_warnings();
    std::vector<std::string> uploads = listed(WarningList::Uploads);
    out.insert(out.end(), std::make_move_iterator(uploads.begin()), std::make_move_iterator(uploads.end()));
    return out;
}

std::vector<CloudFailure> RunNotes::cloud_failures() const {
    std::vector<CloudFailure> out;
    std::lock_guard lock(warnings_->mutex);
    for (const Warning& w : warnings_->kept)
        if (warning_reach(w.kind).list == WarningList::Uploads) out.push_back({w.subject, w.error});
    return out;
}

std::vector<std::string> RunNotes::proxy_problems() const { return listed(WarningList::Proxies); }

RunNotes RunNotes::for_narrowed_copy() const {
    RunNotes part;
    part.source_drive_ = source_drive_;
    part.frame_ = frame_;  // and one count of the job's files
    part.warnings_ = warnings_;
    return part;
}

RunNotes RunNotes::for_narrowed_guard() const {
    RunNotes part;
    part.source_drive_ = source_drive_;
    part.changed_sources_ = changed_sources_;
    part.first_causes_ = first_causes_;
    part.warnings_ = warnings_;
    return part;
}

void RunNotes::take_from_narrowed_copy(RunNotes&& part) {
    for (auto& [root, cause] : part.first_causes_) first_causes_.try_emplace(root, std::move(cause));
    for (fs::path& folder : part.created_folders_)
        if (std::find(created_folders_.begin(), created_folders_.end(), folder) == created_folders_.end())
            created_folders_.push_back(std::move(folder));
    changed_sources_.merge(part.changed_sources_);
}

}  // namespace korvel::workflow
