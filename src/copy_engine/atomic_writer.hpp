// How every destination file comes into being: the bytes go to "<path>.tmp"
// (a shorter name where that one would be too long, see temp_path_for)
// beside the destination, which is synchronised to stable storage and only
// then renamed onto the destination; the folder is synchronised after the
// rename so the rename itself survives a power loss. A destination therefore
// is absent, holds its old content, or holds the complete new content. A
// writer that is aborted, fails to finalize or is destroyed unfinished
// removes its temporary file.
//
// Write-back of the temporary file starts while it is being written (every
// 32 MiB), so the final synchronisation only waits for the tail, and the
// written pages are dropped from the page cache once they are on the medium:
// a later read of the destination reads the drive, not this copy's cache.
//
// All calls block; a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "util/result.hpp"

namespace korvel::copy_engine {

// Asked before a writer creates its folders and temporary file (`fd` -1),
// once the temporary file is open (its descriptor), and again just before
// the file is moved into place (-1): whether the destination still lies on
// the drive the run began on. Its error ends the write, and the temporary
// file is removed. Empty: nothing is asked.
using PlaceCheck = std::function<Status(const std::filesystem::path& final_path, int fd)>;

class AtomicWriter {
public:
    // The destination path with ".tmp" appended to its last component
    // (clip.mov -> clip.mov.tmp, a.tmp -> a.tmp.tmp). A name that would then
    // pass the file system's limit of 255 bytes keeps only its first bytes
    // (whole UTF-8 characters), then "~", 16 hex digits of a digest of the
    // whole name and ".tmp", 255 bytes at most. Pure: the same destination
    // always gives the same temporary path.
    static std::filesystem::path temp_path_for(const std::filesystem::path& final_path);

    // Creates the missing parent folders and the temporary file (truncating
    // an older one; a symbolic link there is refused, never followed).
    // Errors: "Failed to create parent directory: {}", "Failed to create temp
    // file: {}" (quoted paths; the I/O error is the cause), or the error of
    // `check`.
    static Result<AtomicWriter> create(const std::filesystem::path& final_path, PlaceCheck check = {});

    AtomicWriter(AtomicWriter&& other) noexcept;
    AtomicWriter& operator=(AtomicWriter&& other) noexcept;
    AtomicWriter(const AtomicWriter&) = delete;
    AtomicWriter& operator=(const AtomicWriter&) = delete;
    // An unfinished writer removes its temporary file.
    ~AtomicWriter();

    // Writes all of `data`. Errors: "Failed to write to temp file: {}",
    // "AtomicWriter already consumed".
    Status write(std::span<const std::byte> data);

    // Synchronises the file, closes it, renames it onto the destination and
    // synchronises the folder. Consumes the writer: on failure its temporary
    // file is already gone. Synchronisation failures are the I/O error alone;
    // a failed rename is "Failed to rename {} -> {}"; a failed place check
    // is its own error, and nothing is renamed.
    Status finalize() &&;
    // Closes and removes the temporary file; never fails. Consumes the writer.
    void abort() &&;

    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& final_path() const { return final_path_; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    bool finished() const { return finished_; }
    // The open temporary file, or -1 once consumed.
    int fd() const { return fd_; }

private:
    AtomicWriter(std::filesystem::path temp, std::filesystem::path final_path, int fd, PlaceCheck check)
        : temp_path_(std::move(temp)), final_path_(std::move(final_path)), fd_(fd), check_(std::move(check)) {}
    Status start_write_back();
    void discard() noexcept;

    std::filesystem::path temp_path_;
    std::filesystem::path final_path_;
    int fd_ = -1;
    PlaceCheck check_;
    std::uint64_t bytes_written_ = 0;
    bool finished_ = false;
    // Write-back pacing: bytes handed to the kernel's write-back so far, and
    // whether the file system supports starting it early.
    std::uint64_t write_back_started_ = 0;
    std::uint64_t write_back_done_ = 0;
    bool write_back_supported_ = true;
};

}  // namespace korvel::copy_engine
