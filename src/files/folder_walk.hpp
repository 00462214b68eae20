// One walk of a folder tree, shared by every part of the program that looks
// through a source tree or a volume: the offload scan, the size scan, the
// conflict check, camera identification and the search for nested ASC MHL
// histories.
//
// A walk enters each folder once (by device and inode): a bind mount of a
// folder below itself, a link back to an ancestor, or a path the system reads
// shorter than it is written would otherwise make every subfolder the root
// once more.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "files/file_calls.hpp"
#include "util/result.hpp"

namespace korvel::files {

// The folders one walk has entered, looked at through `calls`.
class SeenFolders {
public:
    explicit SeenFolders(const FileCalls& calls = *FileCalls::system()) : calls_(calls) {}
    // True on the first visit of the folder (links followed); false when
    // this walk has entered the same folder before. A folder that cannot be
    // queried counts as new: listing it then reports why it cannot be read.
    bool enter(const std::filesystem::path& folder);

private:
    const FileCalls& calls_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

// One entry a walk lists.
struct WalkEntry {
    std::filesystem::path path;  // the folder's path joined with the entry's name
    std::string rel_path;        // below the root (source_paths::relative_path)
    // The entry's own type (a link is a symlink), or with follow_links the
    // type of what it leads to.
    std::filesystem::file_type type = std::filesystem::file_type::none;
    int depth = 0;  // 0: an entry of the root folder
};

// The visitor's answer: for a folder, whether the walk lists it.
enum class Visit { Continue, Skip };

// A step of the walk the system refused.
struct WalkFailure {
    enum class Step {
        ListFolder,  // opening a folder's listing (the root's too)
        NextEntry,   // reading the next entry of a listing
        ReadType,    // reading an entry's type
    };
    Step step = Step::ListFolder;
    std::filesystem::path path;  // the folder (ListFolder, NextEntry) or the entry (ReadType)
    std::error_code error;
};

struct WalkOptions {
    // Type entries by what their links lead to, and enter linked folders.
    bool follow_links = false;
    // What a failure does. ok() passes over what failed: the folder is not
    // listed, the rest of its listing is left out, the entry is not visited.
    // An error ends the walk with it. Unset: every failure is passed over.
    std::function<Status(const WalkFailure&)> on_failure;
    // The file calls that list the folders and look at them (null: the
    // system's).
    std::shared_ptr<const FileCalls> files;
};

using WalkVisitor = std::function<Result<Visit>(const WalkEntry&)>;

// Visits the entries below `root` depth first, in listing order: a folder
// the visitor answers Continue is listed at once, before the entries that
// follow it. Entries whose relative path the ignore rule matches
// (files::should_ignore with `ignore`; empty: nothing is ignored) are not
// visited, and an ignored folder is not listed. Only folders are listed
// (links to folders only with follow_links); each at most once. A visitor's
// error ends the walk with that error.
Status walk(const std::filesystem::path& root, std::span<const std::string_view> ignore, const WalkVisitor& visit,
            const WalkOptions& options = {});

}  // namespace korvel::files
