/*
 * Runs the job store against a real SQLite file and checks what ends up in its tables. Tests write
 * through the store's own calls, then read back either through its list, page and count functions
 * or with direct SQL on single columns. Old timestamps, unknown status words and values of the
 * wrong type are planted with raw UPDATE statements. Many error texts are compared literally, so
 * rewording a message or renaming a constrained column shows up here. GoogleTest builds a new
 * fixture for each test, so a test has its own directory object and connection and must insert the
 * jobs and tasks it needs.
 */
#include "store/job_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "store/seal_records.hpp"
#include "store/task_queries.hpp"
#include "support/temp_dir.hpp"

namespace korvel::job_store {
namespace {

using test::TempDir;

// The helpers insert through the store and take short ids, from which names and paths are derived:
// job "j1" becomes "Day j1", and task "c" gets "/media/card/c" and "/dst/c". Expected values in
// the tests rely on these patterns.
class CheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests insert straight after this call, so it must leave the tables in place as well
        // as open the file. A fatal failure in SetUp keeps the test body from running on an
        // unopened connection.
        auto c = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(c.has_value()) << c.error().top_message();
        conn_ = std::move(*c);
    }

    // An ASSERT here returns from the helper and not from the calling test, which then goes on and
    // may report follow-up failures. A job without a config is stored with none, which
    // get_job_config reports as an empty optional.
    void job(const std::string& id, std::optional<std::string> config = std::nullopt) {
        ASSERT_TRUE(insert_job(conn_, id, "Day " + id, "/media/card/" + id, config));
    }

    // An insert leaves the task pending, so another status takes a second write. The word must be
    // one that parse_task_status knows, because its result is dereferenced unchecked. No error
    // text is given, even for "failed"; tests that need one call update_task_failed.
    void task(const std::string& id, const std::string& job_id, std::uint64_t size, const char* status = "pending") {
        ASSERT_TRUE(insert_task(conn_, id, job_id, "/media/card/" + id, "/dst/" + id, size));
        if (std::string_view(status) != "pending") {
            ASSERT_TRUE(update_task_status(conn_, id, *parse_task_status(status)));
        }
    }

    // Uses EXPECT because ASSERT needs a void function. After a failed query the test is already
    // marked as failed and T{} is returned only so that it can go on. The streamed error() is
    // evaluated only when the expectation fails, so it is not called on a good result.
    template <class T>
    T column(const std::string& sql, const std::string& id) {
        auto v = conn_.query_value<T>(sql, id);
        EXPECT_TRUE(v.has_value()) << v.error().top_message();
        return v.value_or(T{});
    }

    // A column name cannot be a bound parameter, so it is formatted into the SQL, while the id is
    // bound. The optional keeps SQL NULL apart from an empty string, which the error and digest
    // checks depend on.
    std::optional<std::string> text(const char* col, const std::string& task_id) {
        return column<std::optional<std::string>>(fmt::format("SELECT {} FROM copy_tasks WHERE id = ?1", col), task_id);
    }

    // Keeps the order of the rows, so comparisons check order as well as membership. A failed read
    // also returns an empty list, but the EXPECT has failed the test by then, so an error cannot
    // pass for "no rows".
    std::vector<std::string> ids(const Result<std::vector<CheckpointRecord>>& rows) {
        EXPECT_TRUE(rows.has_value()) << rows.error().chain();
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.id);
        return out;
    }

    // Declared before the connection on purpose of order: members are destroyed in reverse, so the
    // connection closes before the directory that holds its file is destroyed.
    TempDir dir_;
    db::Connection conn_;
};

TEST_F(CheckpointTest, JobAndTasksRoundTripInInsertionOrder) {
    job("j1", std::string(R"({"job_id":"j1"})"));
    job("j2");
    // Ids out of alphabetical order: the lists follow insertion, not the key.
    task("c", "j1", 300);
    task("a", "j1", 100);
    task("z", "j2", 1);
    task("b", "j1", 200);

    auto all = get_all_tasks(conn_, "j1");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids(all), (std::vector<std::string>{"c", "a", "b"}));
    // A new task carries no xxh64 or sha256 digest, no error text and a retry count of 0, which
    // are the three empty optionals and the final 0.
    EXPECT_EQ(all->front(), (CheckpointRecord{"c", "j1", "/media/card/c", "/dst/c", 300, TaskStatus::Pending,
                                              std::nullopt, std::nullopt, std::nullopt, 0}));

    // Two kinds of absence are kept apart: a job stored without a config is a success holding
    // nothing, while an id without a row is a NotFound error.
    EXPECT_EQ(get_job_config(conn_, "j1").value(), std::optional<std::string>(R"({"job_id":"j1"})"));
    EXPECT_EQ(get_job_config(conn_, "j2").value(), std::nullopt);
    auto missing = get_job_config(conn_, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().top_message(), db::kNoRowsMessage);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

    EXPECT_EQ(column<std::string>("SELECT status FROM jobs WHERE id = ?1", "j1"), "pending");
    EXPECT_EQ(column<std::string>("SELECT name FROM jobs WHERE id = ?1", "j1"), "Day j1");
    // Moves the time far back first. Without this, a status write in the same second as the insert
    // could store the same text and the inequality below would prove nothing.
    ASSERT_TRUE(conn_.execute("UPDATE jobs SET updated_at = '2000-01-01 00:00:00'"));
    ASSERT_TRUE(update_job_status(conn_, "j1", JobStatus::CompletedWithErrors));
    EXPECT_EQ(column<std::string>("SELECT status FROM jobs WHERE id = ?1", "j1"), "completed_with_errors");
    EXPECT_NE(column<std::string>("SELECT updated_at FROM jobs WHERE id = ?1", "j1"), "2000-01-01 00:00:00");
}

// The steps run on one job and build on each other, so their order matters. Terminated and
// completed both hold against plain writes, and reopen_job is what gets the job out of terminated.
TEST_F(CheckpointTest, AFinalJobStatusStaysUntilAResumeReopensTheJob) {
    job("j");
    struct Step {
        JobStatus write;
        bool reopen;
        // The word in the table after the step, which differs from the written one when the job
        // has already ended.
        const char* expected;
    };
    for (const Step& step :
         {Step{JobStatus::Copying, false, "copying"}, Step{JobStatus::Paused, false, "paused"},
          Step{JobStatus::Terminated, false, "terminated"},
          Step{JobStatus::Paused, false, "terminated"},   // a late click
          Step{JobStatus::Copying, false, "terminated"},  // a late phase change
          Step{JobStatus::Verifying, true, "verifying"},  // a resume
          Step{JobStatus::Completed, false, "completed"}, Step{JobStatus::Failed, false, "completed"}}) {
        SCOPED_TRACE(to_text(step.write));
        // An ignored write still reports success: writing Paused to a terminated job returns true
        // and leaves "terminated". A caller cannot tell from the result alone whether the status
        // changed.
        ASSERT_TRUE(step.reopen ? reopen_job(conn_, "j", step.write) : update_job_status(conn_, "j", step.write));
        EXPECT_EQ(column<std::string>("SELECT status FROM jobs WHERE id = ?1", "j"), step.expected);
    }
}

// These words are what the tables hold, so changing one would make existing rows unreadable. The
// two sets differ: jobs have completed_with_errors, paused and terminated, while tasks have
// skipped.
TEST_F(CheckpointTest, StatusWordsRoundTrip) {
    for (const char* word :
         {"pending", "copying", "verifying", "completed", "completed_with_errors", "failed", "paused", "terminated"})
        EXPECT_EQ(to_text(*parse_job_status(word)), word);
    for (const char* word : {"pending", "copying", "verifying", "completed", "skipped", "failed"})
        EXPECT_EQ(to_text(*parse_task_status(word)), word);
    // Matching is exact, including case, and a word outside the set gives no value instead of a
    // default status.
    EXPECT_FALSE(parse_job_status("Completed"));
    EXPECT_FALSE(parse_task_status("done"));
}

TEST_F(CheckpointTest, InsertsThatMustNotHappen) {
    job("j");
    // A duplicate job, a task of a job that does not exist, a size SQLite cannot hold.
    auto dup = insert_job(conn_, "j", "again", "/s", std::nullopt);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().top_message(), "UNIQUE constraint failed: jobs.id");
    // SQLite checks foreign keys only on connections where enforcement is on, so this also shows
    // that init_database hands back such a connection.
    auto orphan = insert_task(conn_, "t", "nope", "/s/a", "/d/a", 1);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().top_message(), "FOREIGN KEY constraint failed");
    // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
    // store. The size has to be refused, since a plain cast would turn it negative.
    auto huge = insert_task(conn_, "t", "j", "/s/a", "/d/a", std::uint64_t{1} << 63);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(get_all_tasks(conn_, "j").value().size(), 0u);
}

TEST_F(CheckpointTest, JobRowsAreWrittenWholeOrNotAtAll) {
    // The last field of a task is an optional error. A task that has one, like t2, is stored as
    // failed from the start with that text; one without it starts as pending.
    NewJob good{"j",
                "Day",
                "/media/card",
                std::string("{}"),
                {{"t1", "/media/card/a", "/d/a", 1, std::nullopt}, {"t2", "/media/card/b", "/d/b", 2, "same path"}}};
    ASSERT_TRUE(create_job_rows(conn_, good));
    EXPECT_EQ(text("status", "t1"), std::optional<std::string>("pending"));
    EXPECT_EQ(text("status", "t2"), std::optional<std::string>("failed"));
    EXPECT_EQ(text("error_msg", "t2"), std::optional<std::string>("same path"));

    // The third task cannot be stored: neither the job nor its first tasks remain.
    NewJob broken{"k",
                  "Day",
                  "/media/card",
                  std::nullopt,
                  {{"k1", "/media/card/a", "/d/a", 1, std::nullopt},
                   {"k2", "/media/card/b", "/d/b", 2, std::nullopt},
                   {"k3", "/media/card/c", "/d/c", std::uint64_t{1} << 63, std::nullopt}}};
    // The failure comes at the last task, after the job and two tasks have been handled, so the
    // rows have to share one transaction for the counts below to be 0.
    EXPECT_FALSE(create_job_rows(conn_, broken));
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM jobs WHERE id = 'k'").value(), 0);
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM copy_tasks WHERE job_id = 'k'").value(), 0);
    // Undoing the second job leaves the earlier, finished one with both its tasks.
    EXPECT_EQ(get_all_tasks(conn_, "j").value().size(), 2u);
}

// A run writes its job's row first and its tasks in batches: until the last
// batch the job reads as one whose tasks are not all recorded, and only
// such a job's tasks can be cleared to be recorded again.
TEST_F(CheckpointTest, AJobRowComesFirstAndItsTasksInBatches) {
    // The row is given a task on purpose: create_job_row must write the job alone and leave the
    // list aside, which the empty task list below confirms.
    const NewJob row{"j", "Day", "/media/card", std::string("{}"), {{"ignored", "/media/card/x", "/d/x", 1, {}}}, {}};
    ASSERT_TRUE(create_job_row(conn_, row));
    EXPECT_EQ(column<std::string>("SELECT status FROM jobs WHERE id = ?1", "j"), "pending");
    // The status is "pending" here just as for a job written whole, so the status cannot tell
    // whether the tasks are all in. That needs job_tasks_recorded.
    EXPECT_FALSE(job_tasks_recorded(conn_, "j").value());
    EXPECT_TRUE(get_all_tasks(conn_, "j").value().empty());

    const std::vector<NewTask> first = {{"t1", "/media/card/a", "/d/a", 1, {}}, {"t2", "/media/card/b", "/d/b", 2, {}}};
    // The last argument says whether this batch completes the list. With false the rows are stored
    // and readable, but the job stays unrecorded.
    ASSERT_TRUE(add_job_tasks(conn_, "j", first, false));
    EXPECT_FALSE(job_tasks_recorded(conn_, "j").value());
    EXPECT_EQ(ids(get_all_tasks(conn_, "j")), (std::vector<std::string>{"t1", "t2"}));

    // A cut-off recording is cleared whole; the job's row stays.
    ASSERT_TRUE(clear_unrecorded_tasks(conn_, "j"));
    EXPECT_TRUE(get_all_tasks(conn_, "j").value().empty());
    EXPECT_FALSE(job_tasks_recorded(conn_, "j").value());

    // The same ids go in again, which would collide with the key if the clearing had left any of
    // them behind.
    ASSERT_TRUE(add_job_tasks(conn_, "j", first, false));
    const std::vector<NewTask> last = {{"t3", "/media/card/c", "/d/c", 3, "same path"}};
    // Rows and the recorded mark arrive with the same call, so the job turns recorded when its
    // final batch is stored. As in a whole write, a task with an error is stored as failed.
    ASSERT_TRUE(add_job_tasks(conn_, "j", last, true));
    EXPECT_TRUE(job_tasks_recorded(conn_, "j").value());
    EXPECT_EQ(ids(get_all_tasks(conn_, "j")), (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(text("status", "t3"), std::optional<std::string>("failed"));

    // A recorded job's tasks are its record: never cleared.
    const auto refused = clear_unrecorded_tasks(conn_, "j");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Refused));
    EXPECT_EQ(get_all_tasks(conn_, "j").value().size(), 3u);

    // A batch that cannot be stored leaves none of its rows.
    const std::vector<NewTask> broken = {{"t4", "/media/card/d", "/d/d", 1, {}},
                                         {"t5", "/media/card/e", "/d/e", std::uint64_t{1} << 63, {}}};
    // t4 would fit and t5 would not, so t4 has to be undone with it. The false flag does not take
    // back the job's recorded mark either.
    EXPECT_FALSE(add_job_tasks(conn_, "j", broken, false));
    EXPECT_EQ(get_all_tasks(conn_, "j").value().size(), 3u);
    EXPECT_TRUE(job_tasks_recorded(conn_, "j").value());

    // Jobs written whole are recorded; a job id without a row is not found.
    ASSERT_TRUE(create_job_rows(conn_, NewJob{"k", "Day", "/media/card", std::nullopt, {}, {}}));
    // An empty task list still counts as recorded: the mark is about the writing being finished,
    // not about there being rows.
    EXPECT_TRUE(job_tasks_recorded(conn_, "k").value());
    // insert_job takes no tasks and no flag, yet its job reads as recorded at once. Only a job
    // begun with create_job_row waits for a closing batch.
    job("old");
    EXPECT_TRUE(job_tasks_recorded(conn_, "old").value());
    EXPECT_TRUE(job_tasks_recorded(conn_, "nope").error().is(ErrorKind::NotFound));
}

TEST_F(CheckpointTest, PendingAndInterruptedListsSelectTheirStatuses) {
    job("j");
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"t1", "completed"}, {"t2", "pending"},   {"t3", "copying"}, {"t4", "skipped"},
        {"t5", "failed"},    {"t6", "verifying"}, {"t7", "pending"},
    };
    for (const auto& [id, status] : rows) task(id, "j", 10, status);
    // Pending holds work not yet begun. The interrupted list takes copying, verifying and also
    // failed, while completed and skipped tasks are in neither list.
    EXPECT_EQ(ids(get_pending_tasks(conn_, "j")), (std::vector<std::string>{"t2", "t7"}));
    EXPECT_EQ(ids(get_interrupted_tasks(conn_, "j")), (std::vector<std::string>{"t3", "t5", "t6"}));
    EXPECT_EQ(ids(get_all_tasks(conn_, "j")).size(), rows.size());
    // An unknown job gives an empty list and no error, unlike get_job_config.
    EXPECT_TRUE(ids(get_pending_tasks(conn_, "other")).empty());
}

// A job's rows read a page at a time are its rows read at once, in their
// order, whatever the page's size, with another job's rows between its
// own; the rows of one status are the job's own alone.
TEST_F(CheckpointTest, PagesAndStatusListsReadTheJobsOwnRowsInOrder) {
    job("j");
    job("k");
    // Rows of the two jobs are interleaved, and the ids are not in alphabetical order. A page that
    // mixed up the jobs or sorted by id would give a different list.
    const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
        {"j5", "j", "failed"},  {"k1", "k", "failed"}, {"j1", "j", "pending"}, {"j4", "j", "completed"},
        {"k2", "k", "pending"}, {"j2", "j", "failed"}, {"k3", "k", "failed"},  {"j3", "j", "skipped"},
    };
    for (const auto& [id, job_id, status] : rows) task(id, job_id, 1, status);
    const std::vector<std::string> all = ids(get_all_tasks(conn_, "j"));
    ASSERT_EQ(all, (std::vector<std::string>{"j5", "j1", "j4", "j2", "j3"}));
    // The job has five rows. Limit 1 needs five full pages and an empty one; 2 gives pages of 2, 2
    // and 1; 5 gives one exactly full page and then an empty one; 6 gives a single short page.
    for (const std::size_t limit : {1u, 2u, 5u, 6u}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> paged;
        // Starts at 0 for the first page. The call itself moves the mark to the last row it
        // returned, so the loop passes the same variable on and never sets it.
        std::int64_t after = 0;
        // The bound keeps the test from looping forever if the mark stopped moving. The longest
        // run needed is six pages, at limit 1.
        for (int page = 0; page < 10; ++page) {
            const std::vector<std::string> got = ids(get_tasks_page(conn_, "j", after, limit));
            EXPECT_LE(got.size(), limit);
            paged.insert(paged.end(), got.begin(), got.end());
            // A page shorter than the limit is the last one. A full page proves nothing, so one
            // more read is needed, which may be empty.
            if (got.size() < limit) break;
        }
        EXPECT_EQ(paged, all);
        // The mark stands on the job's last row: nothing comes after it.
        EXPECT_TRUE(ids(get_tasks_page(conn_, "j", after, limit)).empty());

        // The files of the rows alone, paged the same way.
        std::vector<std::string> files;
        std::int64_t paths_after = 0;
        for (int page = 0; page < 10; ++page) {
            const auto got = task_paths_page(conn_, "j", paths_after, limit);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_LE(got->size(), limit);
            for (const TaskPaths& t : *got) {
                // Strips the source prefix to get the id back and rebuilds the destination from
                // it, which shows that both paths come from the same row.
                EXPECT_EQ(t.dest_path, "/dst/" + t.source_path.substr(std::string_view("/media/card/").size()));
                files.push_back(t.source_path.substr(std::string_view("/media/card/").size()));
            }
            if (got->size() < limit) break;
        }
        EXPECT_EQ(files, all);
        // Both page readers end on the same mark, so they measure position in the same way.
        EXPECT_EQ(paths_after, after);
    }
    EXPECT_EQ(ids(get_tasks_with_status(conn_, "j", TaskStatus::Failed)), (std::vector<std::string>{"j5", "j2"}));
    EXPECT_EQ(ids(get_tasks_with_status(conn_, "k", TaskStatus::Failed)), (std::vector<std::string>{"k1", "k3"}));
    EXPECT_TRUE(ids(get_tasks_with_status(conn_, "j", TaskStatus::Copying)).empty());
    // An empty page must leave the mark where it was. One variable serves both readers, so the
    // second call also starts from an untouched 0.
    std::int64_t none = 0;
    EXPECT_TRUE(ids(get_tasks_page(conn_, "ghost", none, 10)).empty());
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(task_paths_page(conn_, "ghost", none, 10).value().empty());
    EXPECT_EQ(none, 0);
}

// The count of a job's rows by status is its own rows', every status it has
// once; a status word this build does not know fails the count rather than
// leave rows uncounted.
TEST_F(CheckpointTest, RowsCountedByStatus) {
    job("j");
    job("k");
    for (const auto& [id, job_id, status] :
         std::vector<std::tuple<const char*, const char*, const char*>>{{"j1", "j", "failed"},
                                                                        {"k1", "k", "verifying"},
                                                                        {"j2", "j", "pending"},
                                                                        {"j3", "j", "failed"},
                                                                        {"j4", "j", "completed"},
                                                                        {"j5", "j", "copying"}})
        task(id, job_id, 1, status);
    // Turns the list into a map so that the order of the counts does not matter. A map would hide
    // a status reported twice, so each one is checked for before it is stored.
    auto counts = [&](const char* job_id) {
        auto read = count_tasks_by_status(conn_, job_id);
        EXPECT_TRUE(read) << read.error().message();
        std::map<TaskStatus, std::uint64_t> out;
        // After a failed read the loop runs over an empty value; the failure itself was noted one
        // step above.
        for (const auto& [status, n] : read.value_or(decltype(read)::value_type{})) {
            EXPECT_FALSE(out.contains(status));
            out[status] = n;
        }
        return out;
    };
    // Statuses without rows are left out and not listed with 0: skipped is absent here, and an
    // unknown job gives an empty map.
    EXPECT_EQ(counts("j"), (std::map<TaskStatus, std::uint64_t>{{TaskStatus::Pending, 1},
                                                                {TaskStatus::Copying, 1},
                                                                {TaskStatus::Completed, 1},
                                                                {TaskStatus::Failed, 2}}));
    EXPECT_EQ(counts("k"), (std::map<TaskStatus, std::uint64_t>{{TaskStatus::Verifying, 1}}));
    EXPECT_TRUE(counts("ghost").empty());
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET status = 'archived' WHERE id = 'j2'"));
    EXPECT_FALSE(count_tasks_by_status(conn_, "j"));
}

TEST_F(CheckpointTest, ProgressCountsAndBytes) {
    job("j");
    task("done", "j", 100, "completed");
    task("skip", "j", 50, "skipped");
    task("bad", "j", 25, "failed");
    task("wait", "j", 7, "pending");
    task("busy", "j", 3, "copying");
    task("check", "j", 2, "verifying");
    job("other");
    task("x", "other", 1000, "completed");

    // The bytes are 100+50+25+7+3+2 = 187 in total and 100+50 = 150 done, so skipped files count
    // as done. The five counters after the total of 6 add up to 7, so they overlap and must not be
    // summed. The other job's 1000 bytes appear nowhere.
    EXPECT_EQ(get_job_progress(conn_, "j").value(), (JobProgress{"j", 6, 2, 1, 2, 1, 1, 187, 150}));
    // No tasks, or no job at all: every counter 0.
    job("empty");
    EXPECT_EQ(get_job_progress(conn_, "empty").value(), (JobProgress{"empty"}));
    EXPECT_EQ(get_job_progress(conn_, "ghost").value(), (JobProgress{"ghost"}));
}

// A status write clears the stored error unless the new status is failed. Otherwise a task under
// way again or finished would still show the error of an earlier attempt.
TEST_F(CheckpointTest, StatusWritesKeepOrClearTheError) {
    job("j");
    struct Case {
        const char* status;
        bool keeps_error;
    };
    for (const Case& c : {Case{"failed", true}, Case{"verifying", false}, Case{"completed", false},
                          Case{"pending", false}, Case{"copying", false}}) {
        SCOPED_TRACE(c.status);
        const std::string id = std::string("t-") + c.status;
        task(id, "j", 1);
        // Gives each task an error first, so that there is something to keep or clear.
        ASSERT_TRUE(update_task_failed(conn_, id, "read error"));
        ASSERT_TRUE(update_task_status(conn_, id, *parse_task_status(c.status)));
        EXPECT_EQ(text("status", id), std::optional<std::string>(c.status));
        EXPECT_EQ(text("error_msg", id), c.keeps_error ? std::optional<std::string>("read error") : std::nullopt);
    }
}

TEST_F(CheckpointTest, CompletedAndSkippedStoreTheDigests) {
    job("j");
    task("c", "j", 1);
    task("s", "j", 1);
    // Fails the task first so that the later check for an empty error shows that completing it
    // clears the text.
    ASSERT_TRUE(update_task_failed(conn_, "c", "mismatch"));
    // The digests not named here stay empty and are stored as NULL, not as empty strings.
    ASSERT_TRUE(update_task_completed(conn_, "c", {.hash_xxh64 = "0123456789abcdef", .hash_xxh3 = "fedcba9876543210"}));
    // Filled by position in the order xxh64, sha256, md5, xxh128, xxh3. The first and last have
    // the same length, so their distinct digits are what would reveal a swap.
    ASSERT_TRUE(update_task_skipped(conn_, "s",
                                    {"1111111111111111", std::string(64, 'a'), std::string(32, 'b'),
                                     std::string(32, 'c'), "2222222222222222"}));

    EXPECT_EQ(text("status", "c"), "completed");
    EXPECT_EQ(text("hash_xxh64", "c"), "0123456789abcdef");
    EXPECT_EQ(text("hash_sha256", "c"), std::nullopt);
    EXPECT_EQ(text("hash_md5", "c"), std::nullopt);
    EXPECT_EQ(text("hash_xxh128", "c"), std::nullopt);
    EXPECT_EQ(text("hash_xxh3", "c"), "fedcba9876543210");
    EXPECT_EQ(text("error_msg", "c"), std::nullopt);

    // Task "s" was inserted second and so is at index 1. Two of its digests are read from the
    // record and the other three straight from their columns.
    auto all = get_all_tasks(conn_, "j").value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].status, TaskStatus::Skipped);
    EXPECT_EQ(all[1].hash_xxh64, "1111111111111111");
    EXPECT_EQ(all[1].hash_sha256, std::string(64, 'a'));
    EXPECT_EQ(text("hash_md5", "s"), std::string(32, 'b'));
    EXPECT_EQ(text("hash_xxh128", "s"), std::string(32, 'c'));
    EXPECT_EQ(text("hash_xxh3", "s"), "2222222222222222");
}

TEST_F(CheckpointTest, RetryNotesAndCounters) {
    job("j");
    task("t", "j", 1);
    ASSERT_TRUE(update_task_failed(conn_, "t", "checksum mismatch"));
    // The round number is the retry count after this failure, so a first failure is round 1.
    EXPECT_EQ(text("retry_note", "t"), "Round 1 failed: checksum mismatch");
    // The message contains the same "; " that joins the rounds and is stored as it is, so a note
    // cannot be split reliably at that separator.
    ASSERT_TRUE(update_task_failed(conn_, "t", "read error; device gone"));
    EXPECT_EQ(text("retry_note", "t"), "Round 1 failed: checksum mismatch; Round 2 failed: read error; device gone");
    ASSERT_TRUE(update_task_failed(conn_, "t", "third"));
    auto rec = get_all_tasks(conn_, "j").value().at(0);
    EXPECT_EQ(rec.retry_count, 3);
    EXPECT_EQ(rec.status, TaskStatus::Failed);
    // error_msg holds the latest failure alone, while the note keeps all the rounds.
    EXPECT_EQ(rec.error_msg, "third");
    EXPECT_TRUE(text("retry_note", "t")->ends_with("; Round 3 failed: third"));

    // One failure, then a retry that passed.
    task("r", "j", 1);
    ASSERT_TRUE(update_task_failed(conn_, "r", "mismatch"));
    // Going back to pending clears the error but leaves the note and the count, which the next
    // round's number depends on.
    ASSERT_TRUE(update_task_status(conn_, "r", TaskStatus::Pending));
    ASSERT_TRUE(update_task_completed(conn_, "r", {.hash_xxh64 = "00"}));
    // Uses the retry count plus one for the round without storing it: one failure gives "Round 2
    // retry succeeded" and the count stays 1. The status is not touched either.
    ASSERT_TRUE(append_retry_success(conn_, "r"));
    EXPECT_EQ(text("retry_note", "r"), "Round 1 failed: mismatch; Round 2 retry succeeded");
    EXPECT_EQ(column<std::int64_t>("SELECT retry_count FROM copy_tasks WHERE id = ?1", "r"), 1);
    EXPECT_EQ(text("status", "r"), "completed");

    // A success note on a task that never failed starts the note.
    task("n", "j", 1);
    // With a count of 0 the same rule gives round 1, and no separator is put in front of the first
    // entry.
    ASSERT_TRUE(append_retry_success(conn_, "n"));
    EXPECT_EQ(text("retry_note", "n"), "Round 1 retry succeeded");

    // Ids without a row: success, nothing written.
    ASSERT_TRUE(update_task_failed(conn_, "ghost", "x"));
    ASSERT_TRUE(append_retry_success(conn_, "ghost"));
    ASSERT_TRUE(update_task_status(conn_, "ghost", TaskStatus::Completed));
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM copy_tasks WHERE id = 'ghost'").value(), 0);

    EXPECT_EQ(failure_note(4, "x"), "Round 4 failed: x");
    EXPECT_EQ(retry_success_note(2), "Round 2 retry succeeded");
}

TEST_F(CheckpointTest, MediaMetadataWithoutTouchingUpdatedAt) {
    job("j");
    task("absent", "j", 1);
    task("full", "j", 1);
    // Has no WHERE clause, so both tasks get the old time and a stale resolution. The stale value
    // shows that absent metadata overwrites what was there instead of leaving it.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET updated_at = '2000-01-01 00:00:00', resolution = 'old'"));

    ASSERT_TRUE(update_task_media_metadata(conn_, "absent", {}));
    ASSERT_TRUE(update_task_media_metadata(conn_, "full",
                                           {"3840x2160", "23.976", "prores", "bt709", 10u, "01:00:00:00", 12.5,
                                            "/thumbs/full.jpg"}));

    // Columns are read by index below: 4 is the bit depth, 6 the duration, 8 the storage type of
    // the duration and 9 the update time; the others are text.
    auto stmt = conn_.prepare(
        "SELECT resolution, frame_rate, codec, color_space, bit_depth, timecode_start, media_duration, "
        "thumbnail_path, typeof(media_duration), updated_at FROM copy_tasks WHERE id = ?1");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, "absent"));
    ASSERT_TRUE(stmt->step().value());
    for (int c : {0, 1, 2, 3, 5, 7}) EXPECT_EQ(stmt->get<std::string>(c).value(), "") << c;
    EXPECT_EQ(stmt->get<std::int64_t>(4).value(), 0);
    EXPECT_EQ(stmt->get<double>(6).value(), 0.0);
    // The type tells a stored 0.0 from NULL or an integer 0.
    EXPECT_EQ(stmt->get<std::string>(8).value(), "real");
    EXPECT_EQ(stmt->get<std::string>(9).value(), "2000-01-01 00:00:00");

    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next bind.
    stmt->reset();
    ASSERT_TRUE(stmt->bind(1, "full"));
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get<std::string>(0).value(), "3840x2160");
    EXPECT_EQ(stmt->get<std::string>(1).value(), "23.976");
    EXPECT_EQ(stmt->get<std::string>(2).value(), "prores");
    EXPECT_EQ(stmt->get<std::string>(3).value(), "bt709");
    EXPECT_EQ(stmt->get<std::int64_t>(4).value(), 10);
    EXPECT_EQ(stmt->get<std::string>(5).value(), "01:00:00:00");
    // 12.5 has an exact binary form, so comparing for equality works here.
    EXPECT_EQ(stmt->get<double>(6).value(), 12.5);
    EXPECT_EQ(stmt->get<std::string>(7).value(), "/thumbs/full.jpg");
    EXPECT_EQ(stmt->get<std::string>(9).value(), "2000-01-01 00:00:00");
}

TEST_F(CheckpointTest, DeleteJobWithItsTasks) {
    job("j");
    task("t1", "j", 1);
    task("t2", "j", 1);
    job("keep");
    task("k", "keep", 1);

    ASSERT_TRUE(delete_job_by_id(conn_, "j"));
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM jobs WHERE id = 'j'").value(), 0);
    EXPECT_TRUE(ids(get_all_tasks(conn_, "j")).empty());
    EXPECT_EQ(ids(get_all_tasks(conn_, "keep")), (std::vector<std::string>{"k"}));

    // The second delete of the same id is an error, unlike task updates, which succeed on an id
    // without a row.
    auto missing = delete_job_by_id(conn_, "j");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().top_message(), "Job not found: j");
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST_F(CheckpointTest, ClearOldJobsByCreationTime) {
    struct Age {
        const char* id;
        const char* modifier;
    };
    // The ages sit on both sides of the two limits used below. With 30 days, -31 goes and -29
    // stays; with 0 days everything made before now goes, and the job dated an hour ahead remains.
    const std::vector<Age> ages = {{"older", "-31 days"},
                                   {"month", "-29 days"},
                                   {"hour", "-1 hours"},
                                   {"now", "+1 hours"}};
    for (const Age& a : ages) {
        job(a.id);
        task(std::string(a.id) + "-t", a.id, 1, "completed");
        // SQLite computes the time itself, in UTC and as "YYYY-MM-DD HH:MM:SS".
        ASSERT_TRUE(conn_.execute("UPDATE jobs SET created_at = datetime('now', ?1) WHERE id = ?2", a.modifier, a.id));
    }
    ASSERT_TRUE(update_job_status(conn_, "older", JobStatus::Copying));  // the status plays no part

    // The result counts jobs, not tasks.
    EXPECT_EQ(clear_old_jobs(conn_, 30).value(), 1u);
    EXPECT_TRUE(ids(get_all_tasks(conn_, "older")).empty());
    EXPECT_EQ(ids(get_all_tasks(conn_, "month")), (std::vector<std::string>{"month-t"}));

    // Takes "month" and "hour". Their tasks go with them, leaving the single task of "now".
    EXPECT_EQ(clear_old_jobs(conn_, 0).value(), 2u);
    EXPECT_EQ(conn_.query_value<std::string>("SELECT group_concat(id) FROM jobs").value(), "now");
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM copy_tasks").value(), 1);
    EXPECT_EQ(clear_old_jobs(conn_, 0).value(), 0u);
}

// What a job sealed is recorded with it, each generation once, in the
// order it was made, and goes when the job goes.
TEST_F(CheckpointTest, SealRecordsGoWithTheirJob) {
    job("j");
    job("other");
    // The last field, the creation time, is left empty because the store fills it in.
    const JobSeal first{"/media/dit/SHUTTLE1/DAY2", "0001_DAY2_2025-03-01_100000Z.mhl", "c4first", 1, 47, ""};
    const JobSeal second{"/srv/raid/DAY2", "0003_DAY2_2025-03-01_100001Z.mhl", "c4second", 3, 47, ""};
    ASSERT_TRUE(record_job_seal(conn_, "j", first));
    ASSERT_TRUE(record_job_seal(conn_, "j", second));
    // Recording the same generation twice succeeds and adds no row, so a repeated call does no
    // harm. The same seal under another job, as on the next line, is a row of its own.
    ASSERT_TRUE(record_job_seal(conn_, "j", first));  // the same generation again
    ASSERT_TRUE(record_job_seal(conn_, "other", first));
    auto seals = get_job_seals(conn_, "j");
    ASSERT_TRUE(seals) << seals.error().top_message();
    ASSERT_EQ(seals->size(), 2u);
    EXPECT_EQ((*seals)[0].manifest_name, first.manifest_name);
    EXPECT_EQ((*seals)[0].manifest_digest, "c4first");
    EXPECT_EQ((*seals)[0].sequence_nr, 1u);
    EXPECT_EQ((*seals)[0].file_count, 47u);
    // "YYYY-MM-DD HH:MM:SS" is 19 characters long, so the store has supplied a full timestamp.
    EXPECT_EQ((*seals)[0].created_at.size(), 19u);
    EXPECT_EQ((*seals)[1].dest_root, "/srv/raid/DAY2");
    // A job made now records its seals: it is never one of those recorded
    // before seals were.
    EXPECT_FALSE(seals_unrecorded(conn_, "j").value());
    // A seal needs its job.
    EXPECT_FALSE(record_job_seal(conn_, "no-such-job", first));

    ASSERT_TRUE(delete_job_by_id(conn_, "j"));
    EXPECT_TRUE(get_job_seals(conn_, "j").value().empty());
    EXPECT_EQ(get_job_seals(conn_, "other").value().size(), 1u);
    // Makes the remaining job old enough for the 30-day limit, so that removal by age is checked
    // as well as deletion by id. Both must take the seals along.
    ASSERT_TRUE(conn_.execute("UPDATE jobs SET created_at = datetime('now', '-40 days') WHERE id = 'other'"));
    EXPECT_EQ(clear_old_jobs(conn_, 30).value(), 1u);
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM job_seals").value(), 0);
}

// The key drops a trailing slash, doubled slashes and "." steps, so that different spellings
// compare equal. The root "/" must survive this and not become empty. Letter case is kept, so
// folders that differ only by case have different keys.
TEST(SealRootKey, SpellingsOfOneFolderShareAKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"/media/dit/SHUTTLE1/DAY2", "/media/dit/SHUTTLE1/DAY2"},
        {"/media/dit/SHUTTLE1/DAY2/", "/media/dit/SHUTTLE1/DAY2"},
        {"/media/dit//SHUTTLE1/./DAY2", "/media/dit/SHUTTLE1/DAY2"},
        {"/", "/"},
    };
    for (const auto& [root, key] : cases) EXPECT_EQ(seal_root_key(root), key) << root;
    EXPECT_NE(seal_root_key("/media/dit/SHUTTLE1/DAY2"), seal_root_key("/media/dit/shuttle1/DAY2"));
}

TEST_F(CheckpointTest, UnreadableRowsFailTheWholeList) {
    job("j");
    task("good", "j", 1);
    task("bad", "j", 1, "failed");
    task("wait", "j", 1);
    // SQLite keeps text that is not a number as text even in an integer column, so the update
    // succeeds and the reader is what has to notice.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 'big' WHERE id = 'bad'"));

    auto all = get_all_tasks(conn_, "j");
    // One unreadable row fails the whole list. Leaving it out would make the job look as if it had
    // fewer tasks.
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().top_message(), "Failed to read job task records");
    EXPECT_EQ(all.error().cause()->top_message(), "column 4 (`file_size`): expected integer, found text");
    // The bad row has the status failed, which puts it in the interrupted list too. Each list
    // function puts its own message on top, and the cause names the column.
    auto interrupted = get_interrupted_tasks(conn_, "j");
    ASSERT_FALSE(interrupted.has_value());
    EXPECT_EQ(interrupted.error().top_message(), "Failed to read interrupted tasks");
    EXPECT_TRUE(get_pending_tasks(conn_, "j").has_value());  // the bad row is not pending

    // 5000000000 is a valid SQLite integer but is above 2147483647, the largest 32-bit signed
    // value. It must be refused, not cut down. The row is pending, so this time the pending list
    // fails.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 1, retry_count = 5000000000 WHERE id = 'wait'"));
    auto pending = get_pending_tasks(conn_, "j");
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().top_message(), "Failed to read checkpoint records");
    EXPECT_EQ(pending.error().cause()->top_message(),
              "column 9 (`retry_count`): integer 5000000000 is out of range for i32");
}

TEST_F(CheckpointTest, AnUnknownStatusWordFailsTheReadAsDamaged) {
    job("j");
    task("good", "j", 1);
    task("odd", "j", 1, "failed");
    // The row leaves the interrupted set with this change, but the full list still has to read it
    // and cannot map the word to a status.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET status = 'archived' WHERE id = 'odd'"));

    auto all = get_all_tasks(conn_, "j");
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(all.error().is(ErrorKind::Damaged));
    EXPECT_EQ(all.error().top_message(), "Failed to read job task records");
    EXPECT_EQ(all.error().cause()->top_message(), "column 5 (`status`): unknown task status \"archived\"");
    EXPECT_TRUE(get_pending_tasks(conn_, "j").has_value());  // the odd row is not pending

    // A word differs from a known one by its case too.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET status = 'Failed' WHERE id = 'odd'"));
    EXPECT_FALSE(get_all_tasks(conn_, "j").has_value());
}

TEST_F(CheckpointTest, DatabaseErrorsCarrySqliteMessage) {
    // Removes the table under an open connection. No job is inserted, because the statements fail
    // while being prepared, before any row is looked up.
    ASSERT_TRUE(conn_.execute_batch("DROP TABLE copy_tasks"));
    auto list = get_all_tasks(conn_, "j");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().top_message(), "no such table: copy_tasks");  // prepare: no context
    auto progress = get_job_progress(conn_, "j");
    ASSERT_FALSE(progress.has_value());
    EXPECT_EQ(progress.error().top_message(), "no such table: copy_tasks");
}

}  // namespace
}  // namespace korvel::job_store
