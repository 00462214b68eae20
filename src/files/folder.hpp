// A folder held open by its descriptor, and the file calls made through it.
//
// Every name handed to a Folder is resolved from the folder's own descriptor,
// never from a path text: once a folder is open, whatever later happens to
// the path that led to it (a drive unmounted and its mount folder left
// empty, a link swapped in, a bind mount removed) cannot make a call land
// anywhere else. A relative name given to these calls is "/"-separated; its
// resolution stays below the folder: a link that leads out of it (an
// absolute target, or ".." past the folder) is refused, never followed.
// File systems mounted below the folder are part of it.
//
// Failures carry the system's reason ("No such file or directory (os error
// 2)") and the kind its errno tells; callers put their own words over them.
// All calls block. A Folder is movable, not copyable; its calls may be made
// from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace korvel::files {

// A folder's device and inode: which folder it is, whatever path reached it.
struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FolderId&) const = default;
};

class Folder {
public:
    // Empty: no folder.
    Folder() = default;
    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder at `path` (links followed), held by an O_PATH descriptor.
    // Failures: the system's reason (a missing folder is NotFound, a file
    // there "Not a directory").
    static Result<Folder> open(const std::filesystem::path& path);

    // The same, making the folder first when it does not exist: its
    // parent is opened (made, with every missing ancestor, when missing)
    // and the folder made there through the parent's descriptor. A link at
    // the path whose target is missing is never made through: it fails
    // with kind Refused, "{path} is a link to a missing folder: {target}".
    static Result<Folder> open_or_create(const std::filesystem::path& path);

    bool is_open() const { return fd_.get() >= 0; }
    // The descriptor (O_PATH: for *at calls and fstat, not for reading).
    int fd() const { return fd_.get(); }
    // The folder's identity; {0, 0} when it cannot be read.
    FolderId id() const;
    // The identities of this folder and of every folder above it as the
    // descriptor reaches them (".." at each step, through the mounts), this
    // folder first: a folder reached through a bind mount lists the folder
    // it is. Empty when the folder cannot be read.
    std::vector<FolderId> lineage() const;

    // The folder `rel` below this one (this one for ""), read-write
    // capable (its descriptor can be synchronised). With `create`, every
    // missing folder on the way is made (mode 0777 less the umask).
    Result<Folder> open_folder(std::string_view rel, bool create) const;

    // Makes the file `name` of this folder (a plain name, no "/") with
    // openat(2): `flags` gain O_CREAT, O_CLOEXEC and O_NOFOLLOW, so a link
    // there is never followed.
    Result<UniqueFd> create_file(std::string_view name, int flags, mode_t mode = 0666) const;
    // Opens the existing file `rel` below this folder for reading
    // (O_RDONLY, links within the folder followed).
    Result<UniqueFd> open_file(std::string_view rel, int flags = 0) const;

    // Renames `from` to `to` within this folder (plain names), replacing
    // what `to` names when `replace`, else failing with "File exists".
    // Without replacing, a file system whose rename takes no flags gets a
    // hard link made and the old name removed, and one without links a look
    // at the name right before the rename.
    Status rename(std::string_view from, std::string_view to, bool replace = true) const;
    // Removes the file `name` of this folder (never a folder); true when it
    // removed one, false when there was none.
    Result<bool> remove_file(std::string_view name) const;

    // What `rel` below this folder is (links followed unless `nofollow`);
    // none when it cannot be read.
    std::optional<struct stat> stat(std::string_view rel, bool nofollow = false) const;
    // The file system's statistics (statvfs) of this folder.
    Result<struct statvfs> space() const;
    // Synchronises the folder's entries to stable storage: 0, or the errno
    // of the failure (a file system that cannot synchronise a folder
    // answers 0).
    int sync() const;

    // The names of the folder's entries (not "." or ".."), in listing order.
    Result<std::vector<std::string>> list() const;

private:
    explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
    friend Result<Folder> adopt_folder(UniqueFd fd);

    UniqueFd fd_;
};

// A Folder over an open descriptor of a folder (taken over).
Result<Folder> adopt_folder(UniqueFd fd);

// Where a folder is, or would be once made, as folders (not texts): the
// lineage of the nearest folder of its path that exists, and the names
// below it that do not exist yet. Two spellings of one folder (a link, a
// bind mount, "a/../b") have one place.
struct FolderPlace {
    std::vector<FolderId> lineage;  // empty: nothing of the path could be opened
    std::vector<std::string> missing;

    // The place of `path` (links followed as the system follows them).
    static FolderPlace of(const std::filesystem::path& path);
    bool known() const { return !lineage.empty(); }
    // One folder.
    static bool same(const FolderPlace& a, const FolderPlace& b);
    // `inner` is `outer` or lies below it.
    static bool same_or_inside(const FolderPlace& inner, const FolderPlace& outer);
};

// `rel` split into its parent part and its last name ("A/B/c" -> "A/B",
// "c"; "c" -> "", "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

}  // namespace korvel::files
