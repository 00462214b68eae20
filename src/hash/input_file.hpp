// A regular file opened for one read pass, and the system's failures of
// reading it.
#pragma once

#include <filesystem>
#include <utility>

#include "util/result.hpp"

namespace korvel::hash_engine {

// Opened read-only with sequential read-ahead, closed on destruction. The
// open's failure is the system's I/O error alone ("Is a directory (os error
// 21)" for a folder); anything else that is not a regular file (a FIFO, a
// device) is refused with "Not a regular file" rather than read.
class InputFile {
public:
    static Result<InputFile> open(const std::filesystem::path& path);
    // The same checks on a descriptor the caller opened (O_RDONLY, best
    // with O_NONBLOCK); the InputFile owns it from here, also on failure.
    static Result<InputFile> adopt(int fd);
    InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int fd() const { return fd_; }

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The system's message for an errno value ("No such file or directory (os
// error 2)"), of the kind the errno tells.
Error io_error(int errnum);

}  // namespace korvel::hash_engine
