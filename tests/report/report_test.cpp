// The report records built from a seeded job database: totals, orders, the
// JSON forms with their key order, and the failure texts.
#include "report/report.hpp"

#include <gtest/gtest.h>

#include "report/seeded_db.hpp"

namespace korvel::test {
namespace {

// Checks the report queries against a seeded database, from the day and job totals down to the
// exact JSON and error texts. The database tests make a fresh SeededDb, pass its connection to a
// report function and compare the record that comes back with values worked out from the seed. The
// error tests first damage the seed with SQL, which is why no database is shared. Several expected
// numbers depend on each other across tests, so a change to the seed usually means changing the
// totals, the single job's figures and the golden files together.
std::vector<std::string> keys_of(const json::OJson& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// Keeps the report's order, so comparing the result checks the order of the jobs as well as which
// ones are there.
std::vector<std::string> job_ids(const report::DayReport& d) {
    std::vector<std::string> out;
    for (const auto& j : d.jobs) out.push_back(j.job_id);
    return out;
}

TEST(DayReport, TotalsPerUtcDay) {
    SeededDb db;
    struct Case {
        // There is no field for the number of jobs: total_jobs is checked against the length of
        // the jobs list.
        const char* date;
        std::vector<std::string> jobs;
        std::uint64_t files, bytes, completed, failed;
    };
    // For 2026-03-01 the 10 files are copies: 4 of job-a001, 4 of job-b002 and so 2 of job-c003.
    // The bytes add up the same way: 2099152 + 2881507340 + 8192 = 2883614684. One job completed
    // and one failed out of three, because a terminated job counts as neither.
    const Case cases[] = {
        // completed, completed_with_errors and terminated; the job made at
        // 16:30 UTC the evening before (already this day in Shanghai) is not
        // here, nor is the one made at 23:50 UTC missing.
        {"2026-03-01", {"job-a001", "job-b002", "job-c003"}, 10, 2883614684ULL, 1, 1},
        // A paused job counts in neither total; a job without tasks adds 0.
        {"2026-03-02", {"job-d004", "job-e005"}, 2, 1099511629312ULL, 1, 0},
        {"2026-02-28", {"job-z000"}, 1, 512, 0, 1},
        // No jobs, not a day, the empty text: the empty report, no error.
        {"2026-03-05", {}, 0, 0, 0, 0},
        {"not a day", {}, 0, 0, 0, 0},
        {"", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        auto day = report::get_day_report(db.conn(), c.date);
        ASSERT_TRUE(day) << day.error().chain();
        // The date comes back as it was given, even when it is not a day.
        EXPECT_EQ(day->date, c.date);
        EXPECT_EQ(job_ids(*day), c.jobs);
        EXPECT_EQ(day->total_jobs, c.jobs.size());
        EXPECT_EQ(day->total_files, c.files);
        EXPECT_EQ(day->total_bytes, c.bytes);
        EXPECT_EQ(day->completed_jobs, c.completed);
        EXPECT_EQ(day->failed_jobs, c.failed);
    }
}

TEST(DayReport, StatusRules) {
    struct Case {
        const char* status;
        bool completed, failed;
    };
    // Completed means exactly "completed", in lower case. Failed covers "failed" and also texts
    // that speak of an error, so "completed_with_errors" is a failure although it begins with
    // "completed". The two never hold together, and a status may well be neither.
    const Case cases[] = {
        {"completed", true, false},  {"completed_with_errors", false, true},
        {"failed", false, true},     {"terminated", false, false},
        {"paused", false, false},    {"pending", false, false},
        {"Completed", false, false}, {"some error", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(report::is_completed_status(c.status), c.completed) << c.status;
        EXPECT_EQ(report::is_failed_status(c.status), c.failed) << c.status;
    }
}

// Copies and files are counted apart: a card of two files copied to two
// destinations has four copies.
TEST(JobReport, StatsCountSkippedAsCompletedAndFilesOnce) {
    SeededDb db;
    auto stats = report::query_job_stats(db.conn(), "job-b002");
    ASSERT_TRUE(stats) << stats.error().chain();
    // Four copies: three done, the skipped one among them, and one failed. The total less the
    // completed bytes, 2881507340 - 2147504140 = 734003200, is the size of the failed copy. With
    // one destination, the last two figures equal the copy totals.
    EXPECT_EQ(*stats, (report::JobStats{4, 3, 1, 2881507340ULL, 2147504140ULL, 4, 2881507340ULL}));
    auto two_destinations = report::query_job_stats(db.conn(), "job-a001");
    ASSERT_TRUE(two_destinations) << two_destinations.error().chain();
    // Two files of 1049576 bytes together went to two destinations, so the copy figures are double
    // the file figures: 4 against 2, and 2099152 against 1049576.
    EXPECT_EQ(*two_destinations, (report::JobStats{4, 4, 0, 2099152ULL, 2099152ULL, 2, 1049576ULL}));
    auto day = report::get_day_report(db.conn(), "2026-03-01");
    ASSERT_TRUE(day) << day.error().chain();
    EXPECT_EQ(day->total_files, 10u);  // copies planned
    // 4 from job-a001 and 3 from job-b002; the terminated job adds none. The source files below
    // are 2 + 4 + 2 = 8, since just job-a001 has a second destination.
    EXPECT_EQ(day->completed_copies, 7u);
    EXPECT_EQ(day->source_files, 8u);
    // The statistics of an unknown job are all zero and no error, unlike get_job_report, which
    // fails for the same id.
    auto none = report::query_job_stats(db.conn(), "no-such-job");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, report::JobStats{});
}

TEST(JobReport, TasksInByteOrderWithTheirDigestsAndNotes) {
    SeededDb db;
    auto job = report::get_job_report(db.conn(), "job-b002");
    ASSERT_TRUE(job) << job.error().chain();
    EXPECT_EQ(job->summary.job_id, "job-b002");
    EXPECT_EQ(job->summary.job_name, "Scene 42 Take 7 Roll B Camera");
    EXPECT_EQ(job->summary.status, "completed_with_errors");
    EXPECT_EQ(job->summary.created_at, "2026-03-01 12:30:00");
    ASSERT_EQ(job->tasks.size(), 4u);
    // "A_first..." sorts before "B002..." by bytes.
    EXPECT_EQ(job->tasks[0].source_path, "/media/operator/cards/B002_roll/A_first_by_bytes.txt");
    EXPECT_EQ(job->tasks[1].source_path, "/media/operator/cards/B002_roll/B002C001_230101_R1AB.MOV");
    EXPECT_EQ(job->tasks[3].source_path, "/media/operator/cards/B002_roll/B002C003.MOV");
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so a size narrowed on
    // the way would show up here.
    EXPECT_EQ(job->tasks[1].file_size, 2147483648ULL);
    EXPECT_EQ(job->tasks[1].hash_md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(job->tasks[1].retry_note, "Round 1 failed: Hash mismatch; Round 2 retry succeeded");
    EXPECT_EQ(job->tasks[3].status, "skipped");
    // A missing note or digest is an empty optional, not an empty text, which is what lets the
    // JSON tell them apart from a value.
    EXPECT_EQ(job->tasks[3].retry_note, std::nullopt);
    EXPECT_EQ(job->tasks[0].hash_md5, std::nullopt);
    // Four tasks in one folder give one entry: the list holds each folder once.
    EXPECT_EQ(job->dest_paths, std::vector<std::string>{"/mnt/primary/B002"});
}

TEST(JobReport, DestinationFoldersInFirstSeenOrder) {
    SeededDb db;
    auto job = report::get_job_report(db.conn(), "job-a001");
    ASSERT_TRUE(job) << job.error().chain();
    // These are the direct parent folders of the copies, in task order, so the CLIP sub-folder and
    // the folder above it are entries of their own. The four tasks lie in four different folders,
    // which gives all four entries.
    const std::vector<std::string> expected{"/mnt/primary/A001/CLIP", "/mnt/backup/A001/CLIP", "/mnt/primary/A001",
                                            "/mnt/backup/A001"};
    EXPECT_EQ(job->dest_paths, expected);
    // Equal source paths keep their written order (primary, then backup).
    EXPECT_EQ(job->tasks[0].dest_path, "/mnt/primary/A001/CLIP/A001C001.MOV");
    EXPECT_EQ(job->tasks[1].dest_path, "/mnt/backup/A001/CLIP/A001C001.MOV");
    // Each copy's destination folder, whatever sub-folder it lies in.
    EXPECT_EQ(report::copy_destination_folder(job->summary.source_path, job->tasks[0]), "/mnt/primary/A001");
    // The job's source path shows which part of the copy's path was the card's own sub-folder.
    // Here CLIP is taken off /mnt/backup/A001/CLIP, while tasks[3] lies directly in
    // /mnt/backup/A001 and gives the same answer.
    EXPECT_EQ(report::copy_destination_folder(job->summary.source_path, job->tasks[1]), "/mnt/backup/A001");
    EXPECT_EQ(report::copy_destination_folder(job->summary.source_path, job->tasks[3]), "/mnt/backup/A001");
    // What the job recorded of its seals, by destination folder.
    ASSERT_EQ(job->seals.size(), 2u);
    EXPECT_EQ(job->seals[0].dest_root, "/mnt/primary/A001");
    EXPECT_EQ(job->seals[0].manifest, "0001_A001_2026-03-01_081700Z.mhl");
    EXPECT_EQ(job->seals[0].sealed_at, "2026-03-01 08:17:00");
    EXPECT_EQ(job->seals[1].dest_root, "/mnt/backup/A001");
    // A seal recorded without a manifest is still listed, with the field empty.
    EXPECT_EQ(job->seals[1].manifest, std::nullopt);
}

// Having no tasks is a valid state: the report succeeds with zero statistics and empty lists.
TEST(JobReport, JobWithoutTasks) {
    SeededDb db;
    auto job = report::get_job_report(db.conn(), "job-e005");
    ASSERT_TRUE(job) << job.error().chain();
    EXPECT_EQ(job->summary.stats, report::JobStats{});
    EXPECT_TRUE(job->tasks.empty());
    EXPECT_TRUE(job->dest_paths.empty());
}

TEST(JobReport, ParentFolderText) {
    // Differs from std::filesystem's parent_path in two cases. A slash at the end is ignored, so
    // "a/b/" gives "a" and not "a/b", and the root has no parent, so "/" gives an empty text and
    // not "/". A bare file name has no parent either.
    const std::pair<const char*, const char*> cases[] = {
        {"/mnt/a/b/file.mov", "/mnt/a/b"},
        {"/file", "/"},
        {"file", ""},
        {"/", ""},
        {"", ""},
        {"a/b/", "a"},
        {"rel/x", "rel"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(report::parent_folder_text(path), parent) << path;
}

TEST(ReportDates, NewestFirstEachOnce) {
    SeededDb db;
    auto dates = report::get_report_dates(db.conn());
    ASSERT_TRUE(dates) << dates.error().chain();
    // The seed has several jobs on some of these days, as the day totals show, yet each date
    // appears once.
    EXPECT_EQ(*dates, (std::vector<std::string>{"2026-03-02", "2026-03-01", "2026-02-28"}));
}

TEST(ReportJson, KeyOrder) {
    SeededDb db;
    auto day = report::get_day_report(db.conn(), "2026-03-01");
    auto job = report::get_job_report(db.conn(), "job-b002");
    ASSERT_TRUE(day && job);
    const json::OJson d = day->to_json();
    EXPECT_EQ(keys_of(d),
              (std::vector<std::string>{"date", "jobs", "totalFiles", "totalBytes", "totalJobs", "completedJobs",
                                        "failedJobs", "completedCopies", "sourceFiles", "sourceBytes"}));
    // One list for two places: the jobs inside a day report and the summary of a job report must
    // have the same form.
    const std::vector<std::string> summary_keys{"jobId",          "jobName",        "status",      "sourcePath",
                                                "totalFiles",     "completedFiles", "failedFiles", "totalBytes",
                                                "completedBytes", "createdAt",      "sourceFiles", "sourceBytes"};
    EXPECT_EQ(keys_of(d.at("jobs").at(0)), summary_keys);
    const json::OJson j = job->to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"summary", "tasks", "destPaths", "seals"}));
    EXPECT_EQ(keys_of(j.at("seals").at(0)), (std::vector<std::string>{"destRoot", "manifest", "sealedAt"}));
    EXPECT_EQ(keys_of(j.at("summary")), summary_keys);
    const std::vector<std::string> task_keys{"sourcePath", "destPath", "fileSize",   "status",  "hashXxh64",
                                             "hashSha256", "hashMd5",  "hashXxh128", "hashXxh3"};
    // retryNote comes last and is there just for a task that has a note, so the two task forms
    // differ by that one key.
    std::vector<std::string> with_note = task_keys;
    with_note.push_back("retryNote");
    EXPECT_EQ(keys_of(j.at("tasks").at(0)), task_keys);  // no note: no key
    EXPECT_EQ(keys_of(j.at("tasks").at(1)), with_note);
    // A missing digest keeps its key with a null value, whereas a missing note leaves its key out.
    // Readers of the JSON can count on the digest keys being present.
    EXPECT_TRUE(j.at("tasks").at(0).at("hashMd5").is_null());
}

TEST(ReportJson, GoldenForms) {
    SeededDb db;
    auto day = report::get_day_report(db.conn(), "2026-03-01");
    auto job = report::get_job_report(db.conn(), "job-b002");
    ASSERT_TRUE(day && job);
    // Compares the whole text, so values, key order and indentation all count. The line end is
    // added because the golden files end with one.
    expect_golden("day-2026-03-01.json", json::dump_pretty(day->to_json()) + "\n");
    expect_golden("job-b002.json", json::dump_pretty(job->to_json()) + "\n");
}

TEST(ReportErrors, Texts) {
    struct Case {
        const char* name;
        const char* sql;  // run on top of the seed
        // Picks the report function to run. The dates query takes no argument, so arg is unused
        // there.
        enum { Day, Job, Dates } call;
        const char* arg;
        const char* message;
    };
    // The damage works because SQLite can keep a value of another type than its column was meant
    // for. Where an error appears depends on which query meets it first: a size of -1 still sums
    // to an integer and fails later, when the tasks are read, while 1.5 turns the sum into a real
    // and fails in the statistics. With the jobs table gone, the job report still says "Job not
    // found", but the day and date reports pass on the database's own text.
    const Case cases[] = {
        {"unknown job", "", Case::Job, "no-such-job", "Job not found: no-such-job"},
        {"negative size", "UPDATE copy_tasks SET file_size = -1 WHERE id = 't-b2'", Case::Job, "job-b002",
         "Failed to read task details for job report"},
        {"digest of another type", "UPDATE copy_tasks SET hash_md5 = X'0102' WHERE id = 't-b2'", Case::Job, "job-b002",
         "Failed to read task details for job report"},
        // A fractional size already fails the byte sums, with the read's own text.
        {"fractional size", "UPDATE copy_tasks SET file_size = 1.5 WHERE id = 't-b2'", Case::Job, "job-b002",
         "column 0 (`COALESCE(SUM(file_size), 0)`): expected integer, found real"},
        {"name of another type", "UPDATE jobs SET name = X'07' WHERE id = 'job-a001'", Case::Day, "2026-03-01",
         "Failed to read job records for day report"},
        {"creation time that is no time", "UPDATE jobs SET created_at = 'yesterday' WHERE id = 'job-a001'", Case::Dates,
         "", "Failed to read report dates"},
        // The database's own text when a query cannot be made.
        {"no task table (job)", "DROP TABLE hash_records; DROP TABLE copy_tasks", Case::Job, "job-a001",
         "no such table: copy_tasks"},
        {"no task table (day)", "DROP TABLE hash_records; DROP TABLE copy_tasks", Case::Day, "2026-03-01",
         "no such table: copy_tasks"},
        {"no job table (day)", "DROP TABLE hash_records; DROP TABLE copy_tasks; DROP TABLE jobs", Case::Day,
         "2026-03-01", "no such table: jobs"},
        {"no job table (dates)", "DROP TABLE hash_records; DROP TABLE copy_tasks; DROP TABLE jobs", Case::Dates, "",
         "no such table: jobs"},
        {"no job table (job)", "DROP TABLE hash_records; DROP TABLE copy_tasks; DROP TABLE jobs", Case::Job, "job-a001",
         "Job not found: job-a001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, since the SQL drops tables and overwrites rows that the
        // next case needs.
        SeededDb db;
        db.exec(c.sql);
        // The three calls return different result types, so the error is copied out into one
        // variable that outlives them. If it is still empty after the call, the report succeeded
        // where it should have failed.
        std::optional<Error> error;
        if (c.call == Case::Day) {
            auto r = report::get_day_report(db.conn(), c.arg);
            if (!r) error = r.error();
        } else if (c.call == Case::Job) {
            auto r = report::get_job_report(db.conn(), c.arg);
            if (!r) error = r.error();
        } else {
            auto r = report::get_report_dates(db.conn());
            if (!r) error = r.error();
        }
        ASSERT_TRUE(error) << "no failure";
        // The top message alone is compared; the chain is printed on a mismatch to show the cause
        // underneath.
        EXPECT_EQ(error->top_message(), c.message) << error->chain();
    }
}

// A job without a row is told apart from a database that cannot answer by
// the error's kind, not by its text (both read "Job not found: ...").
TEST(ReportErrors, AMissingJobIsNotFound) {
    {
        SeededDb db;
        // The tables are intact here, so the lookup itself works and finds no row: that is the
        // case that earns NotFound.
        auto r = report::get_job_report(db.conn(), "no-such-job");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().chain();
    }
    {
        SeededDb db;
        db.exec("DROP TABLE hash_records; DROP TABLE copy_tasks; DROP TABLE jobs");
        // job-a001 is in the seed, but its table has just been dropped. The lookup cannot be made
        // at all, so the kind must not be NotFound, or a caller would take a broken database for a
        // deleted job.
        auto r = report::get_job_report(db.conn(), "job-a001");
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is(ErrorKind::NotFound)) << r.error().chain();
    }
}

}  // namespace
}  // namespace korvel::test
