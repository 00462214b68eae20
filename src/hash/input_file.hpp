// A regular file opened for one read pass, and the system's failures of
// reading it.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "files/file_calls.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// Opened read-only with sequential read-ahead, closed on destruction. The
// open's failure is the system's I/O error alone ("Is a directory (os error
// 21)" for a folder); anything else that is not a regular file (a FIFO, a
// device) is refused with "Not a regular file" rather than read. A file is
// opened and read through file calls (files/file_calls.hpp; null: the
// system's), and known by its path in them.
class InputFile {
public:
    static Result<InputFile> open(const std::filesystem::path& path,
                                  std::shared_ptr<const files::FileCalls> calls = nullptr);
    // The same checks on a descriptor the caller opened (O_RDONLY, best
    // with O_NONBLOCK) of the file `path`, through `calls`; the InputFile
    // owns it from here, also on failure.
    static Result<InputFile> adopt(int fd, std::filesystem::path path = {},
                                   std::shared_ptr<const files::FileCalls> calls = nullptr);
    InputFile(InputFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), calls_(std::move(other.calls_)) {}
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The calls its reads go through.
    const files::FileCalls& calls() const { return files::calls_or_system(calls_); }

private:
    InputFile(int fd, std::filesystem::path path, std::shared_ptr<const files::FileCalls> calls)
        : fd_(fd), path_(std::move(path)), calls_(std::move(calls)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::shared_ptr<const files::FileCalls> calls_;
};

// The system's message for an errno value ("No such file or directory (os
// error 2)"), of the kind the errno tells.
Error io_error(int errnum);

}  // namespace korvel::hash_engine
