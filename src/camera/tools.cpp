/*
 * Finds ffmpeg and ffprobe, runs them as child processes and handles the files they read and
 * write. A caller builds the arguments through a ToolFiles and passes the same object to run_tool,
 * so that the descriptor numbers in the text match those handed on. With ToolOutput the tool
 * writes a temporary name, and a commit moves it to the target. The lookup is shared between
 * threads, under a mutex.
 */
#include "camera/tools.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvel::camera {

namespace fs = std::filesystem;

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}

// Call with lookup_mutex held: the reference is to the shared value itself.
std::optional<ToolLookup>& lookup_override() {
    static std::optional<ToolLookup> lookup;
    return lookup;
}

// Gives a copy, so the search for the program runs without the lock.
ToolLookup current_lookup() {
    std::lock_guard lock(lookup_mutex());
    return lookup_override().value_or(ToolLookup{});
}

}  // namespace

std::optional<fs::path> find_ffmpeg() {
    const ToolLookup lookup = current_lookup();
    return subprocess::find_program(lookup.ffmpeg_name, lookup.fallback_dirs);
}

std::optional<fs::path> find_ffprobe() {
    const ToolLookup lookup = current_lookup();
    return subprocess::find_program(lookup.ffprobe_name, lookup.fallback_dirs);
}

Result<subprocess::Output> run_tool(const std::vector<std::string>& argv,
                                    std::optional<std::chrono::milliseconds> timeout, const std::atomic<bool>* cancel,
                                    const ToolFiles* files) {
    subprocess::Options options;
    options.timeout = timeout;
    options.cancel = cancel;
    options.max_output_bytes = kMaxToolOutputBytes;
    if (files) options.inherit = files->handed();
    return subprocess::run_process(argv, options);
}

std::string tool_file_argument(const fs::path& path) { return "file:" + path.native(); }

std::string ToolFiles::argument(const ToolInput& input, std::string_view below) {
    if (!input.held) return tool_file_argument(below.empty() ? input.path : input.path / fs::path(below));
    std::string out = descriptor(input.held->get());
    if (!below.empty()) out += "/" + std::string(below);
    return out;
}

// The list grows before the number is taken, so the first descriptor is 2 + 1 = 3, just after the
// standard streams, and the second is 4. The caller keeps `fd` open until the run has ended.
std::string ToolFiles::descriptor(int fd) {
    handed_.push_back(fd);
    return fmt::format("file:/dev/fd/{}", 2 + handed_.size());
}

std::string describe_exit(const subprocess::Output& run) {
    if (run.cancelled) return "cancelled";
    if (run.timed_out) return "time-out";
    if (run.signal != 0) return fmt::format("signal {}", run.signal);
    return fmt::format("exit status {}", run.exit_code);
}

// target_ must stay declared before temp_, which is built from it. Both names lie in one folder.
ToolOutput::ToolOutput(fs::path target) : target_(std::move(target)), temp_(target_.native() + ".tmp") {}

ToolOutput::~ToolOutput() {
    if (!committed_) discard();
}

void ToolOutput::discard() const {
    std::error_code ec;
    fs::remove(temp_, ec);
}

bool ToolOutput::holds_data() const {
    struct stat st {};
    return ::stat(temp_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Status ToolOutput::commit() {
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) return fail(kind_of(ec), "Cannot move {} into place: {}", text::quoted(target_), ec.message());
    committed_ = true;
    return ok();
}

Status ToolOutput::commit_new() {
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        if (err == EEXIST)
            return fail(Error(ErrorKind::Refused, fmt::format("{} already exists", text::quoted(target_))));
        // EINVAL and ENOSYS can mean that the flag or the call is not supported; other errors end
        // here, with the temporary file left for the destructor.
        if (err != EINVAL && err != ENOSYS)
            return fail(kind_of_errno(err), "Cannot move {} into place: {}", text::quoted(target_), std::strerror(err));
        // A file system without the no-replace rename: a hard link never
        // replaces either; one without links gets a look before the rename.
        if (::link(temp_.c_str(), target_.c_str()) != 0) {
            const int link_err = errno;
            if (link_err == EEXIST)
                return fail(Error(ErrorKind::Refused, fmt::format("{} already exists", text::quoted(target_))));
            struct stat st {};
            // lstat sees a dangling link as a taken name, and a failure other than ENOENT counts
            // as taken too.
            if (::lstat(target_.c_str(), &st) == 0 || errno != ENOENT)
                return fail(Error(ErrorKind::Refused, fmt::format("{} already exists", text::quoted(target_))));
            return commit();
        }
        // After the link both names lead to one file; removing the temporary one completes the
        // move.
        discard();
    }
    committed_ = true;
    return ok();
}

namespace testing {
void set_tool_lookup(std::optional<ToolLookup> lookup) {
    std::lock_guard lock(lookup_mutex());
    lookup_override() = std::move(lookup);
}
}  // namespace testing

}  // namespace korvel::camera
