/*
 * Works on files and folders through a descriptor held on one folder, so a rename of that folder,
 * or of one above it, does not turn later calls elsewhere. Relative paths that may have several
 * parts are opened through open_beneath, while creating, renaming and removing hand a name
 * straight to the system's *at calls. Failures become Error values, except that stat leaves the
 * reason in errno and sync returns it as a number. FolderPlace builds on open and lineage to
 * compare two paths by device and inode instead of by spelling, even where their last folders do
 * not exist yet.
 */
#include "files/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvel::files {

namespace fs = std::filesystem;

namespace {

// openat2(2) with its resolution held below `dirfd`; where the system has no
// openat2, a plain openat(2).
int open_beneath(int dirfd, const std::string& rel, int flags) {
    // Zeroed because openat2 refuses a non-zero mode when the flags create nothing.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN is openat2's answer when a rename or mount change during the walk kept it from
        // vouching for a ".." step; trying again is the expected response.
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != ENOSYS && errno != EPERM) return -1;
        break;
    }
    int fd;
    do fd = ::openat(dirfd, rel.c_str(), flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The failure of a call on `what` that the system refused with `err`.
Error failure(int err, std::string_view what) {
    // Meant for errno left by open_beneath, where EXDEV tells that the path left the folder.
    // Rename passes its errno to os_error directly, since there EXDEV means two file systems.
    if (err == EXDEV)
        return Error(ErrorKind::Refused, fmt::format("{} leads out of its folder", text::quoted(std::string(what))));
    return os_error(err);
}

// Splits at slashes and drops empty parts: "a//b" gives "a" at 0, nothing at 2, then "b" from 3 to
// the end, after which start is 5 and the loop ends.
std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', start), rel.size());
        if (slash > start) out.emplace_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

// "a/b/c" gives "a/b" and "c"; a name without a slash gives an empty parent. Both views point into
// `rel` and live no longer than its text.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Takes over the descriptor; a negative one is refused here, before a Folder exists that would
// hold it.
Result<Folder> adopt_folder(UniqueFd fd) {
    if (fd.get() < 0) return fail(ErrorKind::Refused, "No folder");
    return Folder(std::move(fd));
}

// O_PATH gives a descriptor that serves as a base for the *at calls without read permission on the
// folder, but that cannot itself be listed or synchronised; list and sync reopen "." for that.
Result<Folder> Folder::open(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    return Folder(UniqueFd(fd));
}

// Climbs by recursion until a folder opens, then makes the missing ones on the way back: with only
// /a there, /a/b/c opens /a, makes b in it, then c in b. Failures other than NotFound end it at
// once, since making folders would not cure them.
Result<Folder> Folder::open_or_create(const fs::path& given) {
    const fs::path path = given.lexically_normal();
    if (auto opened = open(path); opened || !opened.error().is(ErrorKind::NotFound)) return opened;

    // A link whose target is missing: making its target would create a
    // folder wherever the link points.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        return fail(ErrorKind::Refused, "{} is a link to a missing folder: {}", text::quoted(path),
                    text::quoted(ec ? fs::path() : target));
    }
    fs::path parent = path.parent_path();
    std::string name = path.filename().native();
    // "/a/b/" has an empty filename and the parent "/a/b", so the name "b" and the parent "/a" are
    // taken one level up.
    if (name.empty()) {  // a trailing separator
        name = parent.filename().native();
        parent = parent.parent_path();
    }
    // Ends the recursion where no name is left to make, as for "/" or an empty path.
    if (name.empty() || parent == path) return fail(os_error(ENOENT));
    Folder above = KTRY(open_or_create(parent));
    // EEXIST is accepted because another process may have made the folder meanwhile. The open
    // below then decides: O_DIRECTORY and O_NOFOLLOW fail it if the name is a file or a link.
    if (::mkdirat(above.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    int fd;
    do fd = ::openat(above.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    return Folder(UniqueFd(fd));
}

FolderId Folder::id() const {
    struct stat st {};
    if (!is_open() || ::fstat(fd(), &st) != 0) return {};
    return FolderId{st.st_dev, st.st_ino};
}

// Lists this folder's id first, then each parent's up to the root. If a parent cannot be opened or
// read, the list ends there, shorter but still in order.
std::vector<FolderId> Folder::lineage() const {
    std::vector<FolderId> out;
    struct stat st {};
    if (!is_open() || ::fstat(fd(), &st) != 0) return out;
    out.push_back(FolderId{st.st_dev, st.st_ino});
    // A second descriptor of the same folder, so the loop can replace it at each step while the
    // held one stays open.
    UniqueFd current(::openat(fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Bounded: a tree deeper than this is not a real one.
    for (int depth = 0; depth < 4096 && current.get() >= 0; ++depth) {
        UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0 || ::fstat(up.get(), &st) != 0) break;
        const FolderId id{st.st_dev, st.st_ino};
        if (id == out.back()) break;  // the top of the tree is its own parent
        out.push_back(id);
        current = std::move(up);
    }
    return out;
}

// Opens with O_RDONLY rather than O_PATH, so sync can use the resulting descriptor without
// reopening it. An empty `rel` means this folder itself.
Result<Folder> Folder::open_folder(std::string_view rel, bool create) const {
    const std::string whole = rel.empty() ? std::string(".") : std::string(rel);
    const int fd = open_beneath(this->fd(), whole, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) return Folder(UniqueFd(fd));
    if (errno != ENOENT || !create) return fail(failure(errno, whole));

    // Made one folder at a time, each resolved from this folder, so a link
    // on the way is followed only where it stays inside.
    std::string prefix;
    UniqueFd current(open_beneath(this->fd(), ".", O_RDONLY | O_DIRECTORY));
    if (current.get() < 0) return fail(os_error(errno));
    // For "a/b" with only "a" there, "a" opens, "a/b" is missing, "b" is made in the open "a" and
    // "a/b" is opened again. Opening "b" beneath "a" instead would refuse a link to "../c", which
    // leaves "a" but not this folder.
    for (const std::string& part : components(rel)) {
        const std::string next = prefix.empty() ? part : prefix + "/" + part;
        int opened = open_beneath(this->fd(), next, O_RDONLY | O_DIRECTORY);
        if (opened < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
            opened = open_beneath(this->fd(), next, O_RDONLY | O_DIRECTORY);
        }
        if (opened < 0) return fail(failure(errno, next));
        current = UniqueFd(opened);
        prefix = next;
    }
    return Folder(std::move(current));
}

// `name` has to be a single component: O_NOFOLLOW concerns only the last part of a path, and this
// open does not go through open_beneath. The caller's `flags` choose the access and whether an
// existing file is accepted.
Result<UniqueFd> Folder::create_file(std::string_view name, int flags, mode_t mode) const {
    const std::string n(name);
    int fd;
    do fd = ::openat(this->fd(), n.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    return UniqueFd(fd);
}

Result<UniqueFd> Folder::open_file(std::string_view rel, int flags) const {
    const std::string r(rel);
    const int fd = open_beneath(this->fd(), r, O_RDONLY | flags);
    if (fd < 0) return fail(failure(errno, r));
    return UniqueFd(fd);
}

namespace {

// A rename the file system cannot make with RENAME_NOREPLACE (FUSE daemons
// without rename flags, older network file systems).
bool no_rename_flags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Hard links the file system does not make.
bool no_links(int err) {
    // EPERM also comes back when `from` is a folder, which cannot be hard linked, so folders go on
    // to the last way in rename.
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK || err == EXDEV ||
           err == EINVAL;
}

}  // namespace

// With `replace`, one renameat swaps the name in a single step. Without it, an existing `to` has
// to give EEXIST, and three ways are tried in turn, each only when the file system does not
// support the one before; other errors are returned at once.
Status Folder::rename(std::string_view from, std::string_view to, bool replace) const {
    const std::string f(from);
    const std::string t(to);
    if (replace) {
        if (::renameat(fd(), f.c_str(), fd(), t.c_str()) != 0) return fail(os_error(errno));
        return ok();
    }
    if (::renameat2(fd(), f.c_str(), fd(), t.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (!no_rename_flags(errno)) return fail(os_error(errno));
    // A new link never replaces a name: made, the old name goes.
    if (::linkat(fd(), f.c_str(), fd(), t.c_str(), 0) == 0) {
        (void)::unlinkat(fd(), f.c_str(), 0);  // a leftover temporary name is all a failure leaves
        // Success even if the unlink failed, because the file already stands under `to`.
        return ok();
    }
    if (!no_links(errno)) return fail(os_error(errno));
    // Neither: the name is looked at right before the rename.
    struct stat st {};
    // Links are not followed, so a link whose target is missing still counts as a taken name.
    if (::fstatat(fd(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error(EEXIST));
    if (errno != ENOENT) return fail(os_error(errno));
    if (::renameat(fd(), f.c_str(), fd(), t.c_str()) != 0) return fail(os_error(errno));
    return ok();
}

// True when this call removed the name, false when it was already gone. With flags 0 unlinkat does
// not remove folders.
Result<bool> Folder::remove_file(std::string_view name) const {
    const std::string n(name);
    if (::unlinkat(fd(), n.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(os_error(errno));
}

std::optional<struct stat> Folder::stat(std::string_view rel, bool nofollow) const {
    struct stat st {};
    const int flags = nofollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (rel.empty()) {
        if (::fstat(fd(), &st) != 0) return std::nullopt;
        return st;
    }
    const auto [parent, name] = split_last(rel);
    if (parent.empty()) {
        const std::string n(name);
        if (::fstatat(fd(), n.c_str(), &st, flags) != 0) return std::nullopt;
        return st;
    }
    // fstatat cannot be told to stay below a folder, so for "a/b/c" the parent "a/b" is opened
    // beneath this one and "c" is looked up in it.
    const UniqueFd dir(open_beneath(fd(), std::string(parent), O_PATH | O_DIRECTORY));
    if (dir.get() < 0) return std::nullopt;
    const std::string n(name);
    if (::fstatat(dir.get(), n.c_str(), &st, flags) != 0) return std::nullopt;
    return st;
}

Result<struct statvfs> Folder::space() const {
    struct statvfs vfs {};
    if (::fstatvfs(fd(), &vfs) != 0) return fail(os_error(errno));
    return vfs;
}

int Folder::sync() const {
    // An O_PATH descriptor cannot be synchronised: the folder opened for
    // reading through it can.
    const int flags = ::fcntl(fd(), F_GETFL);
    // Declared outside the branch so that the reopened descriptor stays open until the fsync is
    // done.
    UniqueFd reopened;
    int target = fd();
    if (flags < 0 || (flags & O_PATH) != 0) {
        reopened = UniqueFd(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reopened.get() < 0) return errno;
        target = reopened.get();
    }
    int err = fsync_retrying(target);
    // Some file systems cannot synchronise a folder and answer so; that counts as done instead of
    // failing the caller.
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return err;
}

Result<std::vector<std::string>> Folder::list() const {
    // A fresh open has its own read position, so each listing starts at the first entry.
    const int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved before close can change it. fdopendir takes the descriptor over only on success,
        // so here it still has to be closed by hand.
        const int err = errno;
        ::close(fd);
        return fail(os_error(err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(os_error(err));
    return names;
}

// Climbs from the path to the nearest folder that opens and keeps the names passed on the way.
// With only /mnt there, /mnt/a/b collects "b", "a" and stores them reversed as "a", "b". If
// nothing opens, the place comes back with an empty lineage.
FolderPlace FolderPlace::of(const fs::path& given) {
    FolderPlace place;
    fs::path path = given.lexically_normal();
    std::vector<std::string> missing;
    for (;;) {
        if (auto folder = Folder::open(path)) {
            place.lineage = folder->lineage();
            place.missing.assign(missing.rbegin(), missing.rend());
            return place;
        }
        const fs::path up = path.parent_path();
        std::string name = path.filename().native();
        if (up.empty() || up == path) return place;
        if (!name.empty()) missing.push_back(std::move(name));
        path = up;
    }
}

// Equal when both start from the same existing folder and lack the same names below it, so two
// paths through different links can match. An unknown place equals nothing, not even itself.
bool FolderPlace::same(const FolderPlace& a, const FolderPlace& b) {
    return a.known() && b.known() && a.lineage.front() == b.lineage.front() && a.missing == b.missing;
}

// An existing `outer` contains `inner` if its id is anywhere in inner's lineage. Otherwise both
// must hang from the same existing folder and outer's missing names must begin inner's: "a", "b"
// holds "a", "b", "c" but not "a". The size test comes first because std::equal would otherwise
// read past inner's end.
bool FolderPlace::same_or_inside(const FolderPlace& inner, const FolderPlace& outer) {
    if (!inner.known() || !outer.known()) return false;
    if (outer.missing.empty())
        return std::find(inner.lineage.begin(), inner.lineage.end(), outer.lineage.front()) != inner.lineage.end();
    // A folder not made yet holds only what would be made below it.
    return inner.lineage.front() == outer.lineage.front() && inner.missing.size() >= outer.missing.size() &&
           std::equal(outer.missing.begin(), outer.missing.end(), inner.missing.begin());
}

}  // namespace korvel::files
