// How every destination file comes into being: the bytes go to a temporary
// file beside the destination ("<name>.tmp", a shorter name where that one
// would be too long, see temp_name_for), which is synchronised to stable
// storage and only then renamed onto the destination; the folder is
// synchronised after the rename so the rename itself survives a power loss.
// A destination that belongs to a sync group (its file system's) has these
// syncs made for many files at once (SyncGroup), in the same order.
// A destination therefore is absent, holds its old content, or holds the
// complete new content. A writer that is aborted, fails to finalize or is
// destroyed unfinished removes its temporary file.
//
// Every step goes through the descriptor of a folder the caller holds open
// (the destination's root): the missing folders are made with mkdirat, the
// temporary file with openat, the final name with renameat, the folder
// synchronised through its own descriptor. Whatever happens to the path that
// led to that folder meanwhile (a drive unmounted and its mount folder left
// empty), nothing is written anywhere else.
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "copy_engine/device_cache.hpp"
#include "copy_engine/sync_group.hpp"
#include "files/folder.hpp"
#include "util/result.hpp"

namespace korvel::copy_engine {

// Where one destination file goes: a folder held open (a destination's
// root) and the file's "/"-separated path below it.
struct DestFile {
    std::shared_ptr<const files::Folder> root;
    std::string rel;
    // The whole path, as results and messages name the file.
    std::filesystem::path path;
    // Asked before the folders and the temporary file are made, once the
    // temporary file is open, and again just before it is moved into place:
    // whether the destination's drive is still the one the run began on.
    // Its error ends the write and the temporary file is removed. Empty:
    // nothing is asked.
    std::function<Status()> check;
    // The files of its file system synchronised together with this one;
    // empty: it is synchronised on its own.
    std::shared_ptr<SyncGroup> sync_group;
    // Synchronised on its own because its file system is synchronised file
    // by file (no syncfs reaches its device): after the rename the folder,
    // then the file itself, are synchronised again, so that a file system
    // that cannot synchronise a folder alone (a FUSE pool, whose fsync of a
    // file commits the journal of the drive below it) still makes the
    // rename durable.
    bool each_file = false;
    // Whether the copy may take the place of a file already at its name (an
    // overwrite the user chose, a copy made again). False: a file there
    // fails the move into place, on every file system, whether or not its
    // rename can refuse to replace.
    bool replace = true;
    // The drive, as messages name it, when its file system has rules of its
    // own on names: a create or a rename it refuses for the name fails with
    // "{name} cannot be stored on {drive}: its file system does not allow
    // this name" (kind BadName). Empty: the system's failure as it is.
    std::string name_rules_drive;
    // The cache of the device under a FUSE driver, told of every copy made
    // durable (null: none to tell).
    std::shared_ptr<DeviceCache> device_cache;
    // On a pool that names the file below each of its files: a read-back
    // drops that file's cached pages too (drop_branch_pages).
    bool drop_branch_pages = false;
    // How the file is opened to be read back (its destination's way); empty:
    // `root->open_file(rel, flags)`.
    std::function<Result<UniqueFd>(const DestFile& file, int flags)> open_for_read;

    // Opens the file for reading, through open_for_read when it is set.
    Result<UniqueFd> open_to_read(int flags = 0) const;
    // The failure `failure` of a create or rename of `name` (its path below
    // the root) in the words of the drive's name rules, when the drive has
    // them and the system's errno says the name was refused; otherwise
    // `failure` as it is.
    Error name_failure(std::string_view name, Error failure) const;

    // A file reached by its path alone: its nearest existing folder is
    // opened and held as the root. Fails when no ancestor can be opened.
    static Result<DestFile> at(const std::filesystem::path& path);
};

class AtomicWriter {
public:
    // The temporary name of a destination file's name: the name with ".tmp"
    // appended (clip.mov -> clip.mov.tmp, a.tmp -> a.tmp.tmp). A name that
    // would then pass the file system's limit of 255 bytes keeps only its
    // first bytes (whole UTF-8 characters), then "~", 16 hex digits of a
    // digest of the whole name and ".tmp", 255 bytes at most. Pure: the same
    // name always gives the same temporary name. The one rule every reader of
    // temporary names follows.
    static std::string temp_name_for(std::string_view name);
    // The same for a whole path: the temporary file beside it.
    static std::filesystem::path temp_path_for(const std::filesystem::path& final_path);

    // Makes the missing folders below the root and the temporary file
    // (truncating an older one; a link there is refused, never followed).
    // Errors: "Failed to create parent directory: {}", "Failed to create
    // temp file: {}" (quoted paths; the system's error is the cause), a
    // name the drive refuses (DestFile::name_failure), or the error of the
    // file's check.
    static Result<AtomicWriter> create(DestFile dest);
    // The same for a file reached by its path (DestFile::at).
    static Result<AtomicWriter> create(const std::filesystem::path& final_path);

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
    // a failed rename is "Failed to rename {} -> {}"; a failed check is its
    // own error, and nothing is renamed. With a sync group the syncs are
    // the group's batch (start_finalize may have handed the file over).
    Status finalize() &&;
    // Starts the file's write-back and hands it to its sync group, so
    // that finalize() only waits for its batch: what a caller finishing
    // several files calls for each before waiting for any. False when the
    // destination has no group (finalize does all the work). The writer must
    // stay where it is until finalize().
    bool start_finalize();
    // Closes and removes the temporary file; never fails. Consumes the writer.
    void abort() &&;

    const std::filesystem::path& temp_path() const { return temp_path_; }
    const std::filesystem::path& final_path() const { return dest_.path; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    bool finished() const { return finished_; }
    // The open temporary file, or -1 once consumed.
    int fd() const { return fd_; }

private:
    AtomicWriter(DestFile dest, files::Folder folder, std::string final_name, int fd);
    Status start_write_back();
    Status finalize_alone();
    // Moves the synchronised file into place (the group's step for this
    // file), closing it first when `close_first`.
    Status place(bool close_first = true);
    void discard() noexcept;

    DestFile dest_;
    files::Folder folder_;    // the file's own folder, below the root
    std::string final_name_;  // the file's name in it
    std::string temp_name_;
    std::filesystem::path temp_path_;
    int fd_ = -1;
    std::uint64_t bytes_written_ = 0;
    bool finished_ = false;
    // Write-back pacing: bytes handed to the kernel's write-back so far, and
    // whether the file system supports starting it early.
    std::uint64_t write_back_started_ = 0;
    std::uint64_t write_back_done_ = 0;
    bool write_back_supported_ = true;
    // Handed to the sync group and not yet waited for; or the failure
    // that kept the file from being handed over.
    SyncGroup::Ticket turn_;
    std::optional<Error> turn_error_;
};

}  // namespace korvel::copy_engine
