/*
 * Puts finished bytes under a target name by way of a temporary file. Both routes end in
 * move_into_place: write_via_temp calls it after writing, and a caller whose temporary file is
 * already written can call it directly. Responsibility for the temporary file passes from one
 * TempGuard to the next, the writer's until the descriptor is closed and the mover's until the
 * rename, so a failure before the rename deletes it.
 */
#include "rushes_log/output_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "util/text.hpp"

namespace korvel::rushes_log {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// A signal can interrupt fsync, so EINTR means another try; any other error stays in errno for the
// caller's message.
int fsync_retrying(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        if (fd_ < 0) return 0;
        const int r = ::close(fd_);
        // Cleared even when ::close fails, so the destructor cannot close a number that may by
        // then belong to another file.
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Removes the temporary file unless it reached its target.
class TempGuard {
public:
    explicit TempGuard(const fs::path& path) : path_(path) {}
    ~TempGuard() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    void keep() { kept_ = true; }

private:
    // A reference, so the path must outlive the guard.
    const fs::path& path_;
    bool kept_ = false;
};

}  // namespace

fs::path temp_beside(const fs::path& target) {
    fs::path temp = target;
    // Appended to the whole name, so "log.pdf" gives "log.pdf.tmp" in the same folder; rename
    // cannot cross file systems.
    temp += ".tmp";
    return temp;
}

Status move_into_place(const fs::path& temp, const fs::path& target) {
    TempGuard guard(temp);
    {
        Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return fail("Cannot open {}: {}", text::quoted(temp), sys_error(errno));
        if (fsync_retrying(fd.get()) != 0)
            return fail("Cannot synchronise {}: {}", text::quoted(temp), sys_error(errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail("Cannot move {} onto {}: {}", text::quoted(temp), text::quoted(target), sys_error(errno));
    guard.keep();

    // The rename itself must survive a power loss; folders that cannot be
    // synchronised (EINVAL) have nothing more to give.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0 && fsync_retrying(dfd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail("Cannot synchronise folder {}: {}", text::quoted(dir), sys_error(errno));
    return ok();
}

Status write_via_temp(const fs::path& temp, const fs::path& target, std::string_view bytes) {
    {
        TempGuard guard(temp);
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0) return fail("Could not create file {}", text::quoted(temp));
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Cannot write {}: {}", text::quoted(temp), sys_error(errno));
            }
            // A write may take fewer bytes than asked: with 10 left and 4 taken, the next turn
            // offers the remaining 6.
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // Closed by hand because the destructor would drop the error.
        if (fd.close() != 0) return fail("Cannot close {}: {}", text::quoted(temp), sys_error(errno));
        guard.keep();
    }
    return move_into_place(temp, target);
}

}  // namespace korvel::rushes_log
