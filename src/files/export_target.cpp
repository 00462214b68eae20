#include "files/export_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvel::export_target {

namespace fs = std::filesystem;

namespace {

Error refused(std::string text) { return Error(ErrorKind::Refused, std::move(text)); }

bool in_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// Whether the permission bits let this user do `what` (S_IWUSR, optionally
// with S_IXUSR), by the owner, group or other class the user falls into.
// Root is judged like anyone else: an export run as root must not take a
// file (or a folder) its owner has not opened to others.
bool bits_allow(const struct stat& st, mode_t user_bits) {
    const mode_t group_bits = user_bits >> 3;
    const mode_t other_bits = user_bits >> 6;
    if (st.st_uid == ::geteuid()) return (st.st_mode & user_bits) == user_bits;
    if (in_group(st.st_gid)) return (st.st_mode & group_bits) == group_bits;
    return (st.st_mode & other_bits) == other_bits;
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

Status check(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(refused("The export path holds a NUL character; choose another name"));
    if (path.empty()) return fail(refused("No export path was given"));
    const fs::path target{std::string(path)};
    if (!target.is_absolute())
        return fail(
            refused(fmt::format("The export path {} is not a full path (it must start with /)", text::quoted(path))));

    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(refused(fmt::format("{} exists and is {}: an export only replaces a regular file",
                                            text::quoted(path), kind_of(st.st_mode))));
        if (!bits_allow(st, S_IWUSR))
            return fail(refused(
                fmt::format("{} is not writable by you (a read-only file or another user's file); choose another name",
                            text::quoted(path))));
        return ok();
    }
    const int err = errno;
    if (err != ENOENT) return fail(refused(fmt::format("Cannot use {}: {}", text::quoted(path), std::strerror(err))));

    // A dangling symbolic link would create its target elsewhere.
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0)
        return fail(refused(fmt::format("{} is a symbolic link to nothing; choose another name", text::quoted(path))));

    // A folder that is not there is no danger: the export's own write fails
    // with its own text.
    const fs::path folder = target.parent_path();
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return ok();
    if (!S_ISDIR(dir.st_mode)) return fail(refused(fmt::format("{} is not a folder", text::quoted(folder))));
    if (!bits_allow(dir, S_IWUSR | S_IXUSR))
        return fail(
            refused(fmt::format("The folder {} is not writable by you; choose another folder", text::quoted(folder))));
    return ok();
}

Status check(const fs::path& path) { return check(std::string_view(path.native())); }

}  // namespace korvel::export_target
