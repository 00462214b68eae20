// The folders one walk of a tree has entered, by device and inode.
//
// A walk that enters a folder it has already listed would list it again,
// and again: a bind mount of a folder below itself, or a path the system
// reads shorter than it is written, makes every subfolder the root once more.
// Each walk keeps one of these and enters a folder only on its first visit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <utility>

namespace korvel::files {

class SeenFolders {
public:
    // True on the first visit of the folder (links followed); false when
    // this walk has entered the same folder before. A folder that cannot be
    // queried counts as new: listing it then reports why it cannot be read.
    bool enter(const std::filesystem::path& folder);

private:
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace korvel::files
