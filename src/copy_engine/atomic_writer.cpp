#include "copy_engine/atomic_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hash/hash_engine.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::copy_engine {

namespace {

using hash_engine::io_error;

// Write-back is started for every this many bytes written, and the window
// before the newest one is waited for and dropped from the cache.
constexpr std::uint64_t kWriteBackWindow = 32u << 20;

// The longest file name the file systems Korvel writes to take, in bytes.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTempSuffix = ".tmp";

// Makes the folder's entries (the rename) durable. File systems that cannot
// synchronise a folder answer EINVAL; nothing more can be done there.
int sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = fsync_retrying(fd);
    ::close(fd);
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return err;
}

Error write_failure(const std::filesystem::path& temp, Error cause) {
    return Error(fmt::format("Failed to write to temp file: {}", text::quoted(temp)), std::move(cause));
}

}  // namespace

std::filesystem::path AtomicWriter::temp_path_for(const std::filesystem::path& final_path) {
    const std::string name = final_path.filename().native();
    if (name.size() + kTempSuffix.size() <= kNameMax) {
        std::filesystem::path temp = final_path;
        temp += kTempSuffix;
        return temp;
    }
    // A name too long to take the suffix: its first bytes (never half a
    // UTF-8 character), "~", a digest of the whole name, and ".tmp". The
    // same final path always gives the same temporary name.
    std::size_t keep = kNameMax - kTempSuffix.size() - 1 - 16;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) digest = (digest ^ c) * 0x100000001b3ull;
    return final_path.parent_path() /
           fmt::format("{}~{:016x}{}", std::string_view(name).substr(0, keep), digest, kTempSuffix);
}

Result<AtomicWriter> AtomicWriter::create(const std::filesystem::path& final_path, PlaceCheck check) {
    std::filesystem::path temp = temp_path_for(final_path);
    if (check) KTRY(check(final_path, -1));
    const std::filesystem::path parent = temp.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(Error(fmt::format("Failed to create parent directory: {}", text::quoted(parent)),
                              io_error(ec.value())));
    }
    // A stale temporary path that is a symbolic link must not make the copy
    // overwrite whatever the link points at (O_NOFOLLOW), and one that is a
    // FIFO or a device must neither block the copy nor receive it.
    auto create_failed = [&](Error cause) {
        return fail(Error(fmt::format("Failed to create temp file: {}", text::quoted(temp)), std::move(cause)));
    };
    int fd;
    do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return create_failed(io_error(errno));
    // Whatever is there when it is not a regular file is not ours to remove.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return create_failed(io_error(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return create_failed(Error(ErrorKind::Refused, "Not a regular file"));
    }
    if (check)
        if (Status there = check(final_path, fd); !there) {
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(std::move(there).error());
        }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return AtomicWriter(std::move(temp), final_path, fd, std::move(check));
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      final_path_(std::move(other.final_path_)),
      fd_(std::exchange(other.fd_, -1)),
      check_(std::move(other.check_)),
      bytes_written_(other.bytes_written_),
      finished_(std::exchange(other.finished_, true)),
      write_back_started_(other.write_back_started_),
      write_back_done_(other.write_back_done_),
      write_back_supported_(other.write_back_supported_) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
    if (this != &other) {
        if (!finished_) discard();
        temp_path_ = std::move(other.temp_path_);
        final_path_ = std::move(other.final_path_);
        fd_ = std::exchange(other.fd_, -1);
        check_ = std::move(other.check_);
        bytes_written_ = other.bytes_written_;
        finished_ = std::exchange(other.finished_, true);
        write_back_started_ = other.write_back_started_;
        write_back_done_ = other.write_back_done_;
        write_back_supported_ = other.write_back_supported_;
    }
    return *this;
}

AtomicWriter::~AtomicWriter() {
    if (!finished_) discard();
}

void AtomicWriter::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_path_.c_str());  // a failure leaves nothing more to do
    finished_ = true;
}

Status AtomicWriter::write(std::span<const std::byte> data) {
    if (fd_ < 0) return fail("AtomicWriter already consumed");
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(write_failure(temp_path_, io_error(errno)));
        }
        if (n == 0) return fail(write_failure(temp_path_, Error(ErrorKind::Io, "failed to write whole buffer")));
        done += static_cast<std::size_t>(n);
    }
    bytes_written_ += data.size();
    if (write_back_supported_ && bytes_written_ - write_back_started_ >= kWriteBackWindow) return start_write_back();
    return ok();
}

Status AtomicWriter::start_write_back() {
    const auto offset = static_cast<off64_t>(write_back_started_);
    const auto length = static_cast<off64_t>(bytes_written_ - write_back_started_);
    if (::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE) != 0) {
        if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) {
            write_back_supported_ = false;  // the final fsync does all the work
            return ok();
        }
        return fail(write_failure(temp_path_, io_error(errno)));
    }
    write_back_started_ = bytes_written_;
    // Wait for the window before this one: this keeps the drive busy while
    // bounding the dirty pages of one copy to two windows. A write-back
    // error seen here is this copy's failure (the kernel may not report it
    // again to the final fsync).
    if (static_cast<std::uint64_t>(offset) > write_back_done_) {
        const auto done = static_cast<off64_t>(write_back_done_);
        if (::sync_file_range(fd_, done, offset - done,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return fail(write_failure(temp_path_, io_error(errno)));
        ::posix_fadvise(fd_, done, offset - done, POSIX_FADV_DONTNEED);
        write_back_done_ = static_cast<std::uint64_t>(offset);
    }
    return ok();
}

Status AtomicWriter::finalize() && {
    if (fd_ < 0) return fail("AtomicWriter already consumed");
    if (const int err = fsync_retrying(fd_)) {
        discard();
        return fail(io_error(err));
    }
    // The data is on the medium: drop its pages so that the verification
    // that follows reads the drive.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        return fail(io_error(err));
    }
    // Checked as late as it can be: a drive that left during the copy must
    // not have its file renamed onto whatever now lies at that path.
    if (check_)
        if (Status there = check_(final_path_, -1); !there) {
            discard();
            return there;
        }
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
        const int err = errno;
        discard();
        return fail(Error(fmt::format("Failed to rename {} -> {}", text::quoted(temp_path_), text::quoted(final_path_)),
                          io_error(err)));
    }
    // From here the temporary path is no longer ours to remove.
    finished_ = true;
    if (const int err = sync_folder(final_path_.parent_path())) return fail(io_error(err));
    return ok();
}

void AtomicWriter::abort() && { discard(); }

}  // namespace korvel::copy_engine
