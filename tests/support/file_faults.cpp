/*
 * Puts a call to its installed fault first: an errno value from the fault becomes the call's
 * failure and the real call is not made, while no value, or no fault, passes it on to
 * FileCallsWrapper. stat_path differs, as its call is made first and only reported. Calls that
 * name something below a folder have its path worked out by path_below, and only when a fault is
 * there to receive it.
 */
#include "support/file_faults.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korvel::test {

namespace fs = std::filesystem;

fs::path path_below(const files::Folder& folder, std::string_view rel) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.fd());
    // readlink writes no terminating zero, so the string is built from the length n. If it fails,
    // the folder part is empty and `rel` comes back alone.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const fs::path here = n > 0 ? fs::path(std::string(target, static_cast<std::size_t>(n))) : fs::path();
    // An empty `rel` is handled apart because joining it would add a slash: "/d" / "" is "/d/".
    return rel.empty() ? here : here / fs::path(rel);
}

Result<std::size_t> FileFaults::write(int fd, const fs::path& path, std::uint64_t offset,
                                      std::span<const std::byte> data) const {
    // Only the last part of the path counts: "a.jpg.tmp" is put to the fault, "a.jpg" is not.
    if (write_fault && path.filename().native().ends_with(".tmp"))
        if (const auto err = write_fault(path, offset)) return fail(os_error(*err));
    return FileCallsWrapper::write(fd, path, offset, data);
}

Result<std::size_t> FileFaults::read(int fd, const fs::path& path, std::uint64_t offset,
                                     std::span<std::byte> into) const {
    if (read_fault)
        if (const auto err = read_fault(path, offset)) return fail(os_error(*err));
    return FileCallsWrapper::read(fd, path, offset, into);
}

Result<UniqueFd> FileFaults::create_file(const files::Folder& folder, std::string_view name, int flags,
                                         mode_t mode) const {
    if (create_fault)
        if (const auto err = create_fault(path_below(folder, name))) return fail(os_error(*err));
    return FileCallsWrapper::create_file(folder, name, flags, mode);
}

Result<UniqueFd> FileFaults::open_file(const files::Folder& folder, std::string_view rel, int flags) const {
    if (open_fault)
        if (const auto err = open_fault(path_below(folder, rel))) return fail(os_error(*err));
    return FileCallsWrapper::open_file(folder, rel, flags);
}

Result<bool> FileFaults::remove_file(const files::Folder& folder, std::string_view name) const {
    if (remove_fault)
        if (const auto err = remove_fault(path_below(folder, name))) return fail(os_error(*err));
    return FileCallsWrapper::remove_file(folder, name);
}

Result<UniqueFd> FileFaults::open_folder(const files::Folder& folder, std::string_view rel, bool create) const {
    // With `create` the fault is asked even if the folder already exists; without it, never.
    if (create && make_folder_fault)
        if (const auto err = make_folder_fault(path_below(folder, rel))) return fail(os_error(*err));
    return FileCallsWrapper::open_folder(folder, rel, create);
}

// Returns the fault's errno value as a plain int, not wrapped in a Result as the other calls do.
int FileFaults::sync_file(int fd, const fs::path& path) const {
    if (sync_fault)
        if (const auto err = sync_fault(path)) return *err;
    return FileCallsWrapper::sync_file(fd, path);
}

Result<struct stat> FileFaults::stat_path(const fs::path& path, bool nofollow) const {
    auto st = FileCallsWrapper::stat_path(path, nofollow);
    if (stat_seen) stat_seen(path, st.has_value());
    return st;
}

}  // namespace korvel::test
