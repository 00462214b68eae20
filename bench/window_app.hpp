// The real application with its page, for the benchmarks: the korvel program
// started by WebKitWebDriver in a private X display (Xvfb) and a D-Bus
// session of its own, with XDG folders of its own below a work folder, the
// way the window tests start it (automation allowed by KORVEL_AUTOMATION=1).
// Scripts run in the page, where they reach the back end through the page's
// own bridge, as the interface does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::bench {

// What is missing here to start the program with its window (a tool not on
// PATH), or nothing.
std::optional<std::string> window_tools_missing();

class WindowApp {
public:
    // Starts Xvfb, a session bus running WebKitWebDriver, and `program`
    // through a WebDriver session, with its data below `folder` (made here);
    // answers once the interface shows the program's version. On failure
    // everything started is stopped again.
    static Result<std::unique_ptr<WindowApp>> start(const std::filesystem::path& program,
                                                    const std::filesystem::path& folder);
    // Stops the program, the driver and its bus, and the display, each by
    // the id it was started with, and waits for them.
    ~WindowApp();
    WindowApp(const WindowApp&) = delete;
    WindowApp& operator=(const WindowApp&) = delete;

    // Runs `source` as an asynchronous script in the page: its arguments are
    // the elements of `args`, then the callback that answers its value.
    // Fails when the driver reports an error (its text), or cannot be reached.
    Result<json::Json> script(std::string_view source, const json::Json& args = json::Json::array());

    // The program's process id (for its resident size).
    pid_t program_pid() const { return program_; }
    // Processor time so far, in seconds, of the program's window thread
    // (its main thread: the toolkit, the bridge, the painting of the view)
    // and of its page (the web processes it started).
    double window_thread_cpu() const;
    double page_cpu() const;
    // The program's application data folder.
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    WindowApp() = default;

    Result<json::Json> request(const char* method, const std::string& path, const json::Json* body);
    Status start_display();
    Status start_driver(const std::filesystem::path& wrapper);
    Status open_session(const std::filesystem::path& wrapper, const std::filesystem::path& pid_file);
    void stop();

    std::filesystem::path folder_;
    std::filesystem::path data_dir_;
    std::vector<std::string> env_;  // NAME=value, for the driver and the program
    std::string display_;           // ":N"
    int port_ = 0;
    std::string session_;
    pid_t xvfb_ = 0;
    pid_t driver_ = 0;  // dbus-run-session, leading the process group of the bus and the driver
    pid_t program_ = 0;
};

}  // namespace korvel::bench
