// How much of a file sits in the page cache: lets tests check that written
// copies are dropped from the cache, so their verification reads the drive.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvel::test {

// Resident pages of the file, or none where that cannot be told (tmpfs keeps
// every page in memory by nature).
inline std::optional<std::size_t> resident_pages(const std::filesystem::path& file) {
    struct statfs fs {};
    if (::statfs(file.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end <= 0) {
        ::close(fd);
        return end == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    }
    const auto size = static_cast<std::size_t>(end);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return std::nullopt;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((size + page - 1) / page);
    const int rc = ::mincore(map, size, vec.data());
    ::munmap(map, size);
    if (rc != 0) return std::nullopt;
    std::size_t n = 0;
    for (unsigned char v : vec) n += v & 1;
    return n;
}

}  // namespace korvel::test
