/*
 * Gives tests a scratch folder, simple whole-file reading and writing, and a folder chain deeper
 * than a path can name. TempDir creates its folder on construction and deletes the tree on
 * destruction, ignoring errors. The long chain is built and taken down through open descriptors,
 * each step naming just one folder relative to its parent.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvel::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders a test created removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symbolic links are left out because permissions() follows them and could change a folder
        // outside the tree. The iterator opens a folder only on the next increment, after its
        // access bits are restored.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // A bare name such as "a.txt" has no parent to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
// 200 bytes stays under the usual limit of 255 for a single name.
const std::string kLongName(200, 'd');
}

FolderTooLongToOpen::FolderTooLongToOpen(const std::filesystem::path& parent) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the parent of the long chain");
    fds_.push_back(fd);
    std::filesystem::path at = parent;
    // Each level adds 201 bytes, the name and a slash. With a PATH_MAX of 4096 and a 20-byte
    // parent, 20 levels give 4040 and the 21st gives 4241, which ends the loop.
    while (at.native().size() < PATH_MAX) {
        if (::mkdirat(fds_.back(), kLongName.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
        fd = ::openat(fds_.back(), kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("openat failed");
        fds_.push_back(fd);
        at /= kLongName;
        chain_.push_back(at);
    }
    // Opened relative to the last descriptor, as the full path is too long to use.
    const int file = ::openat(fds_.back(), "clip.mov", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, "x", 1) != 1) throw std::runtime_error("cannot write into the long chain");
    ::close(file);
}

FolderTooLongToOpen::~FolderTooLongToOpen() {
    (void)::unlinkat(fds_.back(), "clip.mov", 0);
    // Goes from the deepest folder up to index 1, since a folder must be empty to be removed.
    // Index 0 is the caller's parent folder, which is closed but kept.
    for (std::size_t i = fds_.size(); i-- > 1;) {
        ::close(fds_[i]);
        (void)::unlinkat(fds_[i - 1], kLongName.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
}

}  // namespace korvel::test
