#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/wait.hpp"

extern char** environ;

namespace korvel::test {

void run_child_until_mid_copy(const std::vector<std::string>& args, const std::function<bool()>& ready,
                              std::string_view line) {
    const std::string expected = std::string(line) + "\n";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        FAIL() << "cannot start " << args.front() << ": " << std::strerror(spawned);
    }

    std::string said;
    char buf[64];
    while (said.find('\n') == std::string::npos) {
        pollfd readable{out[0], POLLIN, 0};
        const int polled = ::poll(&readable, 1, 120'000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;  // silent for two minutes
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the helper ended without reaching the copy
        said.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // The run records each file when it gets to it; the copy the helper is
    // held in is recorded as under way a moment after it says so.
    if (said == expected) {
        EXPECT_TRUE(wait_until(ready)) << "the copy the helper is held in was never recorded";
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(said, expected);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
}

}  // namespace korvel::test
