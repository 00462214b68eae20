#include "files/export_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::export_target {

namespace fs = std::filesystem;

namespace {

Error refused(std::string text) { return Error(ErrorKind::Refused, std::move(text)); }

bool in_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// Whether the permission bits let this user do `what` (S_IWUSR, optionally
// with S_IXUSR), by the owner, group or other class the user falls into.
// Root is judged like anyone else: an export run as root must not take a
// file (or a folder) its owner has not opened to others.
bool bits_allow(const struct stat& st, mode_t user_bits) {
    const mode_t group_bits = user_bits >> 3;
    const mode_t other_bits = user_bits >> 6;
    if (st.st_uid == ::geteuid()) return (st.st_mode & user_bits) == user_bits;
    if (in_group(st.st_gid)) return (st.st_mode & group_bits) == group_bits;
    return (st.st_mode & other_bits) == other_bits;
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A write that failed with `err`: the target named, the system's reason.
Error write_failure(std::string_view path, int err) {
    return Error(kind_of_errno(err), fmt::format("Cannot write {}: {}", text::quoted(path), std::strerror(err)));
}

// The target's folder, opened once, and what its name holds now.
struct Target {
    std::string path;  // as the caller gave it
    fs::path folder;
    std::string name;
    UniqueFd folder_fd;                   // -1: the folder is missing
    std::optional<struct stat> existing;  // a regular file the user may write
};

Status check_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(refused("The export path holds a NUL character; choose another name"));
    if (path.empty()) return fail(refused("No export path was given"));
    if (!fs::path{std::string(path)}.is_absolute())
        return fail(
            refused(fmt::format("The export path {} is not a full path (it must start with /)", text::quoted(path))));
    return ok();
}

// Opens the folder without following a link in its last component. A
// missing folder leaves the descriptor empty.
Status open_folder(Target& t) {
    t.folder_fd = UniqueFd(::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (t.folder_fd.get() >= 0) return ok();
    const int err = errno;
    if (err == ENOENT) return ok();
    struct stat st {};
    if (::lstat(t.folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(refused(fmt::format(
            "The folder {} is a symbolic link: an export writes only into the folder itself; choose the folder it "
            "leads to",
            text::quoted(t.folder))));
    if (err == ENOTDIR) return fail(refused(fmt::format("{} is not a folder", text::quoted(t.folder))));
    return fail(refused(fmt::format("Cannot use {}: {}", text::quoted(t.path), std::strerror(err))));
}

// What the target's name holds, looked at through the folder and never
// through a link.
Status check_entry(Target& t) {
    struct stat st {};
    if (::fstatat(t.folder_fd.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat led {};
        if (S_ISLNK(st.st_mode) && ::fstatat(t.folder_fd.get(), t.name.c_str(), &led, 0) != 0 && errno == ENOENT)
            return fail(
                refused(fmt::format("{} is a symbolic link to nothing; choose another name", text::quoted(t.path))));
        if (!S_ISREG(st.st_mode))
            return fail(refused(fmt::format("{} exists and is {}: an export only replaces a regular file",
                                            text::quoted(t.path), kind_of(st.st_mode))));
        if (!bits_allow(st, S_IWUSR))
            return fail(refused(
                fmt::format("{} is not writable by you (a read-only file or another user's file); choose another name",
                            text::quoted(t.path))));
        t.existing = st;
        return ok();
    }
    const int err = errno;
    if (err != ENOENT) return fail(refused(fmt::format("Cannot use {}: {}", text::quoted(t.path), std::strerror(err))));
    struct stat dir {};
    if (::fstat(t.folder_fd.get(), &dir) == 0 && !bits_allow(dir, S_IWUSR | S_IXUSR))
        return fail(refused(
            fmt::format("The folder {} is not writable by you; choose another folder", text::quoted(t.folder))));
    return ok();
}

Result<Target> open_target(std::string_view path) {
    KTRY(check_text(path));
    Target t;
    t.path = std::string(path);
    const fs::path target{t.path};
    t.name = target.filename().native();
    t.folder = target.parent_path();
    if (t.name.empty() || t.name == "." || t.name == "..") {
        struct stat st {};
        if (::lstat(t.path.c_str(), &st) == 0)
            return fail(refused(fmt::format("{} exists and is {}: an export only replaces a regular file",
                                            text::quoted(path), kind_of(st.st_mode))));
        return fail(refused(fmt::format("The export path {} names a folder, not a file", text::quoted(path))));
    }
    KTRY(open_folder(t));
    if (t.folder_fd.get() >= 0) KTRY(check_entry(t));
    return t;
}

// The temporary file beside the target: removed unless it was renamed onto
// the target.
class TempFile {
public:
    TempFile(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), fd_(fd) {}
    ~TempFile() {
        fd_.reset();
        if (!committed_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    int close() { return fd_.close(); }
    void committed() { committed_ = true; }

private:
    int folder_;
    std::string name_;
    UniqueFd fd_;
    bool committed_ = false;
};

// A new file of a fresh name in the folder: never an existing entry, never
// through a link.
Result<std::unique_ptr<TempFile>> create_temp(const Target& t) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = fmt::format("{}.tmp-{:016x}", t.name, rng());
        const int fd =
            ::openat(t.folder_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_unique<TempFile>(t.folder_fd.get(), std::move(name), fd);
        if (errno != EEXIST) return fail(write_failure(t.path, errno));
    }
    return fail(write_failure(t.path, EEXIST));
}

}  // namespace

Status check(std::string_view path) {
    auto opened = open_target(path);
    if (!opened) return fail(std::move(opened).error());
    return ok();
}

Status check(const fs::path& path) { return check(std::string_view(path.native())); }

Status write(std::string_view path, std::string_view bytes) {
    Target t = KTRY(open_target(path));
    if (t.folder_fd.get() < 0) return fail(write_failure(path, ENOENT));
    auto tmp = KTRY(create_temp(t));
    if (t.existing) {
        // The replacement keeps the owner (where this process may give it)
        // and then the mode, which a change of owner could clear.
        (void)::fchown(tmp->fd(), t.existing->st_uid, t.existing->st_gid);
        (void)::fchmod(tmp->fd(), t.existing->st_mode & 07777);
    }
    if (const int err = write_all(tmp->fd(), bytes); err != 0) return fail(write_failure(path, err));
    if (const int err = fsync_retrying(tmp->fd()); err != 0) return fail(write_failure(path, err));
    if (tmp->close() != 0) return fail(write_failure(path, errno));
    if (::renameat(t.folder_fd.get(), tmp->name().c_str(), t.folder_fd.get(), t.name.c_str()) != 0)
        return fail(write_failure(path, errno));
    tmp->committed();
    // The rename made durable; a file system that cannot synchronise a
    // folder (EINVAL) has nothing more to give.
    if (const int err = fsync_retrying(t.folder_fd.get()); err != 0 && err != EINVAL && err != ENOTSUP)
        return fail(write_failure(path, err));
    return ok();
}

Status write(const fs::path& path, std::string_view bytes) { return write(std::string_view(path.native()), bytes); }

}  // namespace korvel::export_target
