// The window keeps answering while calls wait: an export whose target is a
// FIFO nobody reads, and connection tests against a peer that trickles a
// byte at a time. Calls go through the dispatcher on one main-loop thread,
// as the window's main thread hands them over.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/harness.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bounds on waits that end at once when the window is responsive.
constexpr auto kAnswerBound = 60s;

bool answered(std::future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Reads the FIFO until its writer closes it, or until the export has
// answered without opening it (at most `bound`), so an export that waits on
// it can end; answers what was read.
std::string drain(const fs::path& fifo, std::future<Reply>& export_call, std::chrono::seconds bound) {
    UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return "";
    std::string out;
    bool writer_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before the read: an answer seen here means everything the
        // export wrote is in the pipe already.
        const bool ended = answered(export_call);
        pollfd p{fd.get(), POLLIN, 0};
        (void)::poll(&p, 1, 100);
        char buf[4096];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            writer_seen = true;
            out.append(buf, static_cast<std::size_t>(n));
        } else if ((n == 0 && writer_seen) || ended) {
            break;  // the writer closed it, or there never was one
        }
    }
    return out;
}

TEST(Responsive, TheWindowAnswersWhileAReportExportWaitsOnAFifo) {
    CommandHarness h;
    h.add_job("job-1", "completed");
    h.add_task("job-1", "completed", 100, "/dest/a.mov");
    const fs::path fifo = h.dir() / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    struct Case {
        const char* command;
        json::Json args;
    };
    const std::string today = h.text_of("SELECT date(created_at) FROM jobs WHERE id = 'job-1'");
    const std::vector<Case> cases = {
        {"export_job_report", {{"jobId", "job-1"}, {"format", "txt"}, {"outputPath", fifo.string()}}},
        {"export_day_report", {{"date", today}, {"format", "txt"}, {"outputPath", fifo.string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto export_call = h.post(c.command, c.args);
        // Trivial calls, one without the database and one with it, behind
        // the export on the same main loop.
        auto version = h.post("get_app_version");
        auto jobs = h.post("list_jobs");
        const bool version_answered = version.wait_for(kAnswerBound) == std::future_status::ready;
        const bool jobs_answered = jobs.wait_for(kAnswerBound) == std::future_status::ready;
        // Either the export still waits for a reader, or it was refused
        // before it opened the FIFO; it never answers success unread.
        const bool export_waiting = !answered(export_call);
        const std::string read = drain(fifo, export_call, 60s);
        ASSERT_EQ(export_call.wait_for(kAnswerBound), std::future_status::ready);
        const Reply exported = export_call.get();

        EXPECT_TRUE(version_answered);
        EXPECT_TRUE(jobs_answered);
        if (version_answered) {
            EXPECT_TRUE(version.get().resolved);
        }
        if (jobs_answered) {
            EXPECT_TRUE(jobs.get().success());
        }
        if (export_waiting && exported.success()) {
            EXPECT_NE(read.find("job-1"), std::string::npos) << read;
        } else {
            EXPECT_FALSE(exported.success()) << exported.text;
        }
    }
    EXPECT_TRUE(h.post("get_app_version").get().resolved);  // still alive
}

TEST(Responsive, OtherCallsAnswerWhileNineConnectionTestsHangOnASlowPeer) {
    CommandHarness h;
    std::optional<LocalServer> slow;
    slow.emplace(std::vector<std::string>{kDebianPython, support_script("trickle_server.py").string(), "--out",
                                          (h.dir() / "slow").string(), "--lifetime", "240"},
                 h.dir() / "slow");
    ASSERT_GT(slow->port(), 0);
    const fs::path out = slow->out();
    json::Json provider = {{"type", "webdav"},
                           {"endpoint", fmt::format("http://127.0.0.1:{}", slow->port())},
                           {"username", "dit"},
                           {"password", "pw"},
                           {"root", "/"}};
    std::vector<std::future<Reply>> tests;
    for (int i = 0; i < 9; ++i) tests.push_back(h.post("test_cloud_connection", {{"provider", provider}}));

    // All nine are connected and waiting on the peer.
    const auto connections = [&] {
        std::ifstream in(out / "connections");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return connections() >= 9; }, 60s)) << connections() << " connected";
    for (auto& t : tests) EXPECT_FALSE(answered(t));

    // Meanwhile an asynchronous call, the job list and a trivial one answer.
    auto volumes = h.post("list_volumes");
    auto jobs = h.post("list_jobs");
    auto version = h.post("get_app_version");
    EXPECT_EQ(volumes.wait_for(kAnswerBound), std::future_status::ready);
    EXPECT_EQ(jobs.wait_for(kAnswerBound), std::future_status::ready);
    EXPECT_EQ(version.wait_for(kAnswerBound), std::future_status::ready);
    if (answered(volumes)) {
        EXPECT_TRUE(volumes.get().resolved);
    }
    if (answered(jobs)) {
        EXPECT_TRUE(jobs.get().success());
    }
    if (answered(version)) {
        EXPECT_TRUE(version.get().resolved);
    }
    for (auto& t : tests) EXPECT_FALSE(answered(t));

    // The peer goes away: each test answers its failure.
    slow.reset();
    for (auto& t : tests) {
        ASSERT_EQ(t.wait_for(kAnswerBound), std::future_status::ready);
        const Reply r = t.get();
        EXPECT_FALSE(r.success()) << r.text;
    }
    EXPECT_TRUE(h.post("get_app_version").get().resolved);  // still alive
}

}  // namespace
}  // namespace korvel::test
