// The report commands through the real dispatcher, over the seeded report
// database: answers, the two failure roads of the exports, file names and
// formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commands/harness.hpp"
#include "report/seeded_db.hpp"
#include "util/text.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class ReportCommands : public ::testing::Test {
protected:
    void SetUp() override { h.exec(read_file(report_fixture("seed.sql"))); }

    fs::path reports() const { return h.data_dir() / "reports"; }

    CommandHarness h;
};

TEST_F(ReportCommands, Registered) {
    for (const char* name :
         {"get_report_dates", "get_day_report", "get_job_report", "export_day_report", "export_job_report"}) {
        const auto* entry = h.table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        // Off the window's main thread: they read the history and write files.
        EXPECT_EQ(entry->mode, commands::Mode::Async) << name;
        EXPECT_EQ(entry->needs, commands::Needs::State) << name;
    }
}

TEST_F(ReportCommands, Reads) {
    const Reply dates = h.call("get_report_dates");
    ASSERT_TRUE(dates.success()) << dates.text;
    EXPECT_EQ(dates.data(), json::Json::parse(R"(["2026-03-02","2026-03-01","2026-02-28"])"));

    const Reply day = h.call("get_day_report", {{"date", "2026-03-01"}});
    ASSERT_TRUE(day.success()) << day.text;
    EXPECT_TRUE(day.text.starts_with(R"({"success":true,"data":{"date":"2026-03-01","jobs":[{"jobId":"job-a001",)"))
        << day.text;
    EXPECT_TRUE(day.text.ends_with(
        R"("totalFiles":10,"totalBytes":2883614684,"totalJobs":3,"completedJobs":1,"failedJobs":1,"completedCopies":7,"sourceFiles":8,"sourceBytes":2882565108},"error":null,"errorInfo":null})"))
        << day.text;

    const Reply empty = h.call("get_day_report", {{"date", "2030-01-01"}});
    ASSERT_TRUE(empty.success()) << empty.text;
    EXPECT_TRUE(empty.data().at("jobs").empty());

    const Reply job = h.call("get_job_report", {{"jobId", "job-b002"}});
    ASSERT_TRUE(job.success()) << job.text;
    EXPECT_EQ(job.data().at("destPaths"), json::Json::parse(R"(["/mnt/primary/B002"])"));
    EXPECT_EQ(job.data().at("tasks").size(), 4u);
}

TEST_F(ReportCommands, UnknownJobIsAnsweredByTheReadAndRejectedByTheExport) {
    const Reply read = h.call("get_job_report", {{"jobId", "no-such-job"}});
    ASSERT_TRUE(read.resolved);
    EXPECT_FALSE(read.success());
    EXPECT_EQ(read.error(), "Job not found: no-such-job");
    EXPECT_TRUE(read.value.at("errorInfo").is_null());

    const Reply exported = h.call("export_job_report", {{"jobId", "no-such-job"}});
    EXPECT_FALSE(exported.resolved);
    EXPECT_EQ(exported.text, "Job not found: no-such-job");
    EXPECT_FALSE(fs::exists(reports()));
}

TEST_F(ReportCommands, ExportIntoReportsFolder) {
    struct Case {
        const char* command;
        const char* key;
        const char* value;
        json::Json format;  // null: no format key
        const char* file;
        const char* starts_with;
    };
    const Case cases[] = {
        {"export_day_report", "date", "2026-03-01", nullptr, "day-report-2026-03-01.html", "<!DOCTYPE html>\n"},
        {"export_day_report", "date", "2026-03-01", "txt", "day-report-2026-03-01.txt",
         "Korvel \u2014 Shooting Day Report: 2026-03-01\n"},
        // The format's case does not matter.
        {"export_day_report", "date", "2026-03-02", "TXT", "day-report-2026-03-02.txt",
         "Korvel \u2014 Shooting Day Report: 2026-03-02\n"},
        {"export_day_report", "date", "2026-03-02", "Html", "day-report-2026-03-02.html", "<!DOCTYPE html>\n"},
        // A day without jobs is still a report.
        {"export_day_report", "date", "2030-01-01", "txt", "day-report-2030-01-01.txt",
         "Korvel \u2014 Shooting Day Report: 2030-01-01\n========"},
        {"export_job_report", "jobId", "job-b002", "txt", "job-report-job-b002.txt",
         "Korvel \u2014 Job Report: Scene 42 Take 7 Roll B Camera\n"},
        {"export_job_report", "jobId", "job-d004", nullptr, "job-report-job-d004.html", "<!DOCTYPE html>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        json::Json args{{c.key, c.value}};
        if (!c.format.is_null()) args["format"] = c.format;
        const Reply r = h.call(c.command, args);
        ASSERT_TRUE(r.success()) << r.text;
        const fs::path expected = reports() / c.file;
        EXPECT_EQ(r.data(), expected.string());
        EXPECT_TRUE(read_file(expected).starts_with(c.starts_with)) << read_file(expected).substr(0, 80);
    }
    const std::string empty_day = read_file(reports() / "day-report-2030-01-01.txt");
    EXPECT_NE(empty_day.find(
                  "Total Jobs: 0  |  Total Files: 0  |  Total Copies: 0/0  |  Total Data: 0 B  |  Completed: 0/0\n"),
              std::string::npos);
}

TEST_F(ReportCommands, JobFileNamedAfterTheWholeId) {
    const std::string id = "0b9f3c1e-8a2d-4f6b-9c7e-1d2a3b4c5d6e";
    h.add_job(id, "completed");
    const Reply r = h.call("export_job_report", {{"jobId", id}, {"format", "txt"}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data(), (reports() / ("job-report-" + id + ".txt")).string());
}

TEST_F(ReportCommands, ExportToChosenPath) {
    const fs::path out = h.dir() / "chosen" / "Day One.report";
    fs::create_directories(out.parent_path());
    write_file(out, "older and longer content that must go");
    const Reply r =
        h.call("export_day_report", {{"date", "2026-03-01"}, {"format", "txt"}, {"outputPath", out.string()}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data(), out.string());  // unchanged: no extension added
    const std::string content = read_file(out);
    EXPECT_TRUE(content.starts_with("Korvel \u2014 Shooting Day Report: 2026-03-01\n"));
    EXPECT_EQ(content.find("must go"), std::string::npos);
    EXPECT_FALSE(fs::exists(reports()));

    const fs::path job_out = h.dir() / "chosen" / "job.txt";
    const Reply job = h.call("export_job_report", {{"jobId", "job-a001"}, {"outputPath", job_out.string()}});
    ASSERT_TRUE(job.success()) << job.text;
    EXPECT_TRUE(read_file(job_out).starts_with("<!DOCTYPE html>"));  // the extension chooses nothing
}

TEST_F(ReportCommands, WriteFailureAtChosenPathRejects) {
    struct Case {
        const char* name;
        std::string path;
        std::string text;
    };
    const fs::path missing = h.dir() / "no-such-folder";
    const Case cases[] = {
        // The failure names the file it could not write.
        {"missing folder", (missing / "r.html").string(),
         "Cannot write " + text::quoted(missing / "r.html") + ": No such file or directory"},
        {"empty path", "", "No export path was given"},
        {"a folder", h.dir().path().string(),
         text::quoted(h.dir().path()) + " exists and is a folder: an export only replaces a regular file"},
        // The system would see only the text before the NUL: refused whole.
        {"NUL inside", (h.dir() / "cut").string() + std::string(1, '\0') + "rest",
         "The export path holds a NUL character; choose another name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = h.call("export_day_report", {{"date", "2026-03-01"}, {"outputPath", c.path}});
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.text, c.text);
    }
    EXPECT_FALSE(fs::exists(h.dir() / "no-such-folder"));
    EXPECT_FALSE(fs::exists(h.dir() / "cut"));
    EXPECT_FALSE(fs::exists(reports()));
}

// Every export the user points at a path (job and day reports, the rushes
// log in each format) takes the same check: it creates a new file or
// replaces a regular file the user may write, and leaves anything else as it
// was. Run as root, a read-only file and another user's file are refused
// too, and a replacement keeps the file's mode.
TEST_F(ReportCommands, EveryExportRefusesATargetItMustNotReplace) {
    struct Export {
        const char* name;
        json::Json args;  // without outputPath
    };
    const Export exports[] = {
        {"export_day_report", {{"date", "2026-03-01"}, {"format", "txt"}}},
        {"export_job_report", {{"jobId", "job-a001"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "csv"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "tsv"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "xlsx"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "pdf"}}},
    };
    const fs::path root = h.dir() / "targets";
    fs::create_directories(root);
    const fs::path fifo = root / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path read_only = root / "read-only.txt";
    write_file(read_only, "keep");
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path others = root / "other-user.txt";
    write_file(others, "theirs");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    const fs::path locked_folder = root / "locked";
    fs::create_directories(locked_folder);
    if (as_root) {
        ASSERT_EQ(::chown(locked_folder.c_str(), 65534, 65534), 0);
    }
    fs::permissions(locked_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    if (!as_root) fs::permissions(locked_folder, fs::perms::owner_write, std::filesystem::perm_options::remove);

    const fs::path yours = root / "yours.txt";
    write_file(yours, "yours");
    const fs::path linked = root / "link-to-yours.txt";
    fs::create_symlink(yours, linked);
    const fs::path dangling = root / "link-to-nothing.txt";
    fs::create_symlink(root / "nothing-here.txt", dangling);
    fs::create_directories(root / "real-folder");
    const fs::path folder_link = root / "folder-link";
    fs::create_directory_symlink(root / "real-folder", folder_link);

    struct Target {
        const char* what;
        std::string path;
        std::string refusal;  // the start of the text
    };
    std::vector<Target> targets = {
        {"/dev/null", "/dev/null", "\"/dev/null\" exists and is a character device"},
        {"/dev/full", "/dev/full", "\"/dev/full\" exists and is a character device"},
        {"a FIFO", fifo.string(), text::quoted(fifo) + " exists and is a named pipe"},
        {"a read-only file", read_only.string(), text::quoted(read_only) + " is not writable by you"},
        {"a relative path", "report.txt", "The export path \"report.txt\" is not a full path"},
        {"NUL inside", (root / "cut").string() + std::string(1, '\0') + ".csv",
         "The export path holds a NUL character"},
        {"a folder not writable", (locked_folder / "new.txt").string(),
         "The folder " + text::quoted(locked_folder) + " is not writable by you"},
        // A link is never written through, whatever it leads to.
        {"a link to a file of yours", linked.string(), text::quoted(linked) + " exists and is a symbolic link"},
        {"a link to nothing", dangling.string(), text::quoted(dangling) + " is a symbolic link to nothing"},
        {"a file in a folder that is a link", (folder_link / "new.txt").string(),
         "The folder " + text::quoted(folder_link) + " is a symbolic link"},
    };
    if (as_root)
        targets.push_back({"another user's file", others.string(), text::quoted(others) + " is not writable by you"});

    for (const Export& e : exports) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(e.name) + " " + e.args.dump() + " to " + t.what);
            json::Json args = e.args;
            args["outputPath"] = t.path;
            const Reply r = h.call(e.name, args);
            const std::string text = r.resolved ? r.error() : r.text;
            EXPECT_FALSE(r.success());
            EXPECT_TRUE(text.starts_with(t.refusal)) << text;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(read_only), "keep");
    EXPECT_EQ(read_file(others), "theirs");
    EXPECT_FALSE(fs::exists(root / "cut"));
    EXPECT_FALSE(fs::exists(locked_folder / "new.txt"));
    EXPECT_EQ(read_file(yours), "yours");
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_FALSE(fs::exists(root / "nothing-here.txt"));
    EXPECT_TRUE(fs::is_empty(root / "real-folder"));

    // A regular file the user may write is replaced, keeping its mode.
    for (const Export& e : exports) {
        SCOPED_TRACE(std::string(e.name) + " " + e.args.dump());
        const fs::path out = root / "mine.out";
        write_file(out, "older");
        ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
        json::Json args = e.args;
        args["outputPath"] = out.string();
        const Reply r = h.call(e.name, args);
        ASSERT_TRUE(r.success()) << r.text;
        EXPECT_EQ(r.data(), out.string());
        EXPECT_NE(read_file(out), "older");
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        fs::remove(out);
    }
}

// An export cannot be raced into writing elsewhere: while every exporter
// runs, a thread keeps swapping its target between a link to a file of the
// test's (one writable, one read-only) and nothing. Each export either
// writes a regular file of its own at the target or refuses the link; the
// files the links lead to never change, and no temporary file is left.
TEST_F(ReportCommands, ASwappedInLinkIsNeverWrittenThrough) {
    const fs::path root = h.dir() / "raced";
    fs::create_directories(root);
    const fs::path writable = root / "writable.txt";
    const fs::path read_only = root / "read-only.txt";
    write_file(writable, "kept");
    write_file(read_only, "kept too");
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path target = root / "export.out";

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            for (const fs::path& victim : {writable, read_only}) {
                ::unlink(target.c_str());
                (void)::symlink(victim.c_str(), target.c_str());
                ::unlink(target.c_str());
                ++swaps;
            }
        }
    });
    struct Export {
        const char* name;
        json::Json args;  // without outputPath
    };
    const Export exports[] = {
        {"export_day_report", {{"date", "2026-03-01"}, {"format", "txt"}}},
        {"export_job_report", {{"jobId", "job-a001"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "csv"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "tsv"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "xlsx"}}},
        {"export_rushes_log", {{"date", "2026-03-01"}, {"format", "pdf"}}},
    };
    std::size_t written = 0;
    for (const Export& e : exports) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(e.name) + " " + e.args.dump());
            json::Json args = e.args;
            args["outputPath"] = target.string();
            const Reply r = h.call(e.name, args);
            if (r.success()) {
                ++written;
                continue;
            }
            const std::string text = r.resolved ? r.error() : r.text;
            EXPECT_TRUE(text.find("symbolic link") != std::string::npos) << text;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_EQ(read_file(writable), "kept");
    EXPECT_EQ(read_file(read_only), "kept too");
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    RecordProperty("exports_written", static_cast<int>(written));
}

TEST_F(ReportCommands, StoreFailureAnswersFailedResult) {
    write_file(reports(), "a file where the folder should be");
    const Reply r = h.call("export_day_report", {{"date", "2026-03-01"}});
    ASSERT_TRUE(r.resolved);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error(), "Cannot create reports directory: \"" + reports().string() + "\"");
    EXPECT_TRUE(r.value.at("errorInfo").is_null());
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);
}

// The day is refused at the door unless it is a calendar date, so no
// argument can name a file outside "reports", and none gives an empty report
// of a day that is not one, with or without a chosen path.
TEST_F(ReportCommands, DayFileNameTakesOnlyADate) {
    const fs::path out = h.dir() / "odd-date.txt";
    for (const char* date : {"../x", "a/b", "", "../../reports-escape", "2026-03-01/../../x"}) {
        for (const bool chosen : {false, true}) {
            SCOPED_TRACE(std::string(date) + (chosen ? " to a chosen path" : ""));
            json::Json args = {{"date", date}, {"format", "txt"}};
            if (chosen) args["outputPath"] = out.string();
            const Reply r = h.call("export_day_report", args);
            EXPECT_FALSE(r.resolved) << r.text;
            EXPECT_TRUE(r.text.starts_with("invalid args `date` for command `export_day_report`: invalid value: "))
                << r.text;
            EXPECT_TRUE(r.text.ends_with(", expected a calendar date written YYYY-MM-DD")) << r.text;
        }
    }
    // Nothing was written anywhere under the data folder, nor at the path.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(h.data_dir())) entries.push_back(e.path().filename());
    for (const auto& name : entries) EXPECT_TRUE(name.starts_with("korvel.db")) << name;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ReportCommands, ArgumentsAreChecked) {
    const Reply missing = h.call("export_day_report", json::Json::object());
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.text,
              "invalid args `date` for command `export_day_report`: command export_day_report missing "
              "required key date");
    const Reply wrong = h.call("export_job_report", {{"jobId", "job-a001"}, {"format", 3}});
    EXPECT_FALSE(wrong.resolved);
    EXPECT_TRUE(wrong.text.starts_with("invalid args `format` for command `export_job_report`")) << wrong.text;
    // A null optional is as good as none.
    const Reply null_format = h.call("export_job_report", {{"jobId", "job-a001"}, {"format", nullptr}});
    ASSERT_TRUE(null_format.success()) << null_format.text;
    EXPECT_EQ(null_format.data(), (reports() / "job-report-job-a001.html").string());
}

}  // namespace
}  // namespace korvel::test
