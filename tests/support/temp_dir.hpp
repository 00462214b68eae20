// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// The bytes of a text, as a writer takes them.
inline std::span<const std::byte> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// A chain of folders below `parent` that ends in one whose full path is too
// long for the system to open by name ("File name too long", root included),
// holding the file "clip.mov". Made and removed one folder at a time through
// descriptors, so the test's temporary folder can be removed afterwards.
class FolderTooLongToOpen {
public:
    explicit FolderTooLongToOpen(const std::filesystem::path& parent);
    ~FolderTooLongToOpen();
    FolderTooLongToOpen(const FolderTooLongToOpen&) = delete;
    FolderTooLongToOpen& operator=(const FolderTooLongToOpen&) = delete;

    // The first folder of the chain (below `parent`).
    const std::filesystem::path& top() const { return chain_.front(); }
    // The last one, which cannot be opened by its path.
    const std::filesystem::path& path() const { return chain_.back(); }

private:
    std::vector<std::filesystem::path> chain_;
    std::vector<int> fds_;  // fds_[0] is `parent`, fds_[i] the folder chain_[i - 1]
};

}  // namespace korvel::test
