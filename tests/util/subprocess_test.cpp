/*
 * Runs real child processes through run_process and checks what comes back: output, exit code or
 * signal, and whether a time-out or cancel flag ended the run. A child that ran badly is still a
 * value with success() false, while one that could not be started is an error. Several tests then
 * ask waitpid whether any child is left, so they rely on no other code in this process having
 * children at that moment. The last part covers which descriptors a child receives and how
 * find_program looks up a tool.
 */
#include "util/subprocess.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvel::subprocess {
namespace {

using namespace std::chrono_literals;

// No child of this process is left, running or unreaped.
bool no_children_left() {
    int status;
    // With WNOHANG, 0 means a child still runs and a positive number is a zombie just reaped; only
    // -1 with ECHILD means there is none.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Subprocess, CapturesBothStreamsAndTheExitCode) {
    auto r = run_process({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->signal, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->stdout_bytes, "out");
    EXPECT_EQ(r->stderr_bytes, "err");
    EXPECT_TRUE(no_children_left());
}

TEST(Subprocess, ArgumentsAreRawBytesNeverShellText) {
    // printf repeats its format for each argument, so every one ends in a bar. A shell would have
    // expanded $HOME, the backquotes and the star, and the bytes FF FE are not valid UTF-8, so any
    // text conversion would show.
    auto r = run_process({"printf", "%s|", "a b", "$HOME", "'\";`id`", "\xFF\xFE", "*"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->stdout_bytes, "a b|$HOME|'\";`id`|\xFF\xFE|*|");
}

TEST(Subprocess, StandardInputIsEmpty) {
    // Without arguments cat copies its standard input until the end, so an inherited terminal
    // would keep it waiting.
    auto r = run_process({"cat"});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->stdout_bytes, "");
}

TEST(Subprocess, LargeOutputOnBothPipesDoesNotBlock) {
    // Each stream alone is far beyond a pipe's buffer; whichever is read
    // late, the child must never stall on the other.
    for (const char* script : {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2",
                               "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero"}) {
        // The two scripts fill the pipes in opposite order, so reading one stream to its end
        // before the other would hang in one of them.
        auto r = run_process({"/bin/sh", "-c", script});
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->success()) << script;
        EXPECT_EQ(r->stdout_bytes.size(), 3000000u) << script;
        EXPECT_EQ(r->stderr_bytes.size(), 2000000u) << script;
    }
}

TEST(Subprocess, SignalsAreReported) {
    auto r = run_process({"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->signal, SIGTERM);
    // A child ended by a signal has no exit code, and -1 stands in its place.
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->success());
}

TEST(Subprocess, TimeOutKillsAndReaps) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    // Each case blocks a different wait. The sleeper gives nothing to read, the writer always has
    // something ready, so the clock must be checked between successful reads too, and the last one
    // ends both streams early, so waiting for the exit needs the limit as well.
    const Case cases[] = {
        {"silent sleeper", {"sleep", "30"}},
        {"endless writer", {"/bin/sh", "-c", "while :; do echo tick; done"}},
        {"closed its streams", {"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30"}},
    };
    for (const auto& c : cases) {
        auto r = run_process(c.argv, Options{.timeout = 200ms});
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_TRUE(r->timed_out) << c.name;
        EXPECT_EQ(r->signal, SIGKILL) << c.name;
        EXPECT_FALSE(r->success()) << c.name;
        EXPECT_TRUE(no_children_left()) << c.name;
    }
}

TEST(Subprocess, TimeOutTakesTheChildsHelpersWithIt) {
    // The helper holds the output pipe; it must die with its parent.
    auto r = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, Options{.timeout = 300ms});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    // The shell printed the helper's process number before the kill, so output read up to a
    // time-out has to be kept.
    const std::string helper = r->stdout_bytes.substr(0, r->stdout_bytes.find('\n'));
    ASSERT_FALSE(helper.empty());
    // Gone or a zombie awaiting its new parent; never still sleeping.
    bool dead = false;
    // The helper is not a child of this process and cannot be waited for, so its state is polled.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!dead && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + helper + "/stat");
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        // The stat line reads "number (name) state". The name may itself contain a parenthesis, so
        // the last one is sought, and the state letter stands two characters after it.
        const auto close = content.rfind(')');
        // Reading through the buffer iterators leaves the stream's state alone, so good() is false
        // here when the file could not be opened. An empty read covers a process that vanished in
        // between.
        dead = !stat.good() || content.empty() ||
               (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z');
        if (!dead) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(dead);
}

TEST(Subprocess, ACancelFlagKillsAndReaps) {
    // Set before the start, and set from another thread while the child
    // runs: either way the child goes and nothing is left behind.
    for (const bool set_early : {true, false}) {
        // Passed by address and also used by the setter thread, so it must outlive both the run
        // and the join.
        std::atomic<bool> cancel{set_early};
        std::thread setter([&] {
            if (!set_early) {
                std::this_thread::sleep_for(100ms);
                cancel = true;
            }
        });
        // No time-out is set and the child closes its streams early, so neither the clock nor any
        // output can end the wait: the flag itself must be looked at.
        auto r = run_process({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, Options{.cancel = &cancel});
        // Joined before the first ASSERT, which returns on failure; destroying a thread that is
        // still joinable ends the process.
        setter.join();
        ASSERT_TRUE(r.has_value()) << set_early;
        EXPECT_TRUE(r->cancelled) << set_early;
        EXPECT_FALSE(r->timed_out) << set_early;
        EXPECT_FALSE(r->success()) << set_early;
        EXPECT_TRUE(no_children_left()) << set_early;
    }
    // An unset flag changes nothing.
    std::atomic<bool> idle{false};
    auto r = run_process({"/bin/sh", "-c", "echo done"}, Options{.cancel = &idle});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
    EXPECT_FALSE(r->cancelled);
}

TEST(Subprocess, CappedOutputKeepsTheTail) {
    auto r = run_process({"/bin/sh", "-c", "head -c 500000 /dev/zero >&2; printf tail >&2; printf out"},
                         Options{.max_output_bytes = 1000});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
    // The child writes 500,004 bytes to this stream, and the last 1000 stay: 996 zeros and "tail".
    // The cap holds for each stream by itself, so the short standard output is whole.
    ASSERT_EQ(r->stderr_bytes.size(), 1000u);
    EXPECT_TRUE(r->stderr_bytes.ends_with("tail"));
    EXPECT_EQ(r->stdout_bytes, "out");
}

TEST(Subprocess, QuickChildUnderATimeOutFinishesNormally) {
    auto r = run_process({"/bin/sh", "-c", "echo done"}, Options{.timeout = 30s});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stdout_bytes, "done\n");
}

TEST(Subprocess, AProgramThatCannotStartIsAnError) {
    struct Case {
        std::vector<std::string> argv;
        const char* expected;
    };
    // The first name is searched for in PATH, the second has a slash and is used as it stands, and
    // the empty list names no program at all. The system's reason for the failed start must reach
    // the caller's message instead of turning into an exit code.
    const Case cases[] = {
        {{"korvel-no-such-tool-4711"},
         "Cannot start \"korvel-no-such-tool-4711\": No such file or directory (os error 2)"},
        {{"/nonexistent/bin/tool", "-v"},
         "Cannot start \"/nonexistent/bin/tool\": No such file or directory (os error 2)"},
        {{}, "Cannot start process: empty command line"},
    };
    for (const auto& c : cases) {
        auto r = run_process(c.argv);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.expected);
    }
    // A failed start must not leave a zombie behind either.
    EXPECT_TRUE(no_children_left());
}

TEST(Subprocess, TheChildInheritsNoOtherDescriptor) {
    // A descriptor opened without close-on-exec, as a careless library might.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 never copies the close-on-exec flag, so 57 would pass into the child unless run_process
    // prevents it.
    ASSERT_EQ(::dup2(fd, 57), 57);
    // $$ is the shell's own number, so these paths show its open descriptors. Descriptor 0 has to
    // be there: standard input is empty, not closed.
    auto r = run_process({"/bin/sh", "-c",
                          "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi; "
                          "if [ -e /proc/$$/fd/0 ]; then echo stdin; fi"});
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_bytes, "clean\nstdin\n");
}

// Descriptors handed on become the child's 3, 4, ... in their order (read
// as /dev/fd/N), whatever numbers they have here, also the very numbers
// they take there; nothing else is inherited, and they stay open here.
TEST(Subprocess, HandedDescriptorsAreTheChildsThreeFourAndNothingElse) {
    test::TempDir dir;
    for (const char* name : {"one", "two"}) {
        std::ofstream(dir / name) << name;
    }
    // Opened at numbers above any the test uses.
    const auto open_high = [&](const char* name) {
        const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        // Gives the lowest free number from 40 upwards, well clear of the 3, 4 and 5 that the
        // script looks at.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 40);
        ::close(fd);
        return high;
    };
    const int one = open_high("one");
    const int two = open_high("two");
    ASSERT_GE(one, 40);
    ASSERT_GE(two, 40);
    // One opened without close-on-exec, as a careless library might.
    const int null = ::open("/dev/null", O_RDONLY);
    const int stray = ::fcntl(null, F_DUPFD, 60);
    ::close(null);
    ASSERT_GE(stray, 60);
    // Returns both streams joined, or the error's text, so a complaint from the shell or a failed
    // start also breaks the comparison.
    const auto handed = [&](std::vector<int> fds) {
        Options options;
        options.inherit = std::move(fds);
        auto r = run_process({"/bin/sh", "-c",
                              fmt::format("cat /dev/fd/3; echo; cat /dev/fd/4; echo; "
                                          "if [ -e /proc/$$/fd/5 ] || [ -e /proc/$$/fd/{} ]; then echo leaked; fi",
                                          stray)},
                             options);
        return r ? r->stdout_bytes + r->stderr_bytes : r.error().message();
    };
    // The order in the list decides, not the numbers: two becomes 3 and one becomes 4. The files
    // have no line end, the script's echo adds it.
    EXPECT_EQ(handed({two, one}), "two\none\n");
    EXPECT_GE(::fcntl(one, F_GETFD), 0);
    EXPECT_GE(::fcntl(two, F_GETFD), 0);
    // Where this process has 3 and 4 free: the first one placed where the
    // second is to go, and the second where the first is to go.
    if (::fcntl(3, F_GETFD) < 0 && ::fcntl(4, F_GETFD) < 0) {
        // Now 4 is file one and 3 is file two, and handing on {4, 3} asks for a swap. Copying 4
        // onto 3 straight away would destroy file two's descriptor before it was copied, and the
        // child would read "one" twice.
        ASSERT_EQ(::dup3(one, 4, O_CLOEXEC), 4);
        ASSERT_EQ(::dup3(two, 3, O_CLOEXEC), 3);
        EXPECT_EQ(handed({4, 3}), "one\ntwo\n");
        EXPECT_GE(::fcntl(3, F_GETFD), 0);
        EXPECT_GE(::fcntl(4, F_GETFD), 0);
        ::close(3);
        ::close(4);
    }
    for (int fd : {stray, one, two}) ::close(fd);
}

TEST(FindProgram, SearchesPathThenTheGivenFolders) {
    test::TempDir dir;
    const auto tool = dir / "bin/korvel-fake-tool";
    const auto plain = dir / "bin/korvel-not-executable";
    test::write_file(tool, "#!/bin/sh\necho fake\n");
    test::write_file(plain, "data");
    ::chmod(tool.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);

    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_EQ(find_program("korvel-fake-tool"), std::nullopt);
    // A folder that does not exist is passed over and the search goes on to the next.
    EXPECT_EQ(find_program("korvel-fake-tool", {dir / "missing", dir / "bin"}), tool);
    // The file is there, but mode 0644 has no execute bit, so it does not count as a program.
    EXPECT_EQ(find_program("korvel-not-executable", {dir / "bin"}), std::nullopt);
    // A full path is found without any folders being given.
    EXPECT_EQ(find_program(tool.string()), tool);
    EXPECT_EQ(find_program(""), std::nullopt);

    // What find_program returns can be started directly; the system runs the script through its #!
    // line.
    auto r = run_process({tool.string()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_bytes, "fake\n");
}

}  // namespace
}  // namespace korvel::subprocess
