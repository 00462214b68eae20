#include "files/folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "files/file_calls.hpp"

namespace korvel::files {

namespace fs = std::filesystem;

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Folder::Folder(UniqueFd fd, std::shared_ptr<const FileCalls> calls) : fd_(std::move(fd)), calls_(std::move(calls)) {}

const FileCalls& Folder::calls() const { return calls_or_system(calls_); }

const std::shared_ptr<const FileCalls>& Folder::shared_calls() const { return calls_ ? calls_ : FileCalls::system(); }

Result<Folder> adopt_folder(UniqueFd fd) {
    if (fd.get() < 0) return fail(ErrorKind::Refused, "No folder");
    return Folder(std::move(fd), nullptr);
}

Result<Folder> Folder::open(const fs::path& path, std::shared_ptr<const FileCalls> calls) {
    UniqueFd fd = KTRY(calls_or_system(calls).open(path));
    return Folder(std::move(fd), std::move(calls));
}

Result<Folder> Folder::open_or_create(const fs::path& path, std::shared_ptr<const FileCalls> calls) {
    UniqueFd fd = KTRY(calls_or_system(calls).open_or_create(path));
    return Folder(std::move(fd), std::move(calls));
}

FolderId Folder::id() const {
    struct stat st {};
    if (!is_open() || ::fstat(fd(), &st) != 0) return {};
    return FolderId{st.st_dev, st.st_ino};
}

std::vector<FolderId> Folder::lineage() const {
    std::vector<FolderId> out;
    struct stat st {};
    if (!is_open() || ::fstat(fd(), &st) != 0) return out;
    out.push_back(FolderId{st.st_dev, st.st_ino});
    UniqueFd current(::openat(fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Bounded: a tree deeper than this is not a real one.
    for (int depth = 0; depth < 4096 && current.get() >= 0; ++depth) {
        UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0 || ::fstat(up.get(), &st) != 0) break;
        const FolderId id{st.st_dev, st.st_ino};
        if (id == out.back()) break;  // the top of the tree is its own parent
        out.push_back(id);
        current = std::move(up);
    }
    return out;
}

Result<Folder> Folder::open_folder(std::string_view rel, bool create) const {
    UniqueFd fd = KTRY(calls().open_folder(*this, rel, create));
    return Folder(std::move(fd), calls_);
}

Result<UniqueFd> Folder::create_file(std::string_view name, int flags, mode_t mode) const {
    return calls().create_file(*this, name, flags, mode);
}

Result<UniqueFd> Folder::open_file(std::string_view rel, int flags) const {
    return calls().open_file(*this, rel, flags);
}

Status Folder::rename(std::string_view from, std::string_view to, bool replace) const {
    return calls().rename(*this, from, to, replace);
}

Result<bool> Folder::remove_file(std::string_view name) const { return calls().remove_file(*this, name); }

std::optional<struct stat> Folder::stat(std::string_view rel, bool nofollow) const {
    return calls().stat(*this, rel, nofollow);
}

Result<struct statvfs> Folder::space() const { return calls().space(*this); }

int Folder::sync() const { return calls().sync(*this); }

Result<std::vector<std::string>> Folder::list() const { return calls().list(*this); }

FolderPlace FolderPlace::of(const fs::path& given) {
    FolderPlace place;
    fs::path path = given.lexically_normal();
    std::vector<std::string> missing;
    for (;;) {
        if (auto folder = Folder::open(path)) {
            place.lineage = folder->lineage();
            place.missing.assign(missing.rbegin(), missing.rend());
            return place;
        }
        const fs::path up = path.parent_path();
        std::string name = path.filename().native();
        if (up.empty() || up == path) return place;
        if (!name.empty()) missing.push_back(std::move(name));
        path = up;
    }
}

bool FolderPlace::same(const FolderPlace& a, const FolderPlace& b) {
    return a.known() && b.known() && a.lineage.front() == b.lineage.front() && a.missing == b.missing;
}

bool FolderPlace::same_or_inside(const FolderPlace& inner, const FolderPlace& outer) {
    if (!inner.known() || !outer.known()) return false;
    if (outer.missing.empty())
        return std::find(inner.lineage.begin(), inner.lineage.end(), outer.lineage.front()) != inner.lineage.end();
    // A folder not made yet holds only what would be made below it.
    return inner.lineage.front() == outer.lineage.front() && inner.missing.size() >= outer.missing.size() &&
           std::equal(outer.missing.begin(), outer.missing.end(), inner.missing.begin());
}

}  // namespace korvel::files
