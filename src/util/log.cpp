/*
 * Formats log records and sends them to standard output and to a size-limited file. A record
 * passes the level check without a lock; then, under one mutex, it is stamped, printed, appended
 * to the file's buffer and flushed. That mutex guards all shared settings except the level, which
 * is atomic. The file object owns its descriptor and, at each flush, checks that its path still
 * names the open file before it applies the size limit.
 */
#include "util/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::log {
namespace {

// O_APPEND makes each write land at the current end of the file, and O_CLOEXEC keeps the
// descriptor out of programs started by exec. On failure the result is negative and errno tells
// why.
int open_log(const std::filesystem::path& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    int fd;
    do fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

std::string format_record(TimePoint time, std::string_view target, Level level, std::string_view message) {
    return fmt::format("{}[{}][{}] {}\n", timestamp::format_utc(time, "[%Y-%m-%d][%H:%M:%S]"), target,
                       level_name(level), message);
}

// ---------------------------------------------------------------------------
// RotatingFile

Result<RotatingFile> RotatingFile::open(std::filesystem::path path, std::uint64_t max_bytes) {
    std::error_code ec;
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(kind_of(ec), "Cannot create log folder {}: {}", text::quoted(path.parent_path()), ec.message());
    }
    struct stat st;
    // Only a regular file is deleted, so a path such as /dev/null is left in place. With a limit
    // of 40,000, a file of 39,999 bytes is kept and one of 40,000 is not.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= max_bytes) {
        ::unlink(path.c_str());
    }
    const int fd = open_log(path, false);
    if (fd < 0)
        return fail(kind_of_errno(errno), "Cannot open log file {}: {}", text::quoted(path), os_error_text(errno));
    return RotatingFile(std::move(path), max_bytes, fd);
}

// The source is left with descriptor -1, so its destructor neither flushes nor closes what now
// belongs to this object.
RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        max_bytes_ = other.max_bytes_;
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

// After a failed open, fd_ stays negative; the next flush() with pending bytes sees that and tries
// to open the path again.
Status RotatingFile::reopen(bool truncate) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = open_log(path_, truncate);
    if (fd_ < 0)
        return fail(kind_of_errno(errno), "Cannot open log file {}: {}", text::quoted(path_), os_error_text(errno));
    return ok();
}

Status RotatingFile::flush() {
    if (pending_.empty()) return ok();
    // Whatever happens below, these bytes are handed over only once.
    const std::string data = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();

    // Someone may have deleted or replaced the file under us: write to the
    // file that the path names, not to an orphaned inode.
    struct stat by_path, by_fd;
    // Device and inode together identify a file. After a rename, the descriptor still follows the
    // old inode while the path names another file or none.
    const bool same = fd_ >= 0 && ::stat(path_.c_str(), &by_path) == 0 && ::fstat(fd_, &by_fd) == 0 &&
                      by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
    // Opened without truncating, since a file that now stands at the path may already hold
    // records.
    if (!same) KTRY(reopen(false));
    if (::fstat(fd_, &by_fd) != 0)
        return fail(kind_of_errno(errno), "Cannot read log file size: {}", os_error_text(errno));

    const auto size = static_cast<std::uint64_t>(by_fd.st_size);
    // With a limit of 40,000 and 39,950 bytes in the file, 50 more still fit, while 51 start a new
    // file.
    if (size > 0 && size + data.size() > max_bytes_) {
        ::unlink(path_.c_str());
        // Truncating also empties the old file if the unlink did not remove it.
        KTRY(reopen(true));
    }

    std::size_t done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so the loop goes on from `done`.
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A return of 0 sets no errno, so EIO stands in for it.
            return fail(kind_of_errno(n < 0 ? errno : EIO), "Cannot write log file {}: {}", text::quoted(path_),
                        os_error_text(n < 0 ? errno : EIO));
        }
    }
    return ok();
}

// ---------------------------------------------------------------------------
// The process-wide facility

namespace {

struct Facility {
    std::mutex mutex;
    std::atomic<int> level{static_cast<int>(Level::Warn)};
    bool to_stdout = true;
    std::function<TimePoint()> clock;
    std::optional<RotatingFile> file;
};

// Never destroyed: records written during static destruction still work.
Facility& facility() {
    static Facility* f = new Facility();
    return *f;
}

}  // namespace

Status init(Config config) {
    Facility& f = facility();
    std::optional<RotatingFile> file;
    // Opened before the lock is taken or any setting changes: if this fails, the earlier
    // configuration stays in force.
    if (config.file) file.emplace(KTRY(RotatingFile::open(*config.file, config.max_file_bytes)));
    std::lock_guard<std::mutex> l(f.mutex);
    // Move assignment closes the old descriptor without writing its pending bytes, so they are
    // flushed first.
    if (f.file) (void)f.file->flush();
    f.file = std::move(file);
    f.to_stdout = config.to_stdout;
    f.clock = std::move(config.clock);
    f.level.store(static_cast<int>(config.level), std::memory_order_relaxed);
    return ok();
}

void shutdown() {
    Facility& f = facility();
    std::lock_guard<std::mutex> l(f.mutex);
    // The destructor flushes and closes the file.
    f.file.reset();
}

// Lower numbers are more severe: at Info (3), Warn (2) passes and Debug (4) does not.
bool enabled(Level level) { return static_cast<int>(level) <= facility().level.load(std::memory_order_relaxed); }

void set_level(Level level) { facility().level.store(static_cast<int>(level), std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    Facility& f = facility();
    std::lock_guard<std::mutex> l(f.mutex);
    // The clock runs with the mutex held, so it must not write a log record itself: std::mutex
    // cannot be locked twice by one thread.
    const TimePoint now = f.clock ? f.clock() : std::chrono::system_clock::now();
    const std::string line = format_record(now, target, level, message);
    if (f.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Standard output is usually fully buffered when it is a pipe or a file; without this,
        // lines would appear late.
        std::fflush(stdout);
    }
    if (f.file) {
        // Each record is written through at once, so a crash loses nothing.
        f.file->append(line);
        (void)f.file->flush();
    }
}

void flush() {
    Facility& f = facility();
    std::lock_guard<std::mutex> l(f.mutex);
    if (f.file) (void)f.file->flush();
}

std::optional<std::filesystem::path> file_path() {
    Facility& f = facility();
    std::lock_guard<std::mutex> l(f.mutex);
    if (!f.file) return std::nullopt;
    // The path is copied out under the lock, because init() or shutdown() may destroy the file
    // object afterwards.
    return f.file->path();
}

}  // namespace korvel::log
