#include "files/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/folder.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::atomic_file {
namespace fs = std::filesystem;
namespace {

// A failure the system reported as `err`, in the words "{what}: {reason}",
// of the kind the errno tells (a missing name is NotFound, the rest Io).
// Callers take errno before anything formats `what`.
template <class... Args>
std::unexpected<Error> sys_failure(int err, fmt::format_string<Args...> what, Args&&... args) {
    return fail(kind_of_errno(err), "{}: {}", fmt::format(what, std::forward<Args>(args)...), std::strerror(err));
}

// The temporary file: removed unless it was renamed onto the target.
class TempFile {
public:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }
    void committed() { committed_ = true; }

private:
    fs::path path_;
    int fd_;
    bool committed_ = false;
};

Result<std::unique_ptr<TempFile>> create_temp(const fs::path& target, unsigned mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = dir / fmt::format("{}.tmp-{:016x}", target.filename().string(), rng());
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return std::make_unique<TempFile>(std::move(tmp), fd);
        if (errno != EEXIST) {
            const int err = errno;
            return sys_failure(err, "Cannot create temporary file {}", text::quoted(tmp));
        }
    }
    return fail(kind_of_errno(EEXIST), "Cannot create a temporary file beside {}", text::quoted(target));
}

// Reads `fd` to its end: 0, or the errno of the failure.
int read_all(int fd, std::string& out) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Status replace_file(const fs::path& requested, std::string_view bytes, unsigned new_file_mode) {
    fs::path target = requested;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }

    auto tmp = KTRY(create_temp(target, new_file_mode & 07777));

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // The replacement keeps the owner (where this process may give it)
        // and then the mode, which a change of owner could clear.
        (void)::fchown(tmp->fd(), old.st_uid, old.st_gid);
        ::fchmod(tmp->fd(), old.st_mode & 07777);
    }

    if (const int err = write_all(tmp->fd(), bytes))
        return sys_failure(err, "Cannot write {}", text::quoted(tmp->path()));
    if (fsync_retrying(tmp->fd()) != 0) {
        const int err = errno;
        return sys_failure(err, "Cannot synchronise {}", text::quoted(tmp->path()));
    }
    if (tmp->close() != 0) {
        const int err = errno;
        return sys_failure(err, "Cannot close {}", text::quoted(tmp->path()));
    }
    if (::rename(tmp->path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        return sys_failure(err, "Cannot move {} onto {}", text::quoted(tmp->path()), text::quoted(target));
    }
    tmp->committed();

    // Make the rename durable. File systems that cannot synchronise a folder
    // (EINVAL) have nothing more to give.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) {
        const int err = errno;
        return sys_failure(err, "Cannot open folder {}", text::quoted(dir));
    }
    if (fsync_retrying(dfd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        const int err = errno;
        return sys_failure(err, "Cannot synchronise folder {}", text::quoted(dir));
    }
    return ok();
}

namespace {

const char* special_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

Result<std::string> read_all(const fs::path& path, int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return sys_failure(err, "Cannot read {}", text::quoted(path));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path) {
    // A FIFO opened for reading without O_NONBLOCK waits for a writer; with
    // it the open returns at once, and the file is then looked at.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        return sys_failure(err, "Cannot open {}", text::quoted(path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return sys_failure(err, "Cannot read {}", text::quoted(path));
    }
    // A folder is a path that cannot be read as a file; a FIFO, a device or
    // a socket stands where a file of the program's belongs: damaged.
    if (!S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? ErrorKind::Io : ErrorKind::Damaged, "{} is not a regular file but {}",
                    text::quoted(path), special_kind(st.st_mode));
    // Regular files ignore O_NONBLOCK; it is cleared all the same.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return read_all(path, fd.get());
}

Result<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        return sys_failure(err, "Cannot open {}", text::quoted(path));
    }
    return read_all(path, fd.get());
}

Status replace_file_at_in_pieces(const files::Folder& folder, std::string_view name,
                                 const std::function<Status(const Sink&)>& write, const fs::path& shown,
                                 unsigned new_file_mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path target = shown / std::string(name);
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temp = fmt::format("{}.tmp-{:016x}", name, rng());
        int made;
        do
            made = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            new_file_mode & 07777);
        while (made < 0 && errno == EINTR);
        if (made >= 0) fd = UniqueFd(made);
        else if (errno != EEXIST) {
            const int err = errno;
            return sys_failure(err, "Cannot create temporary file {}", text::quoted(shown / temp));
        }
    }
    if (fd.get() < 0)
        return fail(kind_of_errno(EEXIST), "Cannot create a temporary file beside {}", text::quoted(target));
    // Removed unless it was renamed onto the target.
    struct Cleanup {
        const files::Folder& folder;
        const std::string& temp;
        bool committed = false;
        ~Cleanup() {
            if (!committed) (void)folder.remove_file(temp);
        }
    } cleanup{folder, temp};

    if (const auto old = folder.stat(name); old && S_ISREG(old->st_mode)) {
        (void)::fchown(fd.get(), old->st_uid, old->st_gid);
        ::fchmod(fd.get(), old->st_mode & 07777);
    }
    KTRY(write([&](std::string_view piece) -> Status {
        if (const int err = write_all(fd.get(), piece))
            return sys_failure(err, "Cannot write {}", text::quoted(shown / temp));
        return ok();
    }));
    if (const int err = fsync_retrying(fd.get()))
        return sys_failure(err, "Cannot synchronise {}", text::quoted(shown / temp));
    if (Status moved = folder.rename(temp, name); !moved)
        return fail(moved.error().context(
            fmt::format("Cannot move {} onto {}", text::quoted(shown / temp), text::quoted(target))));
    cleanup.committed = true;
    if (const int err = folder.sync()) return sys_failure(err, "Cannot synchronise folder {}", text::quoted(shown));
    // The file once more, now under its name: a file system that cannot
    // synchronise a folder on its own (a FUSE pool over a drive, whose fsync
    // of a file commits the journal of the drive below) makes the rename
    // durable with it.
    if (const int err = fsync_retrying(fd.get()))
        return sys_failure(err, "Cannot synchronise {}", text::quoted(target));
    if (fd.close() != 0) {
        const int err = errno;
        return sys_failure(err, "Cannot close {}", text::quoted(target));
    }
    return ok();
}

Status replace_file_at(const files::Folder& folder, std::string_view name, std::string_view bytes,
                       const fs::path& shown, unsigned new_file_mode) {
    return replace_file_at_in_pieces(
        folder, name, [bytes](const Sink& sink) { return sink(bytes); }, shown, new_file_mode);
}

Result<std::string> read_file_at(const files::Folder& folder, std::string_view rel, const fs::path& shown) {
    const fs::path path = shown / std::string(rel);
    auto fd = folder.open_file(rel);
    if (!fd) return fail(fd.error().context(fmt::format("Cannot open {}", text::quoted(path))));
    std::string out;
    if (const int err = read_all(fd->get(), out)) return sys_failure(err, "Cannot read {}", text::quoted(path));
    return out;
}

Status read_file_at_in_pieces(const files::Folder& folder, std::string_view rel, const fs::path& shown,
                              const std::function<void(std::string_view piece)>& each) {
    const fs::path path = shown / std::string(rel);
    auto fd = folder.open_file(rel);
    if (!fd) return fail(fd.error().context(fmt::format("Cannot open {}", text::quoted(path))));
    std::string buf(1u << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return sys_failure(err, "Cannot read {}", text::quoted(path));
        }
        if (n == 0) return ok();
        each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace korvel::atomic_file
