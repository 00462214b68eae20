// The file calls of an offload, as one seam a test can wrap.
//
// Every call a run makes on its files goes through one FileCalls: on the
// source its listing, its stats and its reads; below each destination's
// held folder the folders and temporary files made, the writes, the
// synchronisations, the renames, the removals, the stats, the listings and
// the read-backs. The program uses system(): each call is what the held
// descriptors of files::Folder, the atomic writer, the input files of the
// hash engine and the walk of a folder tree make of it, system call for
// system call (retried where a signal interrupts one), and nothing more.
//
// A test wraps the calls: FileCallsWrapper hands every call on to the calls
// it wraps, and a test derives from it and overrides only the calls it
// fails, holds or watches (the n-th write fails, a read comes back short, a
// synchronisation fails, a name is gone, a call waits until the test lets
// it go).
//
// What is opened through a FileCalls keeps going through it: a Folder made
// by these calls makes every call on itself, and on the folders opened
// below it, through the same calls, and so do the files it opens for the
// code that reads and writes them (copy_engine::AtomicWriter, the hash
// engine's InputFile).
//
// The calls are those of the system, one level up at most: which file is
// written where, when and how a copy is made durable (each file on its own,
// or its file system in rounds), which names a drive refuses and which
// cached pages are dropped before a read-back stay with the code above them
// (the atomic writer, its sync group and device cache, the run's
// destinations), the same whatever wraps the calls. The run's own drop of a
// file's pages before it reads the file again (drop_cached) is one of the
// calls; the copy and hash engines' hints to the cache while they stream a
// file are not.
//
// Failures are the system's (os_error: "No such file or directory (os error
// 2)", of the kind its errno tells), as the callers have always had them.
// Every call blocks; every call may be made from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace korvel::files {

class Folder;

class FileCalls {
public:
    virtual ~FileCalls() = default;

    // The system's own calls: what the program uses.
    static const std::shared_ptr<const FileCalls>& system();

    // --- folders and files reached by their paths

    // The folder at `path` (links followed), as an O_PATH descriptor
    // (what Folder::open holds).
    virtual Result<UniqueFd> open(const std::filesystem::path& path) const = 0;
    // The same, making the folder (and its missing ancestors) first where it
    // does not exist, as Folder::open_or_create words it.
    virtual Result<UniqueFd> open_or_create(const std::filesystem::path& path) const = 0;
    // The file at `path` opened read-only without waiting (O_NONBLOCK: a
    // FIFO there does not wait for a writer), links followed.
    virtual Result<UniqueFd> open_to_read(const std::filesystem::path& path) const = 0;
    // What `path` is (links followed unless `nofollow`).
    virtual Result<struct stat> stat_path(const std::filesystem::path& path, bool nofollow) const = 0;
    // The listing of the folder `path` (std::filesystem's, entry by entry);
    // `ec` tells why it could not be opened.
    virtual std::filesystem::directory_iterator list_path(const std::filesystem::path& path,
                                                          std::error_code& ec) const = 0;

    // --- below a held folder: the calls of files::Folder, which see there
    // what they mean and answer as they do

    virtual Result<UniqueFd> open_folder(const Folder& folder, std::string_view rel, bool create) const = 0;
    virtual Result<UniqueFd> create_file(const Folder& folder, std::string_view name, int flags, mode_t mode) const = 0;
    virtual Result<UniqueFd> open_file(const Folder& folder, std::string_view rel, int flags) const = 0;
    virtual Status rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const = 0;
    virtual Result<bool> remove_file(const Folder& folder, std::string_view name) const = 0;
    // None, with errno telling why, when it cannot be read.
    virtual std::optional<struct stat> stat(const Folder& folder, std::string_view rel, bool nofollow) const = 0;
    virtual Result<struct statvfs> space(const Folder& folder) const = 0;
    virtual int sync(const Folder& folder) const = 0;
    virtual Result<std::vector<std::string>> list(const Folder& folder) const = 0;

    // --- open files, each known by `path` (as messages name it; what a test
    // tells files apart by) and read or written at `offset` (the bytes its
    // reader or writer has read or written before: the file's own offset)

    // fstat(2): what the open file is now.
    virtual Result<struct stat> stat_open(int fd, const std::filesystem::path& path) const = 0;
    // One read(2) into `into`: the bytes read, 0 at the end.
    virtual Result<std::size_t> read(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                     std::span<std::byte> into) const = 0;
    // One write(2) of `data`: the bytes written (possibly fewer).
    virtual Result<std::size_t> write(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                      std::span<const std::byte> data) const = 0;
    // fsync(2): 0, or the errno of the failure.
    virtual int sync_file(int fd, const std::filesystem::path& path) const = 0;
    // sync_file_range(2) of the bytes at `offset` (`length` 0: to the end)
    // with `flags`: 0, or the errno of the failure.
    virtual int sync_range(int fd, const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                           unsigned flags) const = 0;
    // syncfs(2) of the file system that holds `fd`: 0, or the errno.
    virtual int sync_file_system(int fd) const = 0;
    // posix_fadvise(2) POSIX_FADV_DONTNEED of the whole file: its clean
    // pages leave the page cache, so its next read comes from the medium.
    // 0, or the errno of the failure.
    virtual int drop_cached(int fd, const std::filesystem::path& path) const = 0;
};

// The calls of `calls` (the system's when null).
inline const FileCalls& calls_or_system(const std::shared_ptr<const FileCalls>& calls) {
    return calls ? *calls : *FileCalls::system();
}

// Hands every call on to the calls it wraps (the system's by default): the
// base of a test's calls that overrides only some of them. An override
// calls FileCallsWrapper::<call> (or target()) to make the call after all.
class FileCallsWrapper : public FileCalls {
public:
    explicit FileCallsWrapper(std::shared_ptr<const FileCalls> target = FileCalls::system())
        : target_(std::move(target)) {}

    const FileCalls& target() const { return *target_; }

    Result<UniqueFd> open(const std::filesystem::path& path) const override;
    Result<UniqueFd> open_or_create(const std::filesystem::path& path) const override;
    Result<UniqueFd> open_to_read(const std::filesystem::path& path) const override;
    Result<struct stat> stat_path(const std::filesystem::path& path, bool nofollow) const override;
    std::filesystem::directory_iterator list_path(const std::filesystem::path& path,
                                                  std::error_code& ec) const override;

    Result<UniqueFd> open_folder(const Folder& folder, std::string_view rel, bool create) const override;
    Result<UniqueFd> create_file(const Folder& folder, std::string_view name, int flags, mode_t mode) const override;
    Result<UniqueFd> open_file(const Folder& folder, std::string_view rel, int flags) const override;
    Status rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const override;
    Result<bool> remove_file(const Folder& folder, std::string_view name) const override;
    std::optional<struct stat> stat(const Folder& folder, std::string_view rel, bool nofollow) const override;
    Result<struct statvfs> space(const Folder& folder) const override;
    int sync(const Folder& folder) const override;
    Result<std::vector<std::string>> list(const Folder& folder) const override;

    Result<struct stat> stat_open(int fd, const std::filesystem::path& path) const override;
    Result<std::size_t> read(int fd, const std::filesystem::path& path, std::uint64_t offset,
                             std::span<std::byte> into) const override;
    Result<std::size_t> write(int fd, const std::filesystem::path& path, std::uint64_t offset,
                              std::span<const std::byte> data) const override;
    int sync_file(int fd, const std::filesystem::path& path) const override;
    int sync_range(int fd, const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                   unsigned flags) const override;
    int sync_file_system(int fd) const override;
    int drop_cached(int fd, const std::filesystem::path& path) const override;

private:
    std::shared_ptr<const FileCalls> target_;
};

}  // namespace korvel::files
