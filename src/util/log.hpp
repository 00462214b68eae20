// The process-wide log facility.
//
// Every record carries a target, the module path of the code that wrote it
// ("korvel", "korvel::camera::metadata"). A record is one line
//   [2025-03-01][14:05:09][korvel::workflow][WARN] message
// with the time in UTC. Records at or above the level (Warn unless set
// otherwise) go to standard output and to the log file. The file is kept
// small: when a write would take a non-empty file past 40,000 bytes it is
// deleted and started afresh, so only the current file exists.
//
// Use the macros: KLOG_WARN("korvel::workflow", "Cannot read {}", path);
// their arguments are evaluated only when the level is enabled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.hpp"

namespace korvel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using TimePoint = std::chrono::system_clock::time_point;

// The whole line of one record, line feed included.
std::string format_record(TimePoint time, std::string_view target, Level level, std::string_view message);

inline constexpr std::uint64_t kMaxFileBytes = 40'000;

// The log file with its size rule. Lines are buffered by append() and
// written by flush(): before writing, a file that holds more than zero bytes
// and would pass `max_bytes` with the pending bytes is deleted and a new
// empty file started. A single record larger than the limit still goes into
// an empty file whole.
class RotatingFile {
public:
    // Creates the parent folders. An existing file of `max_bytes` or more is
    // deleted and started afresh; a smaller one is appended to.
    static Result<RotatingFile> open(std::filesystem::path path, std::uint64_t max_bytes = kMaxFileBytes);

    RotatingFile(RotatingFile&& other) noexcept;
    RotatingFile& operator=(RotatingFile&& other) noexcept;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;
    ~RotatingFile();

    void append(std::string_view line) { pending_.append(line); }
    Status flush();

    const std::filesystem::path& path() const { return path_; }
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int fd)
        : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd) {}
    Status reopen(bool truncate);

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int fd_ = -1;
    std::string pending_;
};

struct Config {
    Level level = Level::Warn;
    bool to_stdout = true;
    // The log file (its folders are created); none: standard output only.
    std::optional<std::filesystem::path> file;
    std::uint64_t max_file_bytes = kMaxFileBytes;
    // The time source of the records; empty: the system clock.
    std::function<TimePoint()> clock;
};

// (Re)configures the facility. Until the first call, warnings and errors go
// to standard output only. Fails when the log file cannot be opened.
Status init(Config config);

// Writes any pending record and closes the log file (standard output stays).
void shutdown();

bool enabled(Level level);
void set_level(Level level);

// Writes one record if its level is enabled; never fails (a failing file
// write drops the record from the file).
void write(Level level, std::string_view target, std::string_view message);

// Writes pending records to the file now.
void flush();

// The log file in use, if any.
std::optional<std::filesystem::path> file_path();

}  // namespace korvel::log

#define KLOG_AT(level, target, ...)                                                                             \
    do {                                                                                                        \
        if (::korvel::log::enabled(level)) ::korvel::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define KLOG_ERROR(target, ...) KLOG_AT(::korvel::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG_AT(::korvel::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG_AT(::korvel::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG_AT(::korvel::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG_AT(::korvel::log::Level::Trace, target, __VA_ARGS__)
