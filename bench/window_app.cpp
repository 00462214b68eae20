/*
 * Runs a program with a window in a private desktop session, drives its page over WebDriver and
 * measures the processor time it uses. The steps of start() build on each other: the virtual
 * display gives the environment its DISPLAY, the driver runs in that environment, and the session
 * request makes the driver launch the program through a wrapper script that notes its process id.
 * Later calls send scripts through that session and read counters from /proc by that id. Teardown
 * runs the other way, and the destructor performs it even when start() gives up halfway.
 */
#include "window_app.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "util/curl.hpp"
#include "util/subprocess.hpp"

extern char** environ;

namespace korvel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The tools a window needs besides the program.
const char* const kTools[] = {"Xvfb", "WebKitWebDriver", "dbus-run-session"};

// How long a tool may take to come up or to go.
constexpr auto kStartLimit = std::chrono::seconds(300);
constexpr auto kStopLimit = std::chrono::seconds(20);
// A run of the page's scripts may last as long as the longest offload.
constexpr long kScriptLimitMs = 4L * 3600 * 1000;

// Waits until `ready` answers true, looking again every 50 ms, at most
// `limit`; answers whether it did.
template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::duration limit) {
    // The check comes before the deadline test, so `ready` runs at least once even with a zero
    // limit. Time spent inside `ready` is not cut short.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Starts `argv` (searched on PATH) in a process group of its own with the
// environment `env`, its output appended to `log`; `fd3`, when given,
// becomes the child's descriptor 3.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
                    int fd3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Errors join the log through descriptor 1, so this must follow the open above.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The duplicate at 3 stays open in the child even though the pipe itself is close-on-exec.
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child, which lets stop_group() signal the child
    // and its descendants with a negative id.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return fail("Cannot start {}: {}", argv[0], std::strerror(err));
    return pid;
}

// Whether process `pid` still runs (a zombie has ended).
bool alive(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(f, stat)) return false;
    // The name in parentheses may itself hold spaces and parentheses, so the last one is sought.
    // In "42 (a) b) S 7" the state S stands two characters after it.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends the process group led by our child `leader`: a terminate, a kill
// when it does not go in time, and the leader reaped.
void stop_group(pid_t leader) {
    // An id of 0 means nothing was started; passing it on would signal the caller's own process
    // group.
    if (leader <= 0) return;
    ::kill(-leader, SIGTERM);
    int status = 0;
    // Only the leader is waited for. It must be a direct child, since waitpid() also collects its
    // exit status here.
    if (!wait_until([&] { return ::waitpid(leader, &status, WNOHANG) == leader; }, kStopLimit)) {
        ::kill(-leader, SIGKILL);
        ::waitpid(leader, &status, 0);
    }
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The port stays zero, which asks the kernel to pick a free one; getsockname() then tells
    // which. Closing the socket leaves the number for the driver to bind. A result of 0 means
    // failure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Gives the first line without its newline, or an empty string when the file is absent, which
// open_session() relies on while it polls for the process id.
std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// The environment of this process without what the private session sets.
std::vector<std::string> session_environment(const fs::path& root, const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        // The old entries go first, since a name listed twice could still yield its old value. The
        // bus address gets no replacement below because dbus-run-session provides one.
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name.starts_with("XDG_") ||
            name == "DBUS_SESSION_BUS_ADDRESS" || name == "KORVEL_AUTOMATION")
            continue;
        env.emplace_back(entry);
    }
    const auto at = [&](const char* sub) { return (root / sub).string(); };
    for (std::string e :
         {"DISPLAY=" + display, std::string("GDK_BACKEND=x11"), "HOME=" + at("home"), "XDG_DATA_HOME=" + at("data"),
          "XDG_STATE_HOME=" + at("state"), "XDG_CONFIG_HOME=" + at("config"), "XDG_CACHE_HOME=" + at("home/cache"),
          "XDG_RUNTIME_DIR=" + at("runtime"), std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"),
          std::string("NO_AT_BRIDGE=1"), std::string("KORVEL_AUTOMATION=1")})
        env.push_back(std::move(e));
    return env;
}

// utime + stime of a /proc stat file, in seconds; 0 when it cannot be read.
double cpu_seconds(const fs::path& stat_file) {
    std::ifstream f(stat_file);
    std::string stat;
    if (!std::getline(f, stat)) return 0;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // The rest starts at field 3, hence the count below. With utime 250, stime 50 and 100 ticks a
    // second the result is 3.0.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The parent of process `pid`, 0 when unknown.
pid_t parent_of(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return 0;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    // After the name come the state and then the parent: "12 (sh) S 7" gives 7.
    fields >> state >> ppid;
    return ppid;
}

}  // namespace

// The first thread of a process has the process id as its thread id, so this path leaves out the
// time of the other threads.
double WindowApp::window_thread_cpu() const {
    return cpu_seconds(fmt::format("/proc/{}/task/{}/stat", program_, program_));
}

double WindowApp::page_cpu() const {
    double sum = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || parent_of(pid) != program_) continue;
        // The kernel cuts names in comm to 15 characters, hence the missing end of the name. The
        // stat file of the process covers all its threads, and the sum counts from each process's
        // start, so an interval needs two readings.
        if (read_text(entry.path() / "comm").starts_with("WebKitWebProces")) sum += cpu_seconds(entry.path() / "stat");
    }
    return sum;
}

std::optional<std::string> window_tools_missing() {
    for (const char* tool : kTools)
        if (!subprocess::find_program(tool)) return fmt::format("{} is not installed", tool);
    return std::nullopt;
}

Result<std::unique_ptr<WindowApp>> WindowApp::start(const fs::path& program, const fs::path& folder) {
    if (auto missing = window_tools_missing()) return fail("{}", *missing);
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return fail("The program {} is not there", program.string());
    // Made before anything is launched, so that an early return destroys it and ends whatever
    // already runs.
    std::unique_ptr<WindowApp> app(new WindowApp());
    app->folder_ = folder;
    for (const char* sub : {"data", "state", "config", "runtime", "home"}) fs::create_directories(folder / sub, ec);
    // A runtime directory is expected to be accessible to its owner only.
    fs::permissions(folder / "runtime", fs::perms::owner_all, ec);
    app->data_dir_ = folder / "data" / "com.korvel.app";
    KTRY(app->start_display());
    // Needs the display number, so it cannot move above start_display().
    app->env_ = session_environment(folder, app->display_);

    // The program under a wrapper that notes its process id.
    const fs::path pid_file = folder / "korvel.pid", wrapper = folder / "korvel-wrapper.sh";
    {
        // The shell writes its own id and then exec keeps that id for the program, so the file
        // names the program itself. The block closes the script before anyone runs it.
        std::ofstream w(wrapper);
        w << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec '" << program.string() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all, ec);
    KTRY(app->start_driver(wrapper));
    KTRY(app->open_session(wrapper, pid_file));
    return app;
}

Status WindowApp::start_display() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("Cannot make a pipe: {}", std::strerror(errno));
    // The empty environment does not hinder finding Xvfb, because the search uses the PATH of this
    // process. Xvfb picks a free display and writes its number to descriptor 3.
    auto pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                     std::vector<std::string>(), folder_ / "xvfb.log", fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return fail(pid.error());
    }
    // Stored before the read, so that stop() ends the server even if no number arrives.
    xvfb_ = *pid;
    // Reads up to the newline: "99" becomes display ":99". The write end had to be closed here
    // first, or the read would hang if Xvfb exited without writing.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return fail("Xvfb did not start (see {})", (folder_ / "xvfb.log").string());
    display_ = ":" + number;
    return ok();
}

Status WindowApp::start_driver(const fs::path& wrapper) {
    (void)wrapper;
    port_ = free_port();
    if (port_ == 0) return fail("No free port for WebKitWebDriver");
    // The process group holds the bus wrapper and the driver under it, so stop_group() reaches
    // both.
    driver_ = KTRY(spawn({"dbus-run-session", "--", "WebKitWebDriver", fmt::format("--port={}", port_)}, env_,
                         folder_ / "driver.log"));
    // A refused connection is an error from request() and counts as not ready yet; any reply
    // without a WebDriver error ends the wait.
    if (!wait_until([&] { return bool(request("GET", "/status", nullptr)); }, kStartLimit))
        return fail("WebKitWebDriver did not answer (see {})", (folder_ / "driver.log").string());
    return ok();
}

Status WindowApp::open_session(const fs::path& wrapper, const fs::path& pid_file) {
    const json::Json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", wrapper.string()}, {"args", json::Json::array()}}},
            {"timeouts", {{"script", kScriptLimitMs}, {"pageLoad", 120000}}}}}}}};
    const json::Json answer = KTRY(request("POST", "/session", &caps));
    if (!answer.contains("sessionId")) return fail("No WebDriver session: {}", json::dump(answer));
    session_ = answer.at("sessionId").get<std::string>();
    if (!wait_until([&] { return !read_text(pid_file).empty(); }, kStartLimit))
        return fail("The program did not start");
    program_ = static_cast<pid_t>(std::stol(read_text(pid_file)));

    // The page counts as loaded once its version label shows a digit. A script that fails
    // meanwhile only leads to another try.
    const bool loaded = wait_until(
        [&] {
            auto shown = script(
                "const e = document.querySelector('.sidebar-footer .version');"
                "arguments[0](!!e && /[0-9]/.test(e.textContent));");
            return shown && *shown == true;
        },
        kStartLimit);
    if (!loaded) return fail("The interface did not load");
    // The first start's notice, closed as the user closes it.
    KTRY(
        script("const b = document.querySelector('[data-testid=\"beta-notice\"] .btn-primary');"
               "if (b) b.click(); arguments[0](true);"));
    return ok();
}

Result<json::Json> WindowApp::request(const char* method, const std::string& path, const json::Json* body) {
    curl::Easy easy = KTRY(curl::Easy::create());
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    // Must live until perform() returns, because curl keeps only the pointer to the body.
    const std::string payload = body ? json::dump(*body) : std::string();
    std::string out;
    curl::StringList headers;
    KTRY(headers.append("Content-Type: application/json; charset=utf-8"));
    KTRY(easy.set(CURLOPT_URL, url.c_str()));
    KTRY(easy.set(CURLOPT_NOSIGNAL, 1L));
    KTRY(easy.set(CURLOPT_CUSTOMREQUEST, method));
    KTRY(easy.set(CURLOPT_HTTPHEADER, headers.get()));
    if (body) {
        KTRY(easy.set(CURLOPT_POSTFIELDS, payload.c_str()));
        KTRY(easy.set(CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size())));
    }
    // One minute beyond the script limit, 14,460,000 ms against 14,400,000, so the driver reports
    // an overlong script before curl gives up.
    KTRY(easy.set(CURLOPT_TIMEOUT_MS, kScriptLimitMs + 60000));
    KTRY(easy.set(CURLOPT_WRITEFUNCTION, curl::append_to_string));
    KTRY(easy.set(CURLOPT_WRITEDATA, &out));
    KTRY(easy.perform());
    // An empty reply is parsed as null, and a reply without "value" also yields null.
    json::Json answer = KTRY(json::parse(out.empty() ? "null" : out));
    json::Json value = answer.is_object() && answer.contains("value") ? answer.at("value") : json::Json();
    // Failures are recognised by the shape of the value; the HTTP status is not consulted.
    if (value.is_object() && value.contains("error") && value.contains("message"))
        return fail("WebDriver: {}: {}", value.at("error").dump(), value.at("message").dump());
    return value;
}

// The driver appends a callback to the arguments, and the script must call it to finish: with no
// arguments it is arguments[0], with two it is arguments[2]. It needs the session id from
// open_session().
Result<json::Json> WindowApp::script(std::string_view source, const json::Json& args) {
    const json::Json body = {{"script", std::string(source)}, {"args", args}};
    return request("POST", fmt::format("/session/{}/execute/async", session_), &body);
}

void WindowApp::stop() {
    // The program quits on a terminate, as when its session ends.
    if (program_ > 0) {
        ::kill(program_, SIGTERM);
        // The driver launched the program, so it is not our child and waitpid() cannot watch it;
        // /proc is polled instead. The ids are zeroed afterwards, so a second call does nothing.
        if (!wait_until([&] { return !alive(program_); }, kStopLimit)) ::kill(program_, SIGKILL);
        program_ = 0;
    }
    stop_group(driver_);
    driver_ = 0;
    stop_group(xvfb_);
    xvfb_ = 0;
}

WindowApp::~WindowApp() { stop(); }

}  // namespace korvel::bench
