// Child processes: an argument vector run directly (never through a shell),
// with standard input from /dev/null and both output streams captured.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace korvel::subprocess {

struct Options {
    // When set, a child still running after this long is killed (SIGKILL,
    // with its whole process group) and reaped; the output read so far is kept.
    std::optional<std::chrono::milliseconds> timeout;
    // When given, the child is killed the same way as soon as the flag is
    // set (checked at least every 100 ms); the output read so far is kept.
    const std::atomic<bool>* cancel = nullptr;
    // When not 0, each output stream keeps only its last this many bytes
    // (the rest is still read and dropped, so the child never blocks).
    std::size_t max_output_bytes = 0;
    // Descriptors handed to the child beside its standard streams: the i-th
    // becomes the child's descriptor 3 + i (which it opens as /dev/fd/{3 +
    // i}). They stay the caller's, open, and must stay so for the call.
    std::vector<int> inherit;
};

struct Output {
    int exit_code = -1;  // the exit status, or -1 when ended by a signal
    int signal = 0;      // the signal that ended the child, or 0
    bool timed_out = false;
    bool cancelled = false;  // killed because Options::cancel was set
    std::string stdout_bytes;
    std::string stderr_bytes;
    // Set when Options::max_output_bytes dropped the head of the stream.
    bool stdout_cut = false;
    bool stderr_cut = false;

    // Exited by itself with status 0.
    bool success() const { return !timed_out && !cancelled && signal == 0 && exit_code == 0; }
};

// Runs argv[0] (searched on PATH when it holds no "/") with the arguments as
// raw bytes. stdout and stderr are drained together, so a child filling one
// pipe never blocks on it. The child inherits no descriptor but 0, 1 and 2
// and those of Options::inherit, and starts with default signal handling in
// its own process group.
// Fails only when the child cannot be started ("Cannot start \"prog\": No
// such file or directory (os error 2)"); exit codes and signals are results.
Result<Output> run_process(const std::vector<std::string>& argv, const Options& options = {});

// The first executable regular file named `name` in the PATH folders, then
// in `extra_dirs`. A name holding "/" is checked as it is.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& extra_dirs = {});

}  // namespace korvel::subprocess
