// The one owner of an open file descriptor, and the one fsync and the one
// whole write that retry when a signal interrupts them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace korvel {

// Closes its descriptor when it goes; movable, not copyable. Holds -1 when
// empty (a failed open can be handed to it as it is).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Gives the descriptor up without closing it (-1 stays behind).
    int release() { return std::exchange(fd_, -1); }
    void reset() { (void)close(); }
    // Closes now and gives close(2)'s result (0 when already empty).
    int close() {
        if (fd_ < 0) return 0;
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_ = -1;
};

// fsync(2), again whenever a signal interrupts it: 0, or the errno of the
// failure.
inline int fsync_retrying(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Writes all of `bytes` to `fd`, going on after short writes and signals: 0,
// or the errno of the write that failed.
inline int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace korvel
