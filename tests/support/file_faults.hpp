// File calls for tests (files/file_calls.hpp): the system's calls, each first
// put to the fault a test installed for it, which may fail the call, hold it
// until the test lets it go, or act at that moment (change a source file,
// cancel the run). A test hands them to what it drives (a copy's control, a
// run, the application state) before it starts, and installs its faults
// before that too: they are read from every thread of a run, never changed
// while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "files/file_calls.hpp"
#include "files/folder.hpp"

namespace korvel::test {

// The path `rel` below `folder` as the system names the folder now (through
// its descriptor); the folder's own for "".
std::filesystem::path path_below(const files::Folder& folder, std::string_view rel);

class FileFaults : public files::FileCallsWrapper {
public:
    // An errno value to fail the call with, or none to let it through.
    using Fault = std::function<std::optional<int>(const std::filesystem::path& path)>;
    using WriteFault = std::function<std::optional<int>(const std::filesystem::path& path, std::uint64_t offset)>;

    // Each write of a temporary copy (a file whose name ends in ".tmp"),
    // with the file's path and the offset it writes at.
    WriteFault write_fault;
    // Each read of an open file (a source read, a copy read back), with the
    // file's path and the offset it reads at, before the read is made.
    WriteFault read_fault;
    // Each file made below a held folder (a copy's temporary file among
    // them), with its path.
    Fault create_fault;
    // Each file below a held folder opened to be read (a copy read back).
    Fault open_fault;
    // Each removal of a file below a held folder.
    Fault remove_fault;
    // Each folder below a held folder opened to be made where it is missing.
    Fault make_folder_fault;
    // Each synchronisation of an open file (fsync), with the file's path.
    Fault sync_fault;
    // Told of each look at a file by its path (a source file's stat), once
    // it has answered, with the path and whether the file was found.
    std::function<void(const std::filesystem::path& path, bool found)> stat_seen;

    Result<std::size_t> write(int fd, const std::filesystem::path& path, std::uint64_t offset,
                              std::span<const std::byte> data) const override;
    Result<std::size_t> read(int fd, const std::filesystem::path& path, std::uint64_t offset,
                             std::span<std::byte> into) const override;
    Result<UniqueFd> create_file(const files::Folder& folder, std::string_view name, int flags,
                                 mode_t mode) const override;
    Result<UniqueFd> open_file(const files::Folder& folder, std::string_view rel, int flags) const override;
    Result<bool> remove_file(const files::Folder& folder, std::string_view name) const override;
    Result<UniqueFd> open_folder(const files::Folder& folder, std::string_view rel, bool create) const override;
    int sync_file(int fd, const std::filesystem::path& path) const override;
    Result<struct stat> stat_path(const std::filesystem::path& path, bool nofollow) const override;
};

}  // namespace korvel::test
