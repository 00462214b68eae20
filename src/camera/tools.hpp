// Finding and running the media tools (ffprobe and ffmpeg) as child
// processes: argument vectors only, standard input from /dev/null, both
// output streams drained, the kept output capped.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/subprocess.hpp"
#include "util/unique_fd.hpp"

namespace korvel::camera {

// Where the tools are looked for: the program names on PATH first, then the
// same names in each fallback folder, in order.
struct ToolLookup {
    std::string ffmpeg_name = "ffmpeg";
    std::string ffprobe_name = "ffprobe";
    std::vector<std::filesystem::path> fallback_dirs = {"/usr/local/bin", "/usr/bin"};
};

// The executable by which the tool is started, or none when it is not found.
// Looked up anew on every call.
std::optional<std::filesystem::path> find_ffmpeg();
std::optional<std::filesystem::path> find_ffprobe();

// How much of each output stream a tool run keeps (the tail).
inline constexpr std::size_t kMaxToolOutputBytes = 1 << 20;

// A file a tool reads: by its path, or through a descriptor the caller
// holds open (a copy on a destination, opened through the destination's
// held folder). A held file is handed to the tool as a descriptor of its
// own, which the tool opens as /dev/fd/N: it reads that very file, whatever
// its path leads to by now (a drive unmounted and another mounted in its
// place). Made from a path where a path is given.
struct ToolInput {
    ToolInput(std::filesystem::path path) : path(std::move(path)) {}  // NOLINT: a path is a tool input
    ToolInput(std::filesystem::path path, std::shared_ptr<const UniqueFd> held)
        : path(std::move(path)), held(std::move(held)) {}

    // The file's path: what messages name, and what the tool opens when
    // nothing is held.
    std::filesystem::path path;
    // The open file (or folder) the tool reads through; null: by path.
    std::shared_ptr<const UniqueFd> held;
};

// The files of one tool run as its arguments name them, and the
// descriptors it is handed for those that are held (the i-th handed one is
// the tool's descriptor 3 + i).
class ToolFiles {
public:
    // The argument naming `input` ("file:" and its path, or
    // "file:/dev/fd/N" of its held descriptor), with `below` ("/"-separated
    // names, e.g. a frame pattern) below it when `input` is a folder.
    std::string argument(const ToolInput& input, std::string_view below = {});
    // The argument naming the open file `fd` (one the tool writes), handed
    // to the tool: "file:/dev/fd/N".
    std::string descriptor(int fd);
    // What the run hands on, in order.
    const std::vector<int>& handed() const { return handed_; }

private:
    std::vector<int> handed_;
};

// One run of a media tool. `cancel`, when given and set, kills the run; the
// time-out, when given, bounds it. `files`, when given, are the
// descriptors its arguments name (ToolFiles).
Result<subprocess::Output> run_tool(const std::vector<std::string>& argv,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    const std::atomic<bool>* cancel = nullptr, const ToolFiles* files = nullptr);

// A file path as an ffmpeg or ffprobe argument: its bytes behind "file:", so
// no name (one beginning with "-", or holding ":") is read as an option or a
// protocol.
std::string tool_file_argument(const std::filesystem::path& path);

// "exit status 1", "signal 9", "time-out" or "cancelled", for messages.
std::string describe_exit(const subprocess::Output& run);

// The file a tool writes: "<target>.tmp", removed on every path unless
// moved onto the target, so a failed or killed run leaves nothing that
// could pass for a result.
class ToolOutput {
public:
    explicit ToolOutput(std::filesystem::path target);
    ToolOutput(const ToolOutput&) = delete;
    ToolOutput& operator=(const ToolOutput&) = delete;
    ~ToolOutput();

    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // Removes what a run left (before the next run, or on failure).
    void discard() const;
    // The temporary file holds at least one byte.
    bool holds_data() const;
    // Moves the temporary file onto the target.
    Status commit();
    // Moves the temporary file onto the target only while no file has that
    // name; a taken name fails with the kind Refused and leaves both.
    Status commit_new();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

namespace testing {
// Replaces the lookup (none restores the default), so a machine that has the
// tools can still test their absence.
void set_tool_lookup(std::optional<ToolLookup> lookup);
}  // namespace testing

}  // namespace korvel::camera
