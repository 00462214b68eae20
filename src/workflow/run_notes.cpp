/*
 * Gathers a run's findings in plain containers, and splits or merges them when a step runs on some
 * destinations only. Failures reported by copied file or by root end up in one map keyed by root,
 * from which the outcome's text is built. A narrowed copy works on separate notes that
 * take_from_narrowed_copy later folds back in.
 */
#include "workflow/run_notes.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

// The first matching root wins, and a file below none of them is dropped silently. The closing
// slash of the prefix keeps /Backup from claiming /Backup2/A.MOV.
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

// The pointer leads into the map: later failures on other roots leave it valid, but it must not
// outlive these notes.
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

// Must run before the folders are made, or `exists` finds them and nothing is noted. The walk goes
// upwards: with only /D present, /D/a/b/c.mov adds /D/a/b, then /D/a.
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

void RunNotes::note_cloud_failure(CloudFailure failure, std::string warning) {
    cloud_failures_.push_back(std::move(failure));
    cloud_warnings_.push_back(std::move(warning));
}

RunNotes RunNotes::for_narrowed_copy() const {
    RunNotes part;
    part.source_drive_ = source_drive_;
    // Copies the pointer, so both runs add to the same counts.
    part.frame_ = frame_;  // and one count of the job's files
    return part;
}

RunNotes RunNotes::for_narrowed_guard() const {
    RunNotes part;
    part.source_drive_ = source_drive_;
    part.changed_sources_ = changed_sources_;
    part.first_causes_ = first_causes_;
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
