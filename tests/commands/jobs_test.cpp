// The job list, progress, stored configuration, old-job clearing and job
// creation, through the dispatcher on a real database and real files.
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_result.hpp"
#include "commands/harness.hpp"
#include "commands/jobs.hpp"
#include "store/db.hpp"
#include "util/text.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Returns a copy of the entry with this id, or a null value when the list has none. Callers read
// fields with `at`, so a job missing from the list fails the test at that read instead of being
// passed over.
json::Json job_in(const json::Json& list, std::string_view id) {
    for (const auto& j : list)
        if (j.at("id") == id) return j;
    return nullptr;
}

TEST(ListJobs, NoJobsIsAnEmptyList) {
    CommandHarness h;
    const Reply r = h.call("list_jobs");
    // The whole reply is compared as raw text, which pins the order of the keys, the empty array
    // in `data` and the explicit nulls of a success.
    EXPECT_EQ(r.text, R"({"success":true,"data":[],"error":null,"errorInfo":null})");
}

// Each row gives a stored status, the statuses of its tasks and the status the list must show. A
// pending job shows as copying once some task is verifying, completed or skipped while others
// wait; with all four completed it stays pending. A completed job with a failed task shows errors,
// while paused, terminated and failed are shown as stored whatever the tasks say.
TEST(ListJobs, DisplayStatusFollowsTheCounters) {
    CommandHarness h;
    struct Case {
        const char* id;
        const char* stored;
        std::vector<const char*> tasks;
        const char* shown;
    } cases[] = {
        {"one-of-four", "pending", {"completed", "pending", "pending", "pending"}, "copying"},
        {"all-done", "pending", {"completed", "completed", "completed", "completed"}, "pending"},
        {"verifying", "pending", {"verifying", "pending"}, "copying"},
        {"skipped", "pending", {"skipped", "pending", "pending"}, "copying"},
        {"with-errors", "completed", {"completed", "failed"}, "completed_with_errors"},
        {"paused", "paused", {"completed", "pending"}, "paused"},
        {"terminated", "terminated", {"copying"}, "terminated"},
        {"failed", "failed", {"completed"}, "failed"},
        {"copying", "copying", {}, "copying"},
        {"cwe", "completed_with_errors", {"completed"}, "completed_with_errors"},
        {"nothing", "pending", {}, "pending"},
    };
    // All the jobs are stored before the one list call, so each status must come from its own
    // job's tasks with the other jobs' tasks in the same tables.
    for (const Case& c : cases) {
        h.add_job(c.id, c.stored);
        for (const char* t : c.tasks) h.add_task(c.id, t, 10);
    }
    const Reply r = h.call("list_jobs");
    ASSERT_TRUE(r.success()) << r.text;
    ASSERT_EQ(r.data().size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(job_in(r.data(), c.id).at("status"), c.shown);
    }
    // A skipped task counts as done in both tasks and bytes: of three tasks of 10 bytes, one is
    // skipped, giving 1 completed, 10 bytes copied and 30 in total.
    const json::Json skipped = job_in(r.data(), "skipped");
    EXPECT_EQ(skipped.at("completedTasks"), 1);
    EXPECT_EQ(skipped.at("copiedBytes"), 10);
    EXPECT_EQ(skipped.at("totalBytes"), 30);

    // The same job read alone keeps its stored status.
    const Reply one = h.call("get_job_progress", {{"jobId", "with-errors"}});
    ASSERT_TRUE(one.success());
    // The list shows `completed_with_errors` for this job, from its one failed task. Read alone,
    // it reports that failure in `failedTasks` and leaves the status as it was stored.
    EXPECT_EQ(one.data().at("status"), "completed");
    EXPECT_EQ(one.data().at("failedTasks"), 1);
}

TEST(ListJobs, NewestFirstWithKeysInOrder) {
    CommandHarness h;
    // The third argument is the job's age in days. The older job is inserted first, so a list in
    // insertion order would fail this test.
    h.add_job("old", "completed", 2);
    h.add_job("new", "pending", 0);
    h.add_task("new", "completed", 1);
    h.add_task("new", "pending", 2);
    const Reply r = h.call("list_jobs");
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.data().size(), 2u);
    EXPECT_EQ(r.data()[0].at("id"), "new");
    // The old job has no tasks and so no bytes; its percentage must be a plain 0 even though its
    // stored status is completed.
    EXPECT_EQ(r.data()[1].at("progressPercent"), 0.0);
    // The raw text is searched because the order of the keys is part of what is checked. The
    // percentage goes by bytes, not tasks: 1 of 3 bytes is 33.33, where 1 of 2 tasks would be 50.
    EXPECT_TRUE(r.text.find(R"({"id":"new","name":"Job new","status":"copying","sourcePath":"/src","totalTasks":2,)"
                            R"("completedTasks":1,"failedTasks":0,"totalBytes":3,"copiedBytes":1,)"
                            R"("progressPercent":33.33333333333333})") != std::string::npos)
        << r.text;
}

TEST(GetJobProgress, UnknownJobIsRejected) {
    CommandHarness h;
    const Reply r = h.call("get_job_progress", {{"jobId", "nope"}});
    // An unknown job rejects the call with the bare message as its text. `get_job_config` differs:
    // it resolves, and carries the same words in the error of its reply.
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "Query returned no rows");
}

// The window's polls beside a holder of the database. A poll's answer is
// waited for no longer than this generous bound: one that waits for the
// holder never comes while the test holds it.
constexpr auto kPollBound = std::chrono::seconds(60);

struct Poll {
    const char* command;
    json::Json args;
};

// The set is fixed while the rows change under it. `job-3` is unknown until a later step inserts
// it, so the same poll covers both a rejection and an answer; `no-such-job` stays unknown
// throughout.
std::vector<Poll> polls() {
    return {{"list_jobs", json::Json::object()},
            {"get_job_progress", {{"jobId", "job-1"}}},
            {"get_job_progress", {{"jobId", "job-2"}}},
            {"get_job_progress", {{"jobId", "job-3"}}},
            {"get_job_progress", {{"jobId", "no-such-job"}}}};
}

// Collects the raw replies in the order of `polls()`, so two collections can be compared entry by
// entry, rejections included. It waits for each answer without a bound, so it is called only when
// the test does not hold the database.
std::vector<std::string> poll_answers(CommandHarness& h) {
    std::vector<std::string> out;
    for (const Poll& p : polls()) out.push_back(h.call(p.command, p.args).text);
    return out;
}

// The answers of the polls while the test holds the database with a
// transaction open that has written rows, as a writer of a long batch does.
std::vector<std::string> poll_answers_while_held(CommandHarness& h) {
    std::vector<std::string> out;
    // The guard lives until the function returns, so every poll below is made and answered while
    // the database is held.
    auto guard = h.state().db->lock();
    EXPECT_TRUE(guard);
    if (!guard) return out;
    db::Connection& conn = **guard;
    auto tx = conn.transaction();
    EXPECT_TRUE(tx);
    // These uncommitted writes would show in both commands if they leaked: every task's status
    // turns to failed, which changes the counters, and `job-9` would lengthen the list.
    EXPECT_TRUE(conn.execute("UPDATE copy_tasks SET status = 'failed'"));
    EXPECT_TRUE(
        conn.execute("INSERT INTO jobs (id, name, status, source_path) VALUES ('job-9', 'J', 'pending', '/s')"));
    for (const Poll& p : polls()) {
        // The poll is posted and its future waited on with a bound, so that a poll stuck behind
        // this thread's own guard becomes a test failure and not a deadlock. Leaving the loop then
        // lets the guard go on return, and the short result also fails the caller's comparison.
        std::future<Reply> answer = h.post(p.command, p.args);
        if (answer.wait_for(kPollBound) != std::future_status::ready) {
            ADD_FAILURE() << p.command << " waited for the holder of the database";
            break;
        }
        out.push_back(answer.get().text);
    }
    // The rollback comes while the guard is still held, so the next holder finds the rows as they
    // were before this function. Without it, the answers taken later from the free database could
    // not be compared with those collected here.
    if (tx) {
        EXPECT_TRUE(tx->rollback());
    }
    return out;
}

// While a writer holds the database in a transaction, list_jobs and
// get_job_progress answer without it what the last holder left (never what
// the open transaction wrote), exactly as they answer once it is free; what
// each holder writes shows as it lets go, and another connection's commit
// once the database was next free.
TEST(PollsBesideAHolder, AnswerWhatTheLastHolderLeftAsAFreeDatabaseDoes) {
    CommandHarness h;
    h.add_job("job-1", "copying");
    h.add_task("job-1", "completed", 10, "/dest/a");
    h.add_task("job-1", "pending", 20, "/dest/b");
    h.add_job("job-2", "completed");
    h.add_task("job-2", "completed", 5, "/dest/c");

    // One change to the rows, made between two rounds of polls. `sql` may hold several statements,
    // and an empty one changes nothing; `other_connection` sends it through a second connection in
    // place of the harness's own.
    struct Step {
        const char* what;
        const char* sql;
        bool other_connection = false;
    };
    const Step steps[] = {
        {"as made", ""},
        {"a status changes", "UPDATE copy_tasks SET status = 'copying' WHERE job_id = 'job-1' AND file_size = 20"},
        {"a new job with a copy",
         "INSERT INTO jobs (id, name, status, source_path) VALUES ('job-3', 'Job 3', 'pending', '/src');"
         "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size) "
         "VALUES ('t3', 'job-3', '/src/a', '/dest/a', 30)"},
        {"a job's copies go", "DELETE FROM copy_tasks WHERE job_id = 'job-2'"},
        {"another connection's commit", "UPDATE copy_tasks SET status = 'failed' WHERE id = 't3'", true},
    };
    // The steps build on each other: `t3`, which the last one marks failed, exists only because
    // the third inserted it. Their order therefore matters.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::string> free;
        if (step.other_connection) {
            // Opens the same database file a second time, so this commit does not pass through the
            // connection the application holds. It closes at the end of this block, before the
            // held polls begin.
            auto other = db::init_database((h.data_dir() / "korvel.db").string());
            ASSERT_TRUE(other) << other.error().top_message();
            ASSERT_TRUE(other->execute_batch(step.sql));
            // Here the free answers are taken first, because another connection's commit need only
            // show once the database was next free. Polling under the holder straight away would
            // ask for more than that.
            free = poll_answers(h);
        } else if (*step.sql) {
            h.exec(step.sql);
        }
        // For the harness's own writes the held answers come first. No free poll has run since the
        // change, so they must already reflect what the last holder left and cannot lean on a
        // fresher read.
        const std::vector<std::string> held = poll_answers_while_held(h);
        // Still empty unless the other-connection branch filled it, as `polls()` always gives five
        // answers.
        if (free.empty()) free = poll_answers(h);
        EXPECT_EQ(held, free);
    }
    // The last answers are the rows' own.
    const Reply three = h.call("get_job_progress", {{"jobId", "job-3"}});
    ASSERT_TRUE(three.success()) << three.text;
    // Equal answers could both be stale, so the rows are checked by value too: `t3` was failed by
    // the other connection, and `job-2` lost its only task in the fourth step.
    EXPECT_EQ(three.data().at("failedTasks"), 1);
    EXPECT_EQ(h.call("get_job_progress", {{"jobId", "job-2"}}).data().at("totalTasks"), 0);
}

// Checks that the message is chosen by the kind of the error, and that the kind passes through
// unchanged in every case, so callers can still branch on it afterwards.
TEST(GetJobConfig, TheStoresMissingRowIsToldByItsKindNotItsText) {
    struct Case {
        Error given;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {db::no_rows_error(), "Query returned no rows"},
        // Another failure that happens to carry the same words is passed on as it is.
        {Error(std::string(db::kNoRowsMessage)), db::kNoRowsMessage},
        {Error(ErrorKind::Damaged, "database disk image is malformed"), "database disk image is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const Error shown = commands::with_no_rows_text(c.given);
        EXPECT_EQ(shown.top_message(), c.shown);
        EXPECT_EQ(shown.kind(), c.given.kind());
    }
}

TEST(GetJobConfig, StoredTextNullOrMissingJob) {
    CommandHarness h;
    h.add_job("with", "completed", 0, std::string(R"({"job_id":"with"})"));
    h.add_job("without", "pending");
    // The configuration comes back as the stored string itself, not parsed into an object.
    EXPECT_EQ(h.call("get_job_config", {{"jobId", "with"}}).data(), R"({"job_id":"with"})");
    // A job without a configuration is a success with null data, which keeps it apart from a job
    // that does not exist: that one resolves too, but as a failure.
    const Reply null_config = h.call("get_job_config", {{"jobId", "without"}});
    EXPECT_TRUE(null_config.success());
    EXPECT_TRUE(null_config.data().is_null());
    const Reply missing = h.call("get_job_config", {{"jobId", "nope"}});
    EXPECT_TRUE(missing.resolved);
    EXPECT_FALSE(missing.success());
    EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST(ClearLogs, DeletesOldJobsButNeverARunningOne) {
    CommandHarness h;
    h.add_job("old", "completed", 40);
    h.add_task("old", "completed", 5);
    h.add_job("old-running", "copying", 40);
    h.add_task("old-running", "copying", 5);
    h.add_job("recent", "completed", 1);
    h.add_task("recent", "completed", 5);
    // At 40 days this job is past the 30-day limit just like `old`; being run is what must keep it
    // and its task.
    h.run_job("old-running");

    const Reply r = h.call("clear_logs", {{"olderThanDays", 30}});
    ASSERT_TRUE(r.success()) << r.text;
    // The count is of jobs, not of rows: `old` goes together with its one task, yet the answer is
    // 1.
    EXPECT_EQ(r.data(), 1);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs WHERE id = 'old'"), 0);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE job_id = 'old'"), 0);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE job_id = 'old-running'"), 1);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 2);

    // Zero days: everything created before this second, once it has ended.
    h.end_job("old-running");
    const Reply all = h.call("clear_logs", {{"olderThanDays", 0}});
    // The two jobs left by the first clear, `old-running` and `recent`, both go now that neither
    // is running.
    EXPECT_EQ(all.data(), 2);
    // A job of this very second is kept. The clock may reach the next second
    // between the insert and the clear on a busy machine; such a round proves
    // nothing about the boundary and is made again with a new job.
    const char* const kNow = "SELECT CAST(strftime('%s', 'now') AS INTEGER)";
    bool same_second = false;
    for (int round = 0; round < 50 && !same_second; ++round) {
        const std::string id = fmt::format("now-{}", round);
        const std::int64_t before = h.count_of(kNow);
        h.add_job(id, "pending");
        const Reply kept = h.call("clear_logs", {{"olderThanDays", 0}});
        same_second = h.count_of(kNow) == before;
        if (same_second) {
            EXPECT_EQ(kept.data(), 0);
            EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}'", id)), 1);
        }
    }
    EXPECT_TRUE(same_second) << "no round of insert and clear fell within one second";
}

// ---------------------------------------------------------------- create_job

class CreateJob : public ::testing::Test {
protected:
    // The harness must stay the first member: the paths below are built from its folder, and
    // members are initialised in the order they are declared. They are only names at this point; a
    // test makes the folders it needs.
    CommandHarness h;
    fs::path source = h.dir() / "card";
    fs::path dest1 = h.dir() / "d1";
    fs::path dest2 = h.dir() / "d2";

    // Passes the paths on exactly as given, so a test can hand over relative, empty or overlapping
    // ones and see the command's own answer to them.
    json::Json request(const fs::path& src, std::vector<std::string> dests) {
        return {{"request",
                 {{"name", "Day 1"}, {"sourcePath", src.string()}, {"destPaths", dests}, {"hashAlgorithms", {"MD5"}}}}};
    }
};

TEST_F(CreateJob, WritesOnePendingTaskPerFileAndDestination) {
    // `C0002` is written before `C0001` so that the sorted order expected below cannot come from
    // the order of creation. The `.DS_Store` file and the linked folder are there to be left out
    // of the tasks.
    write_file(source / "A001/C0002.MXF", "22");
    write_file(source / "A001/C0001.MXF", "1");
    write_file(source / "B.mov", "333");
    write_file(source / ".DS_Store", "x");
    fs::create_directories(h.dir() / "elsewhere");
    write_file(h.dir() / "elsewhere/linked.mov", "linked");
    fs::create_directory_symlink(h.dir() / "elsewhere", source / "link");

    const Reply r = h.call("create_job", request(source, {dest1.string(), dest2.string()}));
    ASSERT_TRUE(r.success()) << r.text;
    const json::Json info = r.data();
    const std::string id = info.at("id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(info.at("status"), "pending");
    EXPECT_EQ(info.at("name"), "Day 1");
    // Totals count each destination: three files of 1, 2 and 3 bytes going to two destinations
    // make 6 tasks and 12 bytes.
    EXPECT_EQ(info.at("totalTasks"), 6);
    EXPECT_EQ(info.at("totalBytes"), 12);
    EXPECT_EQ(info.at("completedTasks"), 0);
    EXPECT_EQ(info.at("progressPercent"), 0.0);

    // The four clips counted below are the three media files and `linked.mov`. First and last go
    // by file name and not by path, since `A001/C0001.MXF` would otherwise come before `B.mov`.
    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "pending");
    // No configuration; the camera columns describe the card (the walk of
    // identification follows the linked folder, the copy's walk does not).
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs WHERE config_json IS NULL AND camera_brand = 'Sony' "
                         "AND camera_model = '' AND reel_name = 'card' AND clip_count = 4 "
                         "AND first_clip = 'B.mov' AND last_clip = 'linked.mov'"),
              1);

    std::vector<std::pair<std::string, std::string>> rows;
    {
        // The block lets the guard go as soon as the rows are read. Ordering by rowid shows the
        // order of insertion: files sorted by path and, within each file, destinations in the
        // order of the request.
        auto guard = h.state().db->lock();
        auto stmt = (*guard)->prepare(
            "SELECT source_path, dest_path FROM copy_tasks WHERE status = 'pending' "
            "ORDER BY rowid");
        ASSERT_TRUE(stmt);
        while (*stmt->step()) rows.emplace_back(*stmt->get<std::string>(0), *stmt->get<std::string>(1));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {(source / "A001/C0001.MXF").string(), (dest1 / "A001/C0001.MXF").string()},
        {(source / "A001/C0001.MXF").string(), (dest2 / "A001/C0001.MXF").string()},
        {(source / "A001/C0002.MXF").string(), (dest1 / "A001/C0002.MXF").string()},
        {(source / "A001/C0002.MXF").string(), (dest2 / "A001/C0002.MXF").string()},
        {(source / "B.mov").string(), (dest1 / "B.mov").string()},
        {(source / "B.mov").string(), (dest2 / "B.mov").string()},
    };
    EXPECT_EQ(rows, expected);
    // Nothing is copied and no destination is made.
    EXPECT_FALSE(fs::exists(dest1));
    // Creating a job must not start it, so no run is registered for it.
    EXPECT_TRUE(h.state().workflows->lock().value()->empty());
}

TEST_F(CreateJob, NoFilesOrNoSourceIsACodedFailureWithALogRow) {
    // The source folder exists and has files in it, but each is of a kind the copy leaves out, so
    // the command finds nothing to copy.
    write_file(source / ".DS_Store", "x");
    write_file(source / "._C0001.MP4", "x");
    write_file(source / "ascmhl/0001.mhl", "x");

    const Reply empty = h.call("create_job", request(source, {dest1.string()}));
    ASSERT_TRUE(empty.resolved);
    EXPECT_FALSE(empty.success());
    EXPECT_EQ(empty.error(), "[E1403] Path not accessible: " + source.string());
    EXPECT_EQ(empty.value.at("errorInfo").at("code"), "E1403");
    EXPECT_EQ(empty.value.at("errorInfo").at("message"), empty.error());

    const fs::path missing = h.dir() / "missing";
    const Reply none = h.call("create_job", request(missing, {dest1.string()}));
    EXPECT_EQ(none.error(), "[E1005] Source path not found: " + missing.string());

    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    // One row for each of the two failures. Their job id is null because no job was stored for
    // them to refer to.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log WHERE module = 'commands::create_job' AND job_id IS NULL"), 2);
}

TEST_F(CreateJob, SourceThatIsAFileIsRejected) {
    write_file(h.dir() / "clip.mov", "x");
    const Reply r = h.call("create_job", request(h.dir() / "clip.mov", {dest1.string()}));
    // Unlike a missing source, a source that is a file rejects the call outright, and no job is
    // stored.
    EXPECT_FALSE(r.resolved);
    EXPECT_FALSE(r.text.empty());
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
}

// A created job is run by resume_offload: its folders are checked as a
// start checks them, or the run would copy into the card or beside it.
TEST_F(CreateJob, FoldersAStartWouldRefuseAreRefused) {
    // The source is a real folder with a file to copy, so each refusal below can only come from
    // the destinations.
    write_file(source / "a.mov", "x");
    const auto q = [](const fs::path& p) { return text::quoted(p.string()); };
    struct Case {
        std::vector<std::string> dests;
        std::string error;
    } cases[] = {
        {{}, "At least one destination path is required"},
        {{source.string()}, fmt::format("Destination {} is the source folder", q(source))},
        {{(source / "copy").string()},
         fmt::format("Destination {} lies inside the source folder {}", q(source / "copy"), q(source))},
        {{h.dir().path().string()},
         fmt::format("Destination {} holds the source folder {}", q(h.dir().path()), q(source))},
        {{"d1"}, "Destination path must be absolute: \"d1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Reply r = h.call("create_job", request(source, c.dests));
        ASSERT_TRUE(r.resolved) << r.text;
        // The whole reply is compared with a plain error built from the message, so the form of
        // the answer is pinned as well as its words.
        EXPECT_EQ(r.text, json::dump(commands::CommandResult::err(c.error).to_json()));
    }
    const Reply relative = h.call("create_job", request("card", {dest1.string()}));
    EXPECT_EQ(relative.error(), "Source path must be absolute: \"card\"");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    // These refusals leave no row in the error log, where the coded failures for an empty or
    // missing source leave one each.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);
}

TEST_F(CreateJob, AFailedInsertLeavesNoPartialJob) {
    for (int i = 0; i < 4; ++i) write_file(source / fmt::format("C{:04}.MXF", i), "x");
    // The trigger counts the tasks the job already has: the first three inserts see 0, 1 and 2 and
    // pass, and the fourth sees 3 and fails. ABORT undoes only the failing statement, so the job
    // and its earlier tasks disappear only if the command rolls back its whole transaction.
    h.exec(
        "CREATE TRIGGER full_disk BEFORE INSERT ON copy_tasks "
        "WHEN (SELECT COUNT(*) FROM copy_tasks WHERE job_id = NEW.job_id) >= 3 "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    const Reply r = h.call("create_job", request(source, {dest1.string()}));
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "database or disk is full");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks"), 0);
}

TEST_F(CreateJob, RequestAsAnArrayAndItsRefusals) {
    write_file(source / "a.mov", "x");
    // An array is read by position: name, source, destinations, hash algorithms. An empty list of
    // algorithms is accepted.
    const Reply r =
        h.call("create_job",
               {{"request", json::Json::array({"N", source.string(), {dest1.string()}, json::Json::array()})}});
    EXPECT_TRUE(r.success()) << r.text;

    const Reply short_array = h.call("create_job", {{"request", json::Json::array({"N", source.string()})}});
    EXPECT_EQ(short_array.text,
              "invalid args `request` for command `create_job`: invalid length 2, expected struct CreateJobRequest "
              "with 4 elements");
    // The shape of the request is judged before its paths: the answer names the missing field and
    // says nothing of the empty destinations, which are refused by themselves in another test.
    const Reply missing =
        h.call("create_job", {{"request", {{"name", "N"}, {"sourcePath", "/x"}, {"destPaths", json::Json::array()}}}});
    EXPECT_EQ(missing.text, "invalid args `request` for command `create_job`: missing field `hashAlgorithms`");
    const Reply null_value = h.call(
        "create_job",
        {{"request",
          {{"name", nullptr}, {"sourcePath", "/x"}, {"destPaths", json::Json::array()}, {"hashAlgorithms", {}}}}});
    EXPECT_FALSE(null_value.resolved);
    EXPECT_TRUE(null_value.text.find("`name`") != std::string::npos) << null_value.text;
}

}  // namespace
}  // namespace korvel::test
