/*
 * Carries out file-system calls relative to a folder held open as a descriptor, so that later
 * steps do not depend on the folder's path staying the same. Paths of several components below a
 * folder go through open_beneath, which asks the kernel to keep the resolution inside; calls on
 * one plain name use the *at functions directly. Failures come back as errors made from errno,
 * except that the sync calls return the errno itself (0 for success) and stat returns an empty
 * optional. SystemCalls holds no state and is shared through FileCalls::system(), while
 * FileCallsWrapper hands its calls on to target_.
 */
#include "files/file_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "files/folder.hpp"
#include "util/text.hpp"

namespace korvel::files {

namespace fs = std::filesystem;

namespace {

// openat2(2) with its resolution held below `dirfd`; where the system has no
// openat2, a plain openat(2).
int open_beneath(int dirfd, const std::string& rel, int flags) {
    // Zeroed because openat2 refuses a nonzero mode when the flags do not create a file.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // An absolute path, or a ".." or link that would climb above `dirfd`, fails with EXDEV, which
    // failure() turns into a refusal. Magic links, such as those under /proc, are not followed
    // either.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN means that a rename or mount elsewhere raced with the resolution of a "..", so
        // the kernel could not vouch for the result; the same call may succeed when repeated.
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOSYS comes from a kernel without the call, EPERM from some system call filters that do
        // not know it. Other errors are real answers about the path and end here, with errno left
        // for the caller to read.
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
    // Callers pass errno straight from open_beneath, where EXDEV tells of a path leaving the
    // folder rather than of two file systems.
    if (err == EXDEV)
        return Error(ErrorKind::Refused, fmt::format("{} leads out of its folder", text::quoted(std::string(what))));
    return os_error(err);
}

// Splits at slashes and drops empty parts, so "a//b/" gives "a" and "b", and an empty path gives
// nothing. "." and ".." are kept as parts.
std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        // With no further slash, find returns npos; the clamp to the size makes the rest of the
        // text the last part and lets start pass the end, which stops the loop.
        const std::size_t slash = std::min(rel.find('/', start), rel.size());
        if (slash > start) out.emplace_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// A rename the file system cannot make with RENAME_NOREPLACE (FUSE daemons
// without rename flags, older network file systems).
bool no_rename_flags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Hard links the file system does not make.
bool no_links(int err) {
    // EEXIST must stay out of this list: it means the new name is taken, and rename has to report
    // that instead of trying its next way. EMLINK belongs here because a file with no room for
    // another link can still be renamed.
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK || err == EXDEV ||
           err == EINVAL;
}

// The calls as the system makes them.
class SystemCalls final : public FileCalls {
public:
    // An O_PATH descriptor marks a place in the tree and needs no read permission on the folder.
    // It cannot be read or synchronised, which is why list and sync open "." through it first.
    Result<UniqueFd> open(const fs::path& path) const override {
        int fd;
        do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(os_error(errno));
        return UniqueFd(fd);
    }

    Result<UniqueFd> open_or_create(const fs::path& given) const override;

    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type of the
    // file is not checked here; stat_open on the descriptor can tell it.
    Result<UniqueFd> open_to_read(const fs::path& path) const override {
        int fd;
        do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(os_error(errno));
        return UniqueFd(fd);
    }

    Result<struct stat> stat_path(const fs::path& path, bool nofollow) const override {
        struct stat st {};
        if ((nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return fail(os_error(errno));
        return st;
    }

    // On failure `ec` is set and the iterator is the end iterator, so a caller that ignores `ec`
    // would take an unreadable folder for an empty one.
    fs::directory_iterator list_path(const fs::path& path, std::error_code& ec) const override {
        return fs::directory_iterator(path, ec);
    }

    Result<UniqueFd> open_folder(const Folder& folder, std::string_view rel, bool create) const override;

    // The caller's flags give the access mode and decide about an existing file: with O_EXCL it is
    // an error, without it the file is opened. A link at `name` fails in both cases. The umask is
    // taken off `mode`.
    Result<UniqueFd> create_file(const Folder& folder, std::string_view name, int flags, mode_t mode) const override {
        const std::string n(name);
        int fd;
        do fd = ::openat(folder.fd(), n.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(os_error(errno));
        return UniqueFd(fd);
    }

    Result<UniqueFd> open_file(const Folder& folder, std::string_view rel, int flags) const override {
        const std::string r(rel);
        // O_RDONLY is zero on Linux, so an access mode given in `flags` takes effect.
        const int fd = open_beneath(folder.fd(), r, O_RDONLY | flags);
        if (fd < 0) return fail(failure(errno, r));
        return UniqueFd(fd);
    }

    Status rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const override;

    // False means there was nothing to remove, which is not an error. A link is removed itself,
    // not what it points to, and a folder is refused because no AT_REMOVEDIR is given.
    Result<bool> remove_file(const Folder& folder, std::string_view name) const override {
        const std::string n(name);
        if (::unlinkat(folder.fd(), n.c_str(), 0) == 0) return true;
        if (errno == ENOENT) return false;
        return fail(os_error(errno));
    }

    std::optional<struct stat> stat(const Folder& folder, std::string_view rel, bool nofollow) const override;

    Result<struct statvfs> space(const Folder& folder) const override {
        struct statvfs vfs {};
        if (::fstatvfs(folder.fd(), &vfs) != 0) return fail(os_error(errno));
        return vfs;
    }

    int sync(const Folder& folder) const override;
    Result<std::vector<std::string>> list(const Folder& folder) const override;

    Result<struct stat> stat_open(int fd, const fs::path&) const override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(os_error(errno));
        return st;
    }

    // The offset is ignored: bytes come from the descriptor's current position, which the read
    // moves on. Fewer bytes than asked for may arrive, and 0 for a non-empty buffer means the end
    // of the file.
    Result<std::size_t> read(int fd, const fs::path&, std::uint64_t, std::span<std::byte> into) const override {
        ssize_t n;
        do n = ::read(fd, into.data(), into.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail(os_error(errno));
        return static_cast<std::size_t>(n);
    }

    // Writes at the descriptor's own position, whatever offset is passed, and may take only part
    // of `data`; the caller has to go on with the rest from the count returned.
    Result<std::size_t> write(int fd, const fs::path&, std::uint64_t, std::span<const std::byte> data) const override {
        ssize_t n;
        do n = ::write(fd, data.data(), data.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail(os_error(errno));
        return static_cast<std::size_t>(n);
    }

    int sync_file(int fd, const fs::path&) const override { return fsync_retrying(fd); }

    // Starts or awaits write-back of the file's pages, as `flags` say. It writes no metadata and
    // does not flush the drive's cache, so it cannot stand in for sync_file. A length of 0 reaches
    // to the end of the file.
    int sync_range(int fd, const fs::path&, std::uint64_t offset, std::uint64_t length, unsigned flags) const override {
        if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) != 0) return errno;
        return 0;
    }

    int sync_file_system(int fd) const override {
        while (::syncfs(fd) != 0)
            if (errno != EINTR) return errno;
        return 0;
    }

    // Offset and length 0 cover the whole file. posix_fadvise returns the error number itself
    // instead of setting errno. Pages not yet written out stay in the cache, so the file is best
    // synchronised first.
    int drop_cached(int fd, const fs::path&) const override { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
};

// Opens the folder, or climbs to the nearest ancestor that exists and makes the missing ones on
// the way back. For "/a/b/c" with only "/a" present, the call for "c" calls itself for "b", which
// calls itself for "/a"; then "b" is made in "/a" and "c" in "b".
Result<UniqueFd> SystemCalls::open_or_create(const fs::path& given) const {
    const fs::path path = given.lexically_normal();
    // Only a missing folder leads on to creation; a lack of permission or a file in the way is
    // returned as it is.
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
    // "/a/b/" has an empty filename and the parent "/a/b", so one more step up gives the name "b"
    // and the parent "/a".
    if (name.empty()) {  // a trailing separator
        name = parent.filename().native();
        parent = parent.parent_path();
    }
    // Ends the recursion for a path with nothing left to name, such as an empty one.
    if (name.empty() || parent == path) return fail(os_error(ENOENT));
    const UniqueFd above = KTRY(open_or_create(parent));
    // EEXIST is accepted because another process may have made the folder since the first open.
    // The open below then settles what is there: O_DIRECTORY refuses a file and O_NOFOLLOW a link.
    if (::mkdirat(above.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    int fd;
    do fd = ::openat(above.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    return UniqueFd(fd);
}

// Tries the whole path first and walks it part by part only when something is missing and `create`
// is set. The descriptor is opened for reading, so unlike one from open it can be synchronised
// directly.
Result<UniqueFd> SystemCalls::open_folder(const Folder& folder, std::string_view rel, bool create) const {
    const std::string whole = rel.empty() ? std::string(".") : std::string(rel);
    const int fd = open_beneath(folder.fd(), whole, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT || !create) return fail(failure(errno, whole));

    // Made one folder at a time, each resolved from this folder, so a link
    // on the way is followed only where it stays inside.
    std::string prefix;
    // Holds the parent of the part being handled, starting with the folder itself; mkdirat needs
    // it to make a single name.
    UniqueFd current(open_beneath(folder.fd(), ".", O_RDONLY | O_DIRECTORY));
    if (current.get() < 0) return fail(os_error(errno));
    for (const std::string& part : components(rel)) {
        // For "a/b" this is "a", then "a/b": the open always starts from the outer folder, while
        // only the last part is made inside `current`.
        const std::string next = prefix.empty() ? part : prefix + "/" + part;
        int opened = open_beneath(folder.fd(), next, O_RDONLY | O_DIRECTORY);
        if (opened < 0 && errno == ENOENT) {
            // EEXIST covers a folder made meanwhile by someone else, which the second open then
            // finds. It also covers a link to nothing, for which that open fails again and the
            // error is returned.
            if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
            opened = open_beneath(folder.fd(), next, O_RDONLY | O_DIRECTORY);
        }
        if (opened < 0) return fail(failure(errno, next));
        current = UniqueFd(opened);
        prefix = next;
    }
    return current;
}

// With `replace` an existing target is swapped out in one step. Without it three ways are tried in
// turn, each only when the file system does not support the one before, and a taken name ends in
// EEXIST.
Status SystemCalls::rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const {
    const int fd = folder.fd();
    const std::string f(from);
    const std::string t(to);
    if (replace) {
        if (::renameat(fd, f.c_str(), fd, t.c_str()) != 0) return fail(os_error(errno));
        return ok();
    }
    // The kernel checks the name and renames in one step, so no other process can come between the
    // two.
    if (::renameat2(fd, f.c_str(), fd, t.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (!no_rename_flags(errno)) return fail(os_error(errno));
    // A new link never replaces a name: made, the old name goes.
    if (::linkat(fd, f.c_str(), fd, t.c_str(), 0) == 0) {
        (void)::unlinkat(fd, f.c_str(), 0);  // a leftover temporary name is all a failure leaves
        return ok();
    }
    // If the target exists on a file system without rename flags, renameat2 gives EINVAL, linkat
    // gives EEXIST, and this line reports it. A folder cannot be hard linked (EPERM) and goes on
    // to the last way.
    if (!no_links(errno)) return fail(os_error(errno));
    // Neither: the name is looked at right before the rename.
    struct stat st {};
    if (::fstatat(fd, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error(EEXIST));
    // Only ENOENT shows that the name is free; after any other error that is unknown, and nothing
    // is renamed.
    if (errno != ENOENT) return fail(os_error(errno));
    if (::renameat(fd, f.c_str(), fd, t.c_str()) != 0) return fail(os_error(errno));
    return ok();
}

// Any failure gives nullopt, so a missing entry and one that may not be looked at are the same to
// the caller. `nofollow` concerns the last component; links in the parent part are followed within
// the folder.
std::optional<struct stat> SystemCalls::stat(const Folder& folder, std::string_view rel, bool nofollow) const {
    struct stat st {};
    const int flags = nofollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (rel.empty()) {
        if (::fstat(folder.fd(), &st) != 0) return std::nullopt;
        return st;
    }
    const auto [parent, name] = split_last(rel);
    if (parent.empty()) {
        const std::string n(name);
        if (::fstatat(folder.fd(), n.c_str(), &st, flags) != 0) return std::nullopt;
        return st;
    }
    const UniqueFd dir(open_beneath(folder.fd(), std::string(parent), O_PATH | O_DIRECTORY));
    if (dir.get() < 0) return std::nullopt;
    const std::string n(name);
    if (::fstatat(dir.get(), n.c_str(), &st, flags) != 0) return std::nullopt;
    return st;
}

int SystemCalls::sync(const Folder& folder) const {
    // An O_PATH descriptor cannot be synchronised: the folder opened for
    // reading through it can.
    const int flags = ::fcntl(folder.fd(), F_GETFL);
    // Declared outside the branch so that the descriptor stays open until the fsync below is done;
    // `target` only borrows its number.
    UniqueFd reopened;
    int target = folder.fd();
    // If the flags cannot be read, the folder is reopened as well.
    if (flags < 0 || (flags & O_PATH) != 0) {
        reopened = UniqueFd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reopened.get() < 0) return errno;
        target = reopened.get();
    }
    int err = fsync_retrying(target);
    // A file system that cannot synchronise folders counts as success, so callers do not see this
    // as an error.
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return err;
}

// Names come in the file system's order, unsorted. An error halfway discards those already read
// instead of returning a partial list.
Result<std::vector<std::string>> SystemCalls::list(const Folder& folder) const {
    // The folder is opened anew because closedir closes the descriptor it was given, and the one
    // owned by `folder` must stay open.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // fdopendir owns the descriptor only on success, so here it is closed by hand, with errno
        // saved before close can change it.
        const int err = errno;
        ::close(fd);
        return fail(os_error(err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be zero beforehand.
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

}  // namespace

// Made on the first call, which is thread-safe for a local static, and shared from then on.
const std::shared_ptr<const FileCalls>& FileCalls::system() {
    static const std::shared_ptr<const FileCalls> calls = std::make_shared<const SystemCalls>();
    return calls;
}

// ---------------------------------------------------------------- the wrapper

Result<UniqueFd> FileCallsWrapper::open(const fs::path& path) const { return target_->open(path); }

// When target_ is the system's implementation, the open calls made on the way up the path are its
// own and do not pass through the wrapper's open.
Result<UniqueFd> FileCallsWrapper::open_or_create(const fs::path& path) const { return target_->open_or_create(path); }

Result<UniqueFd> FileCallsWrapper::open_to_read(const fs::path& path) const { return target_->open_to_read(path); }

Result<struct stat> FileCallsWrapper::stat_path(const fs::path& path, bool nofollow) const {
    return target_->stat_path(path, nofollow);
}

fs::directory_iterator FileCallsWrapper::list_path(const fs::path& path, std::error_code& ec) const {
    return target_->list_path(path, ec);
}

Result<UniqueFd> FileCallsWrapper::open_folder(const Folder& folder, std::string_view rel, bool create) const {
    return target_->open_folder(folder, rel, create);
}

Result<UniqueFd> FileCallsWrapper::create_file(const Folder& folder, std::string_view name, int flags,
                                               mode_t mode) const {
    return target_->create_file(folder, name, flags, mode);
}

Result<UniqueFd> FileCallsWrapper::open_file(const Folder& folder, std::string_view rel, int flags) const {
    return target_->open_file(folder, rel, flags);
}

// The fallbacks for `replace` false also run inside target_; the wrapper sees one call and one
// result.
Status FileCallsWrapper::rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const {
    return target_->rename(folder, from, to, replace);
}

Result<bool> FileCallsWrapper::remove_file(const Folder& folder, std::string_view name) const {
    return target_->remove_file(folder, name);
}

std::optional<struct stat> FileCallsWrapper::stat(const Folder& folder, std::string_view rel, bool nofollow) const {
    return target_->stat(folder, rel, nofollow);
}

Result<struct statvfs> FileCallsWrapper::space(const Folder& folder) const { return target_->space(folder); }

int FileCallsWrapper::sync(const Folder& folder) const { return target_->sync(folder); }

Result<std::vector<std::string>> FileCallsWrapper::list(const Folder& folder) const { return target_->list(folder); }

Result<struct stat> FileCallsWrapper::stat_open(int fd, const fs::path& path) const {
    return target_->stat_open(fd, path);
}

// Path and offset are handed on even though SystemCalls ignores both, so another target can still
// make use of them.
Result<std::size_t> FileCallsWrapper::read(int fd, const fs::path& path, std::uint64_t offset,
                                           std::span<std::byte> into) const {
    return target_->read(fd, path, offset, into);
}

Result<std::size_t> FileCallsWrapper::write(int fd, const fs::path& path, std::uint64_t offset,
                                            std::span<const std::byte> data) const {
    return target_->write(fd, path, offset, data);
}

int FileCallsWrapper::sync_file(int fd, const fs::path& path) const { return target_->sync_file(fd, path); }

int FileCallsWrapper::sync_range(int fd, const fs::path& path, std::uint64_t offset, std::uint64_t length,
                                 unsigned flags) const {
    return target_->sync_range(fd, path, offset, length, flags);
}

int FileCallsWrapper::sync_file_system(int fd) const { return target_->sync_file_system(fd); }

int FileCallsWrapper::drop_cached(int fd, const fs::path& path) const { return target_->drop_cached(fd, path); }

}  // namespace korvel::files
