#include "store/task_queries.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvel::job_store {
namespace {

using test::TempDir;

// Gives every test its own database holding the single pending job "j" with source root /card.
// Tests that need to show that jobs are kept apart insert a second job themselves.
class TaskQueries : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(c.has_value()) << c.error().top_message();
        conn_ = std::move(*c);
        ASSERT_TRUE(insert_job(conn_, "j", "Day 1", "/card", std::nullopt));
    }

    // Inserts a task of job "j" and brings it to the wanted state through the store's own update
    // calls. A failed task therefore carries the error text "boom" and a retry count of 1, which
    // later checks rely on. A failed ASSERT here leaves this helper alone; the calling test goes
    // on, though it is marked as failed.
    void task(const std::string& id, const std::string& source, const std::string& dest,
              TaskStatus status = TaskStatus::Pending, std::uint64_t size = 1) {
        ASSERT_TRUE(insert_task(conn_, id, "j", source, dest, size));
        if (status == TaskStatus::Failed) {
            ASSERT_TRUE(update_task_failed(conn_, id, "boom"));
        } else if (status != TaskStatus::Pending) {
            // Pending needs no call, since a newly inserted task already has that status.
            ASSERT_TRUE(update_task_status(conn_, id, status));
        }
    }

    // Reads one column of a task past the store's own lookups. The column name is formatted into
    // the statement because SQL parameters can stand for values but not for identifiers; the id is
    // bound. The result distinguishes a failed query, reported by the EXPECT, from a NULL column,
    // which comes back as nullopt.
    std::optional<std::string> text(const char* column, const std::string& task_id) {
        auto v = conn_.query_value<std::optional<std::string>>(fmt::format("SELECT {} FROM copy_tasks WHERE id = ?1",
                                                                           column),
                                                               task_id);
        EXPECT_TRUE(v.has_value()) << v.error().top_message();
        return v.value_or(std::nullopt);
    }

    // Declared before the connection, so it is destroyed after it: members go in reverse order,
    // and the database is closed before the directory's own destructor runs.
    TempDir dir_;
    db::Connection conn_;
};

TEST_F(TaskQueries, DestinationPrefixIsByteExact) {
    // The argument is the number of the bound parameter, used twice as ?3. Casting both sides to
    // BLOB makes length and substr count bytes, so a character such as Ü, two bytes in UTF-8, is
    // measured alike on both sides and no case folding applies.
    EXPECT_EQ(dest_prefix_condition(3),
              "substr(CAST(dest_path AS BLOB), 1, length(CAST(?3 AS BLOB))) = CAST(?3 AS BLOB)");

    // One destination path, one prefix, and whether the path lies below it. For "/mnt/ab/a.mov"
    // and "/mnt/a%/" the first eight bytes, "/mnt/ab/", differ from the prefix, although LIKE
    // would take % as a wildcard. "/mnt/x" has six bytes against the seven of "/mnt/x/", so a root
    // is not below itself.
    struct Case {
        const char* dest;
        const char* prefix;
        bool below;
    };
    // What a LIKE pattern or a case-folding compare would let through.
    const std::vector<Case> cases = {
        {"/mnt/Backup/a.mov", "/mnt/Backup/", true},  {"/mnt/Backup/a.mov", "/mnt/backup/", false},
        {"/mnt/Backup/a.mov", "/mnt/BACKUP/", false}, {"/mnt/ab/a.mov", "/mnt/a/", false},
        {"/mnt/ab/a.mov", "/mnt/a%/", false},         {"/mnt/ab/a.mov", "/mnt/a_/", false},
        {"/mnt/a_/a.mov", "/mnt/a_/", true},          {"/mnt/Über/a.mov", "/mnt/Über/", true},
        {"/mnt/Über/a.mov", "/mnt/über/", false},     {"/mnt/x", "/mnt/x/", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{} below {}", c.dest, c.prefix));
        const std::string id = fmt::format("t{}", i);
        // A source path of its own per case keeps the rows left by earlier cases out of the
        // lookup, since the database is shared by the whole loop.
        const std::string source = fmt::format("/card/{}.mov", i);
        // Starts as failed so that the count and the reset below have a row to act on when the
        // prefix matches.
        task(id, source, c.dest, TaskStatus::Failed);

        auto found = find_task_below(conn_, "j", source, c.prefix);
        ASSERT_TRUE(found.has_value()) << found.error().chain();
        EXPECT_EQ(found->has_value(), c.below);
        EXPECT_EQ(count_failed_tasks_below(conn_, "j", source, c.prefix).value(), c.below ? 1u : 0u);
        // Lookup, count and reset must agree on the same condition. A reset that matches no row
        // still succeeds, so the status is what tells whether the row was touched.
        ASSERT_TRUE(reset_failed_tasks_below(conn_, "j", source, c.prefix));
        EXPECT_EQ(text("status", id), c.below ? "pending" : "failed");
    }
}

TEST_F(TaskQueries, LookupsBelowARootTakeTheFirstRowOfTheFileThere) {
    task("b1", "/card/a.mov", "/mnt/b/a.mov", TaskStatus::Completed);
    task("b2", "/card/a.mov", "/mnt/b/a_1.mov", TaskStatus::Failed);
    task("o", "/card/other.mov", "/mnt/b/other.mov", TaskStatus::Failed);

    // Both b1 and b2 match the file and the root; b1 wins because it was inserted first, whatever
    // its status.
    auto first = find_task_below(conn_, "j", "/card/a.mov", "/mnt/b/").value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "b1");
    EXPECT_EQ(first->dest_path, "/mnt/b/a.mov");
    EXPECT_EQ(first->status, TaskStatus::Completed);

    // Only the failed row of this file is reset, and its error goes with it.
    EXPECT_EQ(count_failed_tasks_below(conn_, "j", "/card/a.mov", "/mnt/b/").value(), 1u);
    ASSERT_TRUE(reset_failed_tasks_below(conn_, "j", "/card/a.mov", "/mnt/b/"));
    EXPECT_EQ(text("status", "b2"), "pending");
    EXPECT_EQ(text("error_msg", "b2"), std::nullopt);
    EXPECT_EQ(text("status", "b1"), "completed");
    EXPECT_EQ(text("status", "o"), "failed");

    EXPECT_EQ(find_task_id(conn_, "j", "/card/a.mov", "/mnt/b/a_1.mov").value(), std::optional<std::string>("b2"));
    // The exact lookup is case-sensitive too, and a path or job without a match gives an empty
    // optional, not an error.
    EXPECT_EQ(find_task_id(conn_, "j", "/card/a.mov", "/mnt/b/A_1.mov").value(), std::nullopt);
    EXPECT_EQ(find_task_id(conn_, "other-job", "/card/a.mov", "/mnt/b/a_1.mov").value(), std::nullopt);

    // A status word this build does not know fails the lookup as damaged.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET status = 'archived' WHERE id = 'b1'"));
    auto unknown = find_task_below(conn_, "j", "/card/a.mov", "/mnt/b/");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().is(ErrorKind::Damaged));
    EXPECT_EQ(unknown.error().top_message(), "column 2 (`status`): unknown task status \"archived\"");
}

// A destination's counters are those of its own tasks alone (a root whose
// name begins like it holds none of them), counted as the job's are, so
// the destinations' counters add up to the job's.
TEST_F(TaskQueries, ADestinationsCountersAreThoseOfItsOwnTasks) {
    task("a1", "/card/1.mov", "/mnt/a/1.mov", TaskStatus::Completed, 100);
    task("a2", "/card/2.mov", "/mnt/a/2.mov", TaskStatus::Skipped, 20);
    task("a3", "/card/3.mov", "/mnt/a/3.mov", TaskStatus::Pending, 3);
    task("b1", "/card/1.mov", "/mnt/ab/1.mov", TaskStatus::Failed, 100);
    task("b2", "/card/2.mov", "/mnt/ab/2.mov", TaskStatus::Verifying, 20);
    task("b3", "/card/3.mov", "/mnt/ab/3.mov", TaskStatus::Copying, 3);
    // A second job with a file under the same root /mnt/a/ shows that the counters are limited by
    // job as well as by prefix.
    ASSERT_TRUE(insert_job(conn_, "k", "Day 2", "/card", std::nullopt));
    ASSERT_TRUE(insert_task(conn_, "k1", "k", "/card/1.mov", "/mnt/a/1.mov", 7));

    // total, completed, pending, active, failed, skipped, bytes, done bytes
    EXPECT_EQ(get_destination_progress(conn_, "j", "/mnt/a/").value(), (JobProgress{"j", 3, 2, 1, 0, 0, 1, 123, 120}));
    // Copying and verifying both count as active, giving 2, and neither they nor the failed task
    // add to the done bytes.
    EXPECT_EQ(get_destination_progress(conn_, "j", "/mnt/ab/").value(), (JobProgress{"j", 3, 0, 0, 2, 1, 0, 123, 0}));
    // A root without tasks gives zero counters, not an error.
    EXPECT_EQ(get_destination_progress(conn_, "j", "/mnt/c/").value(), (JobProgress{"j"}));
    EXPECT_EQ(get_destination_progress(conn_, "k", "/mnt/a/").value(), (JobProgress{"k", 1, 0, 1, 0, 0, 0, 7, 0}));

    // Tallied from the rows one by one, the same counters, every destination
    // at once.
    const std::vector<std::string> prefixes = {"/mnt/a/", "/mnt/ab/", "/mnt/c/"};
    // Feeds every row of a job through the tally in memory. The totals come back in the order of
    // the prefixes given, which is why they are compared by index below.
    const auto tallied = [&](const std::string& job) {
        DestinationTally tally(job, prefixes);
        const std::vector<CheckpointRecord> rows = get_all_tasks(conn_, job).value();
        for (const CheckpointRecord& t : rows) tally.add(t);
        return tally.totals();
    };
    const auto each = tallied("j");
    ASSERT_TRUE(each) << each.error().top_message();
    ASSERT_EQ(each->size(), prefixes.size());
    for (std::size_t i = 0; i < prefixes.size(); ++i)
        EXPECT_EQ((*each)[i], get_destination_progress(conn_, "j", prefixes[i]).value()) << prefixes[i];
    EXPECT_EQ(tallied("k").value()[0], get_destination_progress(conn_, "k", "/mnt/a/").value());

    // With a3 at -500 the sizes under /mnt/a/ add up to 100 + 20 - 500 = -380. Both routes must
    // refuse this and not let it turn into a huge unsigned count; one bad row fails the tally for
    // the whole job.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = -500 WHERE id = 'a3'"));
    EXPECT_FALSE(get_destination_progress(conn_, "j", "/mnt/a/").has_value());
    EXPECT_FALSE(tallied("j").has_value());
}

TEST_F(TaskQueries, StatusWritesAndTheErrorText) {
    task("f", "/card/a.mov", "/d1/a.mov", TaskStatus::Failed);
    task("c", "/card/a.mov", "/d2/a.mov", TaskStatus::Copying);
    task("v", "/card/b.mov", "/d1/b.mov", TaskStatus::Verifying);
    task("done", "/card/b.mov", "/d2/b.mov", TaskStatus::Completed);

    // The status alone: the error of the failed round stays.
    ASSERT_TRUE(set_task_status(conn_, "f", TaskStatus::Copying));
    EXPECT_EQ(text("status", "f"), "copying");
    EXPECT_EQ(text("error_msg", "f"), "boom");
    ASSERT_TRUE(set_task_status_at(conn_, "j", "/card/b.mov", "/d2/b.mov", TaskStatus::Copying));
    EXPECT_EQ(text("status", "done"), "copying");

    // A terminate fails what was under way, keeping the retry count.
    ASSERT_TRUE(update_task_status(conn_, "done", TaskStatus::Completed));
    // At this point f and c are copying and v is verifying. All three fail with the new text,
    // which for f replaces "boom".
    ASSERT_TRUE(fail_active_tasks(conn_, "j", "Cancelled by user"));
    for (const char* id : {"f", "c", "v"}) {
        EXPECT_EQ(text("status", id), "failed") << id;
        EXPECT_EQ(text("error_msg", id), "Cancelled by user") << id;
    }
    EXPECT_EQ(text("status", "done"), "completed");
    // The 1 dates from the failure f was given at the start. Had the call above counted as a retry
    // for its three rows, the sum would be 4.
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT SUM(retry_count) FROM copy_tasks").value(), 1);
    // Counts source files, not tasks: three rows have failed, but f and c share /card/a.mov.
    EXPECT_EQ(count_failed_sources(conn_, "j").value(), 2u);
}

TEST_F(TaskQueries, ResetTasksIsAllOrNothing) {
    task("a", "/card/a.mov", "/d/a.mov", TaskStatus::Failed);
    task("b", "/card/b.mov", "/d/b.mov", TaskStatus::Failed);
    task("c", "/card/c.mov", "/d/c.mov", TaskStatus::Failed);
    // The trigger makes the update of c fail inside SQLite. As c is named last, a batch written
    // row by row would already have changed a and b by then; both still reading failed shows that
    // nothing of a refused batch is kept.
    ASSERT_TRUE(
        conn_.execute("CREATE TRIGGER refuse_c BEFORE UPDATE ON copy_tasks WHEN OLD.id = 'c' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(reset_tasks(conn_, {"a", "b", "c"}));
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(text("status", id), "failed") << id;

    // The trigger is still in place but fires for c alone, so the batch without it goes through.
    ASSERT_TRUE(reset_tasks(conn_, {"a", "b"}));
    EXPECT_EQ(text("status", "a"), "pending");
    EXPECT_EQ(text("error_msg", "b"), std::nullopt);
}

TEST_F(TaskQueries, TaskIdListsOfASourceFile) {
    task("p", "/card/a.mov", "/d1/a.mov");
    task("s", "/card/a.mov", "/d2/a.mov", TaskStatus::Skipped);
    task("c", "/card/a.mov", "/d3/a.mov", TaskStatus::Copying);
    task("r", "/card/a.mov", "/d4/a.mov", TaskStatus::Failed);
    task("x", "/card/b.mov", "/d1/b.mov");
    // A round that failed and then succeeded leaves its note.
    ASSERT_TRUE(update_task_completed(conn_, "r", TaskHashes{}));

    using Ids = std::vector<std::string>;
    // The ids come in the order of insertion, not sorted by id: p stands before c.
    EXPECT_EQ(unskipped_task_ids(conn_, "j", "/card/a.mov").value(), (Ids{"p", "c", "r"}));
    // Waiting covers the pending p and the copying c; r has completed and s was skipped, so
    // neither is listed.
    EXPECT_EQ(waiting_task_ids(conn_, "j", "/card/a.mov").value(), (Ids{"p", "c"}));
    EXPECT_EQ(retried_completed_task_ids(conn_, "j", "/card/a.mov").value(), (Ids{"r"}));
    EXPECT_EQ(source_task_ids(conn_, "j", "/card/b.mov").value(), (Ids{"x"}));

    const SourceTaskCounts counts = count_source_tasks(conn_, "j", "/card/a.mov").value();
    // Four tasks less the skipped one. The earlier failure of r does not count, because its
    // present status is completed.
    EXPECT_EQ(counts.total, 3u);
    EXPECT_EQ(counts.failed, 0u);
}

TEST_F(TaskQueries, DigestsOfFinishedTasks) {
    task("a1", "/card/a.mov", "/d1/a.mov", TaskStatus::Pending, 10);
    task("a2", "/card/a.mov", "/d2/a.mov", TaskStatus::Pending, 10);
    task("b1", "/card/b.mov", "/d1/b.mov", TaskStatus::Pending, 7);
    task("n", "/card/n.mov", "/d1/n.mov", TaskStatus::Failed, 3);
    TaskHashes a;
    a.hash_xxh64 = "x";
    a.hash_md5 = "m";
    ASSERT_TRUE(update_task_skipped(conn_, "a2", a));             // proven identical: a skip with digests
    ASSERT_TRUE(update_task_skipped(conn_, "b1", TaskHashes{}));  // the user's skip: none
    ASSERT_TRUE(update_task_completed(conn_, "a1", TaskHashes{}));

    // What sets a proven skip apart is its stored digests: b1 is skipped too but has none, so its
    // path is left out.
    EXPECT_EQ(proven_skip_dest_paths(conn_, "j").value(), (std::vector<std::string>{"/d2/a.mov"}));

    // The first task of the file, a1, finished without digests, so the answer comes from a2. The
    // lookup passes over tasks that have nothing stored.
    auto source = find_source_hashes(conn_, "j", "/card/a.mov").value();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->hash_xxh64, "x");
    EXPECT_EQ(source->hash_md5, "m");
    EXPECT_EQ(source->hash_sha256, std::nullopt);
    EXPECT_EQ(find_source_hashes(conn_, "j", "/card/b.mov").value(), std::nullopt);
    // Two levels of optional: a known task without digests gives a record with empty fields, while
    // an unknown id gives no record.
    EXPECT_EQ(get_task_hashes(conn_, "a1").value()->hash_xxh64, std::nullopt);
    EXPECT_EQ(get_task_hashes(conn_, "nope").value(), std::nullopt);

    const auto counts = count_stored_digests(conn_, "j").value();
    // One slot per kind of digest, each counting the tasks that store it. Both ones come from a2,
    // the single task here with digests.
    EXPECT_EQ(counts, (std::array<std::uint64_t, 5>{1, 0, 1, 0, 0}));

    // A source is listed once however many of its tasks finished, so a1 and a2 give one entry. The
    // failed n gives none.
    const auto sources = finished_sources(conn_, "j").value();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].source_path, "/card/a.mov");
    EXPECT_EQ(sources[0].file_size, 10);
    EXPECT_EQ(sources[1].source_path, "/card/b.mov");

    const auto finished = finished_tasks(conn_, "j").value();
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished[1].source_path, "/card/a.mov");
    EXPECT_EQ(finished[1].hashes.hash_xxh64, "x");
    EXPECT_EQ(finished[2].file_size, 7);

    // Read a page at a time, the same tasks with the same digests, past the
    // failed one and another job's finished task between them.
    ASSERT_TRUE(insert_job(conn_, "k", "Day 2", "/card2", std::nullopt));
    ASSERT_TRUE(insert_task(conn_, "k1", "k", "/card2/k.mov", "/d1/k.mov", 5));
    ASSERT_TRUE(update_task_completed(conn_, "k1", a));
    task("c1", "/card/c.mov", "/d1/c.mov", TaskStatus::Completed, 4);
    // The four finished tasks are cut into pages that divide them evenly (1, 2, 4) and one that
    // does not (10). An even cut ends with an empty page, so limit 2 takes three calls.
    for (const std::size_t limit : {1u, 2u, 4u, 10u}) {
        SCOPED_TRACE(limit);
        std::vector<FinishedTask> paged;
        // The cursor is moved on by each call and must be handed back unchanged for the next page.
        std::int64_t after = 0;
        for (int page = 0; page < 10; ++page) {
            const auto got = finished_tasks_page(conn_, "j", after, limit).value();
            paged.insert(paged.end(), got.begin(), got.end());
            // A short page means the end, so the limit has to count matching tasks, not rows
            // scanned. If the failed n used up a place at limit 2, the page holding b1 would come
            // back short and c1 would never be read.
            if (got.size() < limit) break;
        }
        const auto whole = finished_tasks(conn_, "j").value();
        ASSERT_EQ(paged.size(), 4u);
        ASSERT_EQ(whole.size(), 4u);
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(paged[i].source_path, whole[i].source_path);
            EXPECT_EQ(paged[i].file_size, whole[i].file_size);
            EXPECT_EQ(paged[i].hashes.hash_xxh64, whole[i].hashes.hash_xxh64);
            EXPECT_EQ(paged[i].hashes.hash_md5, whole[i].hashes.hash_md5);
        }
        EXPECT_EQ(paged.back().source_path, "/card/c.mov");
    }
}

// The digests of every source file read in one pass are those each file's
// own lookup finds: the first task of the file with any digest.
TEST_F(TaskQueries, AllStoredDigestsInOnePassAreThoseOfEachFilesLookup) {
    task("a1", "/card/a.mov", "/d1/a.mov");
    task("a2", "/card/a.mov", "/d2/a.mov");
    task("b1", "/card/b.mov", "/d1/b.mov");
    task("b2", "/card/b.mov", "/d2/b.mov");
    task("c1", "/card/c.mov", "/d1/c.mov");
    task("n1", "/card/n.mov", "/d1/n.mov", TaskStatus::Failed);
    ASSERT_TRUE(insert_job(conn_, "other", "Day 2", "/card", std::nullopt));
    ASSERT_TRUE(insert_task(conn_, "o1", "other", "/card/c.mov", "/d1/c.mov", 1));
    TaskHashes first;
    first.hash_xxh64 = "x1";
    TaskHashes second;
    second.hash_xxh64 = "x2";
    second.hash_sha256 = "s2";
    TaskHashes only_md5;
    only_md5.hash_md5 = "m";
    // a2 is completed before a1 on purpose: the first task of a file is the one inserted first,
    // not the one finished first, so a.mov must yield "x1".
    ASSERT_TRUE(update_task_completed(conn_, "a2", second));
    ASSERT_TRUE(update_task_completed(conn_, "a1", first));
    ASSERT_TRUE(update_task_completed(conn_, "b2", only_md5));
    ASSERT_TRUE(update_task_completed(conn_, "b1", TaskHashes{}));
    // Same source path as c1 but in another job; c.mov must still be without digests in job "j".
    ASSERT_TRUE(update_task_completed(conn_, "o1", first));

    const auto all = all_source_hashes(conn_, "j").value();
    // Files without digests have no entry at all, which leaves a.mov and b.mov.
    EXPECT_EQ(all.size(), 2u);
    for (const char* source : {"/card/a.mov", "/card/b.mov", "/card/c.mov", "/card/n.mov", "/card/none.mov"}) {
        SCOPED_TRACE(source);
        const auto one = find_source_hashes(conn_, "j", source).value();
        const auto it = all.find(source);
        // Both routes must also agree on absence: c.mov finished without digests, n.mov failed,
        // and none.mov has no task.
        ASSERT_EQ(one.has_value(), it != all.end());
        if (!one) continue;
        EXPECT_EQ(it->second.hash_xxh64, one->hash_xxh64);
        EXPECT_EQ(it->second.hash_sha256, one->hash_sha256);
        EXPECT_EQ(it->second.hash_md5, one->hash_md5);
        EXPECT_EQ(it->second.hash_xxh128, one->hash_xxh128);
        EXPECT_EQ(it->second.hash_xxh3, one->hash_xxh3);
    }
    EXPECT_EQ(all.at("/card/a.mov").hash_xxh64, "x1");
    EXPECT_EQ(all.at("/card/b.mov").hash_md5, "m");
    EXPECT_TRUE(all_source_hashes(conn_, "nope").value().empty());

    // Read a page at a time, whatever the page's size, the same digests:
    // a file's first task with digests stands across pages too.
    for (const std::size_t limit : {1u, 2u, 3u}) {
        SCOPED_TRACE(limit);
        // Filled across calls, so a later page must not overwrite an entry. At limit 1 the digests
        // of a1 and a2 cannot arrive together, and "x1" has to survive when "x2" is read.
        std::unordered_map<std::string, TaskHashes> paged;
        std::int64_t after = 0;
        // Counts the calls so that a cursor that fails to advance ends the test instead of looping
        // for good.
        int pages = 1;
        while (source_hashes_page(conn_, "j", after, limit, paged).value()) ASSERT_LT(++pages, 10);
        ASSERT_EQ(paged.size(), all.size());
        for (const auto& [source, hashes] : all) {
            SCOPED_TRACE(source);
            ASSERT_TRUE(paged.contains(source));
            EXPECT_EQ(paged.at(source).hash_xxh64, hashes.hash_xxh64);
            EXPECT_EQ(paged.at(source).hash_sha256, hashes.hash_sha256);
            EXPECT_EQ(paged.at(source).hash_md5, hashes.hash_md5);
        }
    }
}

// The done source files counted a page at a time are those counted at once,
// whatever the page's size.
TEST_F(TaskQueries, DoneSourcesCountedInPagesAreThoseCountedAtOnce) {
    task("a1", "/card/a.mov", "/d1/a.mov", TaskStatus::Completed, 10);
    task("a2", "/card/a.mov", "/d2/a.mov", TaskStatus::Skipped, 12);
    task("b1", "/card/b.mov", "/d1/b.mov", TaskStatus::Completed, 7);
    task("b2", "/card/b.mov", "/d2/b.mov", TaskStatus::Failed, 7);
    task("c1", "/card/c.mov", "/d1/c.mov", TaskStatus::Completed, 3);
    task("d1", "/card/d.mov", "/d1/d.mov", TaskStatus::Pending, 4);
    task("e1", "/card/e.mov", "/d1/e.mov", TaskStatus::Skipped, 5);
    // A file is done when none of its tasks is left unfinished or failed, so b.mov drops out
    // through b2 and d.mov through d1. Each done file adds its size once: a.mov gives 12, not 10 +
    // 12.
    const DoneSources whole = count_done_sources(conn_, "j").value();
    EXPECT_EQ(whole.files, 3u);
    EXPECT_EQ(whole.bytes, 12u + 3u + 5u);
    // The limit must not split a file's tasks. If it counted tasks, limit 1 could see b1 without
    // the failed b2 and take b.mov for done.
    for (std::size_t limit : {1u, 2u, 3u, 5u, 100u}) {
        SCOPED_TRACE(limit);
        // Totals build up over the calls, so one object is passed to every page of a run.
        DoneSources paged;
        std::string after;
        int pages = 0;
        while (count_done_sources_page(conn_, "j", after, limit, paged).value()) ++pages;
        EXPECT_EQ(paged.files, whole.files);
        EXPECT_EQ(paged.bytes, whole.bytes);
        // Five source files are stored, so even at limit 1 no more than five calls may report that
        // there is more to read.
        EXPECT_LE(pages, 5);
    }
}

TEST_F(TaskQueries, JobRows) {
    ASSERT_TRUE(insert_job(conn_, "k", "Day 2", "/card2", std::nullopt));
    // Sets the two creation times an hour apart, since the jobs are inserted moments after each
    // other and the list is expected newest first.
    ASSERT_TRUE(conn_.execute("UPDATE jobs SET created_at = datetime('now', '-1 hours') WHERE id = 'j'"));
    ASSERT_TRUE(update_job_status(conn_, "k", JobStatus::Copying));

    const auto jobs = list_jobs(conn_).value();
    EXPECT_EQ(jobs, (std::vector<JobSummary>{{"k", "Day 2", "/card2", JobStatus::Copying, "copying"},
                                             {"j", "Day 1", "/card", JobStatus::Pending, "pending"}}));
    EXPECT_EQ(get_job_summary(conn_, "k").value(), jobs[0]);
    EXPECT_EQ(get_job_status(conn_, "j").value(), JobStatus::Pending);
    // Asking for a single job that does not exist is an error of kind NotFound, unlike the task
    // lookups, which answer with an empty optional.
    for (auto missing : {get_job_summary(conn_, "nope").error(), get_job_status(conn_, "nope").error()}) {
        EXPECT_EQ(missing.top_message(), db::kNoRowsMessage);
        EXPECT_TRUE(missing.is(ErrorKind::NotFound));
    }

    // A job status word this build does not know is listed as it is, and
    // read alone it is a damaged row, never some other status.
    ASSERT_TRUE(conn_.execute("UPDATE jobs SET status = 'archived' WHERE id = 'j'"));
    // Listing tolerates the unknown word: the parsed status is empty and the word is kept, so one
    // odd row does not hide the other jobs.
    EXPECT_EQ(list_jobs(conn_).value()[1], (JobSummary{"j", "Day 1", "/card", std::nullopt, "archived"}));
    EXPECT_EQ(get_job_summary(conn_, "j").value().status_word, "archived");
    auto unknown = get_job_status(conn_, "j");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().is(ErrorKind::Damaged));
    EXPECT_EQ(unknown.error().top_message(), "column 0 (`status`): unknown job status \"archived\"");
    ASSERT_TRUE(update_job_status(conn_, "j", JobStatus::Pending));

    ASSERT_TRUE(update_job_camera(conn_, "j", {"ARRI", "", "A001", 12, "A001C001.mxf", "A001C012.mxf"}));
    EXPECT_EQ(conn_.query_value<std::int64_t>("SELECT clip_count FROM jobs WHERE id = 'j'").value(), 12);
    EXPECT_EQ(conn_.query_value<std::string>("SELECT last_clip FROM jobs WHERE id = 'j'").value(), "A001C012.mxf");

    // Old jobs go with their tasks, except the one spared.
    task("t", "/card/a.mov", "/d/a.mov");
    // Makes both jobs old enough to be cleared, so the predicate alone decides: j is spared and
    // the count of 1 is k.
    ASSERT_TRUE(conn_.execute("UPDATE jobs SET created_at = datetime('now', '-2 days')"));
    EXPECT_EQ(clear_old_jobs_except(conn_, 1, [](const std::string& id) { return id == "j"; }).value(), 1u);
    EXPECT_EQ(list_jobs(conn_).value().size(), 1u);
    // The spared job keeps its task as well as its own row.
    EXPECT_EQ(source_task_ids(conn_, "j", "/card/a.mov").value().size(), 1u);
}

}  // namespace
}  // namespace korvel::job_store
