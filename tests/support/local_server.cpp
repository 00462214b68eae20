/*
 * Runs a helper process for a test, learns its port through a file, and ties the process to the
 * object's lifetime. The constructor spawns it, then polls until the port file exists, the child
 * ends or the deadline passes. The destructor stops and reaps the child still recorded in pid_,
 * where -1 means there is none.
 */
#include "support/local_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/subprocess.hpp"

extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path support_script(const std::string& name) { return fs::path(KORVEL_SOURCE_DIR) / "tests" / "support" / name; }

LocalServer::LocalServer(std::vector<std::string> argv, fs::path out) : out_(std::move(out)) {
    fs::create_directories(out_);
    const std::string log = (out_ / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after descriptor 1 is opened, so both output streams share one open log and one file
    // offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    // The null ends the argument list; the pointers before it point into argv, which lives until
    // the constructor returns.
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0];
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(out_ / "port")) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so its id may be reused; clearing it keeps the
            // destructor from signalling another process.
            pid_ = -1;
            std::ifstream in(log);
            ADD_FAILURE() << "server ended before listening: " << std::string(std::istreambuf_iterator<char>(in), {});
            return;
        }
        // pid_ stays set on this path, so the destructor still stops the slow server.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "server did not listen within 30 s";
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(out_ / "port");
    in >> port_;
}

LocalServer::~LocalServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 250 tries of 20 ms give the server about 5 s to end before SIGKILL.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

TestCertificates make_test_certificates(const fs::path& dir) {
    auto made = subprocess::run_process({"sh", support_script("make_test_ca.sh").string(), dir.string()});
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error().chain());
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace korvel::test
