#include "copy_engine/atomic_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "hash/input_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::copy_engine {

namespace {

using hash_engine::io_error;
namespace fs = std::filesystem;

// Write-back is started for every this many bytes written, and the window
// before the newest one is waited for and dropped from the cache.
constexpr std::uint64_t kWriteBackWindow = 32u << 20;

// The longest file name the file systems Korvel writes to take, in bytes.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTempSuffix = ".tmp";

Error write_failure(const fs::path& temp, Error cause) {
    return Error(fmt::format("Failed to write to temp file: {}", text::quoted(temp)), std::move(cause));
}

}  // namespace

Result<UniqueFd> DestFile::open_to_read(int flags) const {
    if (open_for_read) return open_for_read(*this, flags);
    if (!root) return fail(hash_engine::io_error(ENOENT));
    return root->open_file(rel, flags);
}

Error DestFile::name_failure(std::string_view name, Error failure) const {
    const int err = failure.system_errno();
    if (name_rules_drive.empty() || (err != EINVAL && err != EILSEQ && err != ENAMETOOLONG && err != ENOENT))
        return failure;
    return Error(ErrorKind::BadName,
                 fmt::format("{} cannot be stored on {}: its file system does not allow this name",
                             text::quoted(std::string(name)), name_rules_drive),
                 std::move(failure));
}

Result<DestFile> DestFile::at(const fs::path& path) {
    // The nearest folder above the file that can be opened; the rest of the
    // way is made below it.
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string rel = path.filename().native();
    for (;;) {
        auto opened = files::Folder::open(folder);
        if (opened) {
            DestFile dest;
            dest.root = std::make_shared<const files::Folder>(std::move(*opened));
            dest.rel = std::move(rel);
            dest.path = path;
            return dest;
        }
        if (!opened.error().is(ErrorKind::NotFound)) return fail(std::move(opened).error());
        const fs::path up = folder.parent_path();
        if (up.empty() || up == folder) return fail(std::move(opened).error());
        rel = folder.filename().native() + "/" + rel;
        folder = up;
    }
}

std::string AtomicWriter::temp_name_for(std::string_view name) {
    if (name.size() + kTempSuffix.size() <= kNameMax) return fmt::format("{}{}", name, kTempSuffix);
    // A name too long to take the suffix: its first bytes (never half a
    // UTF-8 character), "~", a digest of the whole name, and ".tmp". The
    // same final name always gives the same temporary name.
    std::size_t keep = kNameMax - kTempSuffix.size() - 1 - 16;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) digest = (digest ^ c) * 0x100000001b3ull;
    return fmt::format("{}~{:016x}{}", name.substr(0, keep), digest, kTempSuffix);
}

fs::path AtomicWriter::temp_path_for(const fs::path& final_path) {
    return final_path.parent_path() / temp_name_for(final_path.filename().native());
}

AtomicWriter::AtomicWriter(DestFile dest, files::Folder folder, std::string final_name, int fd)
    : dest_(std::move(dest)),
      folder_(std::move(folder)),
      final_name_(std::move(final_name)),
      temp_name_(temp_name_for(final_name_)),
      temp_path_(temp_path_for(dest_.path)),
      fd_(fd) {}

Result<AtomicWriter> AtomicWriter::create(const fs::path& final_path) { return create(KTRY(DestFile::at(final_path))); }

Result<AtomicWriter> AtomicWriter::create(DestFile dest) {
    if (dest.check) KTRY(dest.check());
    const auto [parent_rel, name] = files::split_last(dest.rel);
    auto folder = dest.root->open_folder(parent_rel, true);
    if (!folder)
        return fail(dest.name_failure(parent_rel, Error(fmt::format("Failed to create parent directory: {}",
                                                                    text::quoted(dest.path.parent_path())),
                                                        std::move(folder).error())));
    const fs::path temp = temp_path_for(dest.path);
    // A stale temporary path that is a symbolic link must not make the copy
    // overwrite whatever the link points at (O_NOFOLLOW), and one that is a
    // FIFO or a device must neither block the copy nor receive it.
    auto create_failed = [&](Error cause) {
        return fail(dest.name_failure(dest.rel, Error(fmt::format("Failed to create temp file: {}", text::quoted(temp)),
                                                      std::move(cause))));
    };
    const std::string temp_name = temp_name_for(name);
    auto opened = folder->create_file(temp_name, O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (!opened) return create_failed(std::move(opened).error());
    UniqueFd fd = std::move(*opened);
    // Whatever is there when it is not a regular file is not ours to remove.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return create_failed(io_error(errno));
    if (!S_ISREG(st.st_mode)) return create_failed(Error(ErrorKind::Refused, "Not a regular file"));
    if (dest.check)
        if (Status there = dest.check(); !there) {
            fd.reset();
            (void)folder->remove_file(temp_name);
            return std::unexpected(std::move(there).error());
        }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::string final_name(name);
    return AtomicWriter(std::move(dest), std::move(*folder), std::move(final_name), fd.release());
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : dest_(std::move(other.dest_)),
      folder_(std::move(other.folder_)),
      final_name_(std::move(other.final_name_)),
      temp_name_(std::move(other.temp_name_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      bytes_written_(other.bytes_written_),
      finished_(std::exchange(other.finished_, true)),
      write_back_started_(other.write_back_started_),
      write_back_done_(other.write_back_done_),
      write_back_supported_(other.write_back_supported_),
      turn_(std::move(other.turn_)),
      turn_error_(std::move(other.turn_error_)) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
    if (this != &other) {
        if (!finished_) discard();
        dest_ = std::move(other.dest_);
        folder_ = std::move(other.folder_);
        final_name_ = std::move(other.final_name_);
        temp_name_ = std::move(other.temp_name_);
        temp_path_ = std::move(other.temp_path_);
        fd_ = std::exchange(other.fd_, -1);
        bytes_written_ = other.bytes_written_;
        finished_ = std::exchange(other.finished_, true);
        write_back_started_ = other.write_back_started_;
        write_back_done_ = other.write_back_done_;
        write_back_supported_ = other.write_back_supported_;
        turn_ = std::move(other.turn_);
        turn_error_ = std::move(other.turn_error_);
    }
    return *this;
}

AtomicWriter::~AtomicWriter() {
    // A file handed to its group is the group's until its batch is done.
    if (turn_) (void)dest_.sync_group->wait(std::exchange(turn_, nullptr));
    if (!finished_) discard();
}

void AtomicWriter::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (folder_.is_open()) (void)folder_.remove_file(temp_name_);  // a failure leaves nothing more to do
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
    if (fd_ < 0 && !turn_) return fail("AtomicWriter already consumed");
    if (!turn_ && !turn_error_ && !start_finalize()) return finalize_alone();
    if (turn_error_) {
        discard();
        return fail(std::move(*turn_error_));
    }
    Status done = dest_.sync_group->wait(std::exchange(turn_, nullptr));
    // Not moved into place: its temporary file goes.
    if (!done && !finished_) discard();
    if (done && dest_.device_cache) dest_.device_cache->copy_made_durable();
    return done;
}

bool AtomicWriter::start_finalize() {
    if (fd_ < 0 || turn_ || turn_error_ || !dest_.sync_group) return false;
    // The file's write-back is started, not waited for: the group's sync
    // waits for the data of every file of its round at once, and a round
    // whose sync fails synchronises each of its files alone, so that a
    // file's write errors are still told to it alone.
    if (::sync_file_range(fd_, write_back_started_, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
        errno != ESPIPE && errno != ENOSYS && errno != EOPNOTSUPP) {
        turn_error_ = io_error(errno);
        return true;
    }
    SyncGroup::Member member;
    member.place = [this] { return place(); };
    member.sync_alone = [this] { return fd_ >= 0 ? fsync_retrying(fd_) : 0; };
    member.folder = &folder_;
    turn_ = dest_.sync_group->submit(std::move(member));
    return true;
}

Status AtomicWriter::place(bool close_first) {
    // The data is on the medium: drop its pages so that the verification
    // that follows reads the drive.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    if (close_first && ::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(io_error(errno));
    // Checked as late as it can be: a file whose drive left during the copy
    // is not given its name there (the folder's descriptor still leads to
    // the drive that left, never to whatever now lies at its path).
    if (dest_.check) KTRY(dest_.check());
    // Where the copy may not replace anything, a file already at its name
    // (another copy of the job that a case-folding drive gives the same
    // name) fails the move instead of being replaced.
    if (Status moved = folder_.rename(temp_name_, final_name_, dest_.replace); !moved)
        return fail(dest_.name_failure(dest_.rel, Error(fmt::format("Failed to rename {} -> {}",
                                                                    text::quoted(temp_path_), text::quoted(dest_.path)),
                                                        std::move(moved).error())));
    // From here the temporary name is no longer ours to remove.
    finished_ = true;
    return ok();
}

Status AtomicWriter::finalize_alone() {
    if (const int err = fsync_retrying(fd_)) {
        discard();
        return fail(io_error(err));
    }
    if (Status placed = place(!dest_.each_file); !placed) {
        if (!finished_) discard();
        return placed;
    }
    // The file is in place: whatever fails from here fails the copy, whose
    // name now holds complete content.
    const UniqueFd file(std::exchange(fd_, -1));
    if (const int err = folder_.sync()) return fail(io_error(err));
    if (file.get() >= 0)
        if (const int err = fsync_retrying(file.get())) return fail(io_error(err));
    if (dest_.device_cache) dest_.device_cache->copy_made_durable();
    return ok();
}

void AtomicWriter::abort() && {
    if (turn_) (void)dest_.sync_group->wait(std::exchange(turn_, nullptr));
    if (!finished_) discard();
}

}  // namespace korvel::copy_engine
