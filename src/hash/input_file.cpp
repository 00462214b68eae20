#include "hash/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::hash_engine {

Error io_error(int errnum) { return os_error(errnum); }

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular
    // files are read: a FIFO or a device could block or never end.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error(errno));
    return adopt(fd);
}

Result<InputFile> InputFile::adopt(int fd) {
    InputFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Refused, "Not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvel::hash_engine
