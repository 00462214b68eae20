// Answers that tell what happened, through the real dispatcher: a
// destination on a real read-only file system is reported by the preflight
// check, a report written there names the file, and an offload that copies
// nothing anywhere ends failed with the first cause.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "shell/tray.hpp"
#include "support/loop_mount.hpp"
#include "util/text.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class Answers : public ::testing::Test {
protected:
    CommandHarness h;
    Card card{h.dir() / "card"};

    void SetUp() override { ASSERT_TRUE(tray::setup_tray(h.shell())); }

    // The `error` event of a job ("" when it sent none).
    std::string error_event(const std::string& job) {
        for (const auto& e : h.shell().events()) {
            if (e.event != "offload-event" || e.payload["jobId"] != job) continue;
            if (e.payload["event"]["type"] == "error") return e.payload["event"]["message"].get<std::string>();
        }
        return "";
    }
};

TEST_F(Answers, AReadOnlyOrUnusableDestinationIsToldForWhatItIs) {
    LoopMount drive(h.dir() / "drive.img", h.dir() / "drive");
    if (drive.problem()) GTEST_SKIP() << *drive.problem();
    const fs::path day = drive.folder() / "day01";
    fs::create_directories(day);
    ASSERT_TRUE(drive.remount_read_only());
    h.add_job("job-1", "completed");
    write_file(h.dir() / "a-file", "not a folder");
    const fs::path under_a_file = h.dir() / "a-file" / "day01";

    // The preflight check fails, naming each destination that cannot be
    // written; a writable one alongside passes.
    struct Check {
        const char* what;
        fs::path dest;
        std::string told;  // empty: passes
    };
    const Check checks[] = {
        {"a read-only folder", day, "Destination " + text::quoted(day) + " is on a read-only file system"},
        {"a folder to be made on it", day / "A001",
         "Destination " + text::quoted(day / "A001") + " cannot be made: " + text::quoted(day) +
             " is on a read-only file system"},
        {"a folder to be made below a file", under_a_file,
         "Destination " + text::quoted(under_a_file) + " cannot be made: " + text::quoted(h.dir() / "a-file") +
             " is not a folder"},
        {"a writable folder", h.dir() / "writable", ""},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        const Reply r = h.call("preflight_check",
                               {{"destinations", json::Json::array({json::Json::array({c.dest.string(), 1000})})}});
        ASSERT_TRUE(r.resolved) << r.text;
        if (c.told.empty()) {
            EXPECT_TRUE(r.success()) << r.text;
        } else {
            EXPECT_FALSE(r.success());
            EXPECT_EQ(r.error(), c.told);
        }
    }

    // A report written there names the file it could not write.
    const fs::path report = day / "job.html";
    const Reply exported = h.call("export_job_report", {{"jobId", "job-1"}, {"outputPath", report.string()}});
    EXPECT_FALSE(exported.resolved);
    EXPECT_EQ(exported.text, "Cannot write " + text::quoted(report) + ": Read-only file system");
    const fs::path log = day / "log.csv";
    const Reply rushes =
        h.call("export_rushes_log", {{"date", "2026-03-01"}, {"format", "csv"}, {"outputPath", log.string()}});
    EXPECT_FALSE(rushes.success());
    EXPECT_EQ(rushes.error(), "Failed to write rushes log to " + text::quoted(log) + ": Cannot write " +
                                  text::quoted(log) + ": Read-only file system");

    // An offload that copies nothing to any destination ends failed, with
    // the first cause on each.
    struct Offload {
        const char* what;
        std::vector<fs::path> dests;
    };
    const Offload offloads[] = {
        {"a read-only destination", {day}},
        {"two destinations, neither usable", {day, under_a_file}},
    };
    for (const Offload& o : offloads) {
        SCOPED_TRACE(o.what);
        json::Json dests = json::Json::array();
        for (const fs::path& d : o.dests) dests.push_back(d.string());
        const std::string job =
            h.offload_to_end({{"name", o.what}, {"sourcePath", card.root.string()}, {"destPaths", dests}});
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "failed");
        const std::string told = error_event(job);
        EXPECT_TRUE(told.starts_with("Nothing was copied to any destination: ")) << told;
        EXPECT_NE(told.find("First failure on " + text::quoted(day) + ": "), std::string::npos) << told;
        EXPECT_EQ(h.count_of(
                      fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status = 'completed'", job)),
                  0);
        EXPECT_TRUE(fs::is_empty(day));
    }
}

}  // namespace
}  // namespace korvel::test
