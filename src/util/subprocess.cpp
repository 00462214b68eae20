#include "util/subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace korvel::subprocess {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(kind_of_errno(errno), "Cannot create pipe: {}", os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct FileActions {
    posix_spawn_file_actions_t a;
    FileActions() { ::posix_spawn_file_actions_init(&a); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { ::posix_spawnattr_init(&a); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&a); }
};

// A started child: killed and reaped on every path out of run_process, so no
// zombie or stray process outlives the call.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill_group();
            int status;
            wait_blocking(&status);
        }
    }

    void kill_group() const {
        // The child leads its own process group: take its helpers with it.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // True once reaped; `status` holds the wait status.
    bool try_wait(int* status) {
        if (pid_ <= 0) return true;
        pid_t r;
        do r = ::waitpid(pid_, status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        pid_ = -1;
        return true;
    }

    void wait_blocking(int* status) {
        if (pid_ <= 0) return;
        pid_t r;
        do r = ::waitpid(pid_, status, 0);
        while (r < 0 && errno == EINTR);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

int remaining_ms(const std::optional<SteadyClock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Reads whatever `fd` holds now into `out`; false at end of stream.
bool drain_once(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;  // treat a broken stream as its end
    }
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Status check_arguments(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty())
        return fail(ErrorKind::Refused, "Cannot start process: empty command line");
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos)
            return fail(ErrorKind::Refused, "Cannot start {}: argument holds a NUL byte", text::quoted(argv.front()));
    return ok();
}

// Copies of the descriptors to hand on, each numbered above every number
// the child gives them (3 + their count), so that no placing of one can
// close another before it is placed.
Result<std::vector<UniqueFd>> numbered_above(const std::vector<int>& inherit) {
    std::vector<UniqueFd> out;
    const int first_free = 3 + static_cast<int>(inherit.size());
    for (int fd : inherit) {
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
        if (copy.get() < 0)
            return fail(kind_of_errno(errno), "Cannot hand descriptor {} to a process: {}", fd, os_error_text(errno));
        out.push_back(std::move(copy));
    }
    return out;
}

// Standard input from /dev/null, the output streams into the pipes' write
// ends, the handed descriptors as 3, 4, ..., nothing else inherited.
void redirect_streams(FileActions& fa, const Pipe& out_pipe, const Pipe& err_pipe,
                      const std::vector<UniqueFd>& handed) {
    ::posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa.a, out_pipe.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&fa.a, err_pipe.write.get(), 2);
    for (std::size_t i = 0; i < handed.size(); ++i)
        ::posix_spawn_file_actions_adddup2(&fa.a, handed[i].get(), 3 + static_cast<int>(i));
    // Descriptors opened without O_CLOEXEC by any library stay with us.
    ::posix_spawn_file_actions_addclosefrom_np(&fa.a, 3 + static_cast<int>(handed.size()));
}

// Default signal handling, no blocked signal, and a process group of its
// own.
void isolate_child(SpawnAttr& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr.a, &none);
    ::posix_spawnattr_setsigdefault(&attr.a, &all);  // e.g. an ignored SIGPIPE is not inherited
    ::posix_spawnattr_setpgroup(&attr.a, 0);
    ::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Starts argv[0] (searched on PATH when it holds no "/"), writing into the
// pipes.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const Pipe& out_pipe, const Pipe& err_pipe,
                          const std::vector<int>& inherit) {
    const std::vector<UniqueFd> handed = KTRY(numbered_above(inherit));
    FileActions fa;
    redirect_streams(fa, out_pipe, err_pipe, handed);
    SpawnAttr attr;
    isolate_child(attr);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    const bool search = argv.front().find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, cargv[0], &fa.a, &attr.a, cargv.data(), environ)
                          : ::posix_spawn(&pid, cargv[0], &fa.a, &attr.a, cargv.data(), environ);
    if (rc != 0) return fail(kind_of_errno(rc), "Cannot start {}: {}", text::quoted(argv.front()), os_error_text(rc));
    return pid;
}

// What ends a child early: its deadline and the caller's cancel flag.
struct Bounds {
    std::optional<SteadyClock::time_point> deadline;
    const std::atomic<bool>* cancel = nullptr;

    bool any() const { return deadline || cancel; }
    bool cancel_requested() const { return cancel && cancel->load(); }
};

// Both output streams of a started child, drained together until they end.
class StreamReader {
public:
    StreamReader(Child& child, const Bounds& bounds, std::size_t max_output_bytes, Output& result)
        : child_(child), bounds_(bounds), max_output_bytes_(max_output_bytes), result_(result) {}

    void read(int out_fd, int err_fd) {
        out_fd_ = out_fd;
        while (out_open_ || err_open_) {
            // Checked on every pass: a child that writes without pause must
            // not outrun its time-out.
            if (!keep_bounds()) break;
            pollfd fds[2];
            nfds_t n = 0;
            if (out_open_) fds[n++] = {out_fd, POLLIN, 0};
            if (err_open_) fds[n++] = {err_fd, POLLIN, 0};
            const int pr = ::poll(fds, n, poll_ms());
            if (pr < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (pr == 0) continue;  // the time checks above decide
            for (nfds_t i = 0; i < n; ++i) take(fds[i]);
        }
    }

private:
    // Kills the child when its time is up or the caller cancels; false
    // once the grace after a kill has run out.
    bool keep_bounds() {
        const auto now = SteadyClock::now();
        if (kill_grace_) return now < *kill_grace_;
        if (bounds_.deadline && now >= *bounds_.deadline) kill(now, result_.timed_out);
        else if (bounds_.cancel_requested()) kill(now, result_.cancelled);
        return true;
    }

    // After a kill, helpers outside the process group may still hold the
    // pipes; give them a moment, then stop reading.
    void kill(SteadyClock::time_point now, bool& reason) {
        child_.kill_group();
        reason = true;
        kill_grace_ = now + std::chrono::seconds(1);
    }

    int poll_ms() const {
        int wait_ms = kill_grace_ ? remaining_ms(kill_grace_) : remaining_ms(bounds_.deadline);
        if (!kill_grace_ && bounds_.cancel && (wait_ms < 0 || wait_ms > 100)) wait_ms = 100;
        return wait_ms;
    }

    // Reads what a ready stream holds, keeping at most the last
    // `max_output_bytes_` of it.
    void take(const pollfd& p) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return;
        const bool is_out = p.fd == out_fd_;
        std::string& sink = is_out ? result_.stdout_bytes : result_.stderr_bytes;
        if (!drain_once(p.fd, sink)) (is_out ? out_open_ : err_open_) = false;
        if (max_output_bytes_ > 0 && sink.size() > max_output_bytes_) {
            sink.erase(0, sink.size() - max_output_bytes_);
            (is_out ? result_.stdout_cut : result_.stderr_cut) = true;
        }
    }

    Child& child_;
    const Bounds& bounds_;
    const std::size_t max_output_bytes_;
    Output& result_;
    int out_fd_ = -1;
    bool out_open_ = true, err_open_ = true;
    std::optional<SteadyClock::time_point> kill_grace_;
};

// The child may close its streams and keep running: the bounds still hold
// until it is reaped.
void wait_within_bounds(Child& child, const Bounds& bounds, Output& result, int* status) {
    for (;;) {
        if (child.try_wait(status)) return;
        const bool late = bounds.deadline && SteadyClock::now() >= *bounds.deadline;
        if (late || bounds.cancel_requested()) {
            child.kill_group();
            (late ? result.timed_out : result.cancelled) = true;
            child.wait_blocking(status);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The child's wait status once it has ended.
int reap(Child& child, const Bounds& bounds, Output& result) {
    int status = 0;
    if (bounds.any() && !result.timed_out && !result.cancelled) wait_within_bounds(child, bounds, result, &status);
    else child.wait_blocking(&status);
    return status;
}

void record_status(int status, Output& result) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    }
}

}  // namespace

Result<Output> run_process(const std::vector<std::string>& argv, const Options& options) {
    KTRY(check_arguments(argv));
    auto out_pipe = KTRY(make_pipe());
    auto err_pipe = KTRY(make_pipe());
    Child child(KTRY(spawn_child(argv, out_pipe, err_pipe, options.inherit)));
    out_pipe.write.reset();
    err_pipe.write.reset();

    Bounds bounds;
    if (options.timeout) bounds.deadline = SteadyClock::now() + *options.timeout;
    bounds.cancel = options.cancel;
    Output result;
    StreamReader(child, bounds, options.max_output_bytes, result).read(out_pipe.read.get(), err_pipe.read.get());
    out_pipe.read.reset();
    err_pipe.read.reset();
    record_status(reap(child, bounds, result), result);
    return result;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& extra_dirs) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    if (const char* path_env = std::getenv("PATH")) {
        std::string_view rest(path_env);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            // An empty entry would mean the current folder: never search it.
            if (!dir.empty()) {
                auto candidate = std::filesystem::path(dir) / name;
                if (is_executable_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& dir : extra_dirs) {
        auto candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace korvel::subprocess
