// The reads the window repeats over months of history: their plans use the
// job's own index entries (never every copy of one status in the whole
// database), the job list's counters come from one pass that reads the index
// alone, and they count exactly what the per-job counters count.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/queries.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::TempDir;
namespace js = job_store;

// A few jobs with copies of every status, like a database after some days.
void fill(db::Connection& conn, int jobs) {
    for (int j = 0; j < jobs; ++j) {
        const std::string id = fmt::format("job-{}", j);
        ASSERT_TRUE(js::insert_job(conn, id, "Card", "/card", std::nullopt));
        for (int t = 0; t < 12; ++t) {
            const std::string tid = fmt::format("{}-{}", id, t);
            ASSERT_TRUE(js::insert_task(conn, tid, id, fmt::format("/card/f{}", t / 2),
                                        fmt::format("/dest{}/f{}", t % 2, t / 2), 1000 + t));
            switch (t % 6) {
                case 0: ASSERT_TRUE(js::update_task_failed(conn, tid, "boom")); break;
                case 1: ASSERT_TRUE(js::update_task_skipped(conn, tid, {})); break;
                case 2: ASSERT_TRUE(js::update_task_status(conn, tid, js::TaskStatus::Copying)); break;
                case 3: break;  // pending
                default: ASSERT_TRUE(js::update_task_completed(conn, tid, {})); break;
            }
        }
    }
}

std::vector<std::string> plan_of(db::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(fmt::format("EXPLAIN QUERY PLAN {}", sql));
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().top_message();
    std::vector<std::string> steps;
    if (!stmt) return steps;
    while (stmt->step().value_or(false)) steps.push_back(stmt->get<std::string>(3).value_or("?"));
    return steps;
}

std::string joined(const std::vector<std::string>& steps) {
    std::string out;
    for (const auto& s : steps) out += s + "; ";
    return out;
}

class HistoryQueries : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(c.has_value()) << c.error().top_message();
        conn_ = std::move(*c);
        fill(conn_, 6);
        // The temporary tables the kept counters live in.
        ASSERT_TRUE(conn_.execute_batch(queries::kCountersSetup));
    }

    TempDir dir_;
    db::Connection conn_;
};

TEST_F(HistoryQueries, EveryRepeatedReadOfOneJobUsesTheJobsIndexEntries) {
    for (const queries::NamedQuery& q : queries::repeated_queries()) {
        const std::vector<std::string> steps = plan_of(conn_, q.sql);
        const std::string plan = joined(steps);
        SCOPED_TRACE(fmt::format("{}: {}", q.name, plan));
        ASSERT_FALSE(steps.empty());
        const bool per_job = q.sql.find("job_id = ?1") != std::string_view::npos;
        for (const std::string& step : steps) {
            if (q.whole_history) {
                // One pass over the index, never over the rows themselves.
                if (step.find("copy_tasks") != std::string::npos) {
                    EXPECT_NE(step.find("COVERING INDEX"), std::string::npos);
                }
                continue;
            }
            if (step.find("copy_tasks") == std::string::npos) continue;
            // A whole-table read of the copies grows with the history.
            EXPECT_FALSE(step.starts_with("SCAN copy_tasks"));
            // Every copy of one status in the database, for one job.
            if (per_job) {
                EXPECT_EQ(step.find("idx_copy_tasks_status"), std::string::npos);
            }
        }
    }
}

TEST_F(HistoryQueries, AllJobCountersInOnePassEqualEachJobsOwn) {
    auto all = js::get_all_job_progress(conn_);
    ASSERT_TRUE(all) << all.error().top_message();
    ASSERT_EQ(all->size(), 6u);
    for (int j = 0; j < 6; ++j) {
        const std::string id = fmt::format("job-{}", j);
        auto one = js::get_job_progress(conn_, id);
        ASSERT_TRUE(one) << one.error().top_message();
        ASSERT_TRUE(all->contains(id));
        EXPECT_EQ(all->at(id), *one);
        EXPECT_EQ(one->total_tasks, 12u);
        EXPECT_EQ(one->failed_tasks, 2u);
        EXPECT_EQ(one->skipped_tasks, 2u);
        EXPECT_EQ(one->completed_tasks, 6u);  // completed and skipped
        EXPECT_EQ(one->active_tasks, 2u);
        EXPECT_EQ(one->pending_tasks, 2u);
    }
}

TEST_F(HistoryQueries, AJobWithADamagedRowIsLeftOutOfThePassAndTheOthersStay) {
    // A size stored as text: that job's counters cannot be read, as before.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 'big' WHERE id = 'job-2-3'"));
    auto all = js::get_all_job_progress(conn_);
    ASSERT_TRUE(all) << all.error().top_message();
    EXPECT_FALSE(all->contains("job-2"));
    EXPECT_FALSE(js::get_job_progress(conn_, "job-2"));
    EXPECT_FALSE(js::get_kept_job_progress(conn_, "job-2"));
    // Mended, the job reads again.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 3 WHERE id = 'job-2-3'"));
    EXPECT_EQ(js::get_kept_job_progress(conn_, "job-2").value(), js::get_job_progress(conn_, "job-2").value());
    EXPECT_TRUE(js::get_all_job_progress(conn_)->contains("job-2"));
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 'big' WHERE id = 'job-2-3'"));
    EXPECT_EQ(all->size(), 5u);
    auto other = js::get_job_progress(conn_, "job-3");
    ASSERT_TRUE(other);
    EXPECT_EQ(all->at("job-3"), *other);
}

TEST_F(HistoryQueries, KeptCountersFollowEveryWriteOfThisConnectionAndOfAnother) {
    const auto all_equal_each = [&](const char* when) {
        SCOPED_TRACE(when);
        auto all = js::get_all_job_progress(conn_);
        ASSERT_TRUE(all) << all.error().top_message();
        std::map<std::string, js::JobProgress> each;
        for (int j = 0; j < 8; ++j) {
            const std::string id = fmt::format("job-{}", j);
            auto one = js::get_job_progress(conn_, id);
            ASSERT_TRUE(one);
            // The kept counters of one job are its own too.
            auto kept = js::get_kept_job_progress(conn_, id);
            ASSERT_TRUE(kept) << kept.error().top_message();
            EXPECT_EQ(*kept, *one) << id;
            if (one->total_tasks > 0) each.emplace(id, *one);
        }
        EXPECT_EQ(*all, each);
    };
    all_equal_each("first read");
    // Writes through the store, and plain SQL on the same connection.
    ASSERT_TRUE(js::update_task_completed(conn_, "job-1-0", {}));
    ASSERT_TRUE(js::update_task_failed(conn_, "job-2-4", "late"));
    all_equal_each("after status changes");
    ASSERT_TRUE(js::insert_job(conn_, "job-6", "Card", "/card", std::nullopt));
    ASSERT_TRUE(js::insert_task(conn_, "job-6-0", "job-6", "/card/x", "/dest/x", 77));
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET file_size = 5 WHERE job_id = 'job-3'"));
    all_equal_each("after an insert and a size change");
    // A copy moved to another job leaves its old job's counters for the new one's.
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET job_id = 'job-6' WHERE id = 'job-1-5'"));
    ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET error_msg = 'noted' WHERE job_id = 'job-2'"));
    all_equal_each("after a copy moved to another job");
    ASSERT_TRUE(js::delete_job_by_id(conn_, "job-4"));
    all_equal_each("after a delete");
    {
        // A write rolled back leaves the counters as they were.
        auto tx = conn_.transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn_.execute("DELETE FROM copy_tasks WHERE job_id = 'job-5'"));
        ASSERT_TRUE(tx->rollback());
    }
    all_equal_each("after a rollback");
    {
        // Another connection (another process on the same file) commits.
        auto other = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->execute("UPDATE copy_tasks SET status = 'pending' WHERE job_id = 'job-0'"));
        ASSERT_TRUE(js::insert_job(*other, "job-7", "Card", "/card", std::nullopt));
        ASSERT_TRUE(js::insert_task(*other, "job-7-0", "job-7", "/card/y", "/dest/y", 9));
    }
    all_equal_each("after another connection's commit");
    // The table made anew (its triggers go with it), then filled.
    auto remade = conn_.execute_batch(
        "DROP TABLE hash_records; DROP TABLE copy_tasks; CREATE TABLE copy_tasks (id TEXT PRIMARY KEY, "
        "job_id TEXT NOT NULL, file_size INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL); "
        "INSERT INTO copy_tasks VALUES ('n1', 'job-1', 5, 'failed')");
    ASSERT_TRUE(remade) << remade.error().top_message();
    all_equal_each("after the table was made anew");
}

TEST(HistoryIndex, AStoredDatabaseWithoutTheJobStatusIndexGetsItWhenOpenedAndKeepsItsRows) {
    TempDir dir;
    const std::string path = (dir / "korvel.db").string();
    {
        auto c = db::init_database(path);
        ASSERT_TRUE(c);
        fill(*c, 2);
        // As a release from before the index (and before schema versions)
        // left it.
        ASSERT_TRUE(c->execute_batch("DROP INDEX idx_copy_tasks_job_status; PRAGMA user_version = 0"));
    }
    auto c = db::init_database(path);
    ASSERT_TRUE(c) << c.error().top_message();
    auto index = c->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_copy_tasks_job_status'");
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 1);
    auto rows = c->query_value<std::int64_t>("SELECT COUNT(*) FROM copy_tasks");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 24);
    // The older indexes stay.
    auto old = c->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
        "('idx_copy_tasks_job_id', 'idx_copy_tasks_status')");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, 2);
}

// What the board shows for every job (and for one without rows) is what the
// rows count, once it is published: by a holder letting go after its writes,
// never inside a transaction, and in full after another connection's commit.
TEST_F(HistoryQueries, TheProgressBoardShowsWhatTheRowsCountAsTheyChange) {
    js::ProgressBoard board;
    EXPECT_FALSE(board.ready());
    EXPECT_FALSE(board.job("job-1"));
    EXPECT_FALSE(board.all());
    const auto expect_as_rows = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(board.ready());
        auto all = js::get_all_job_progress(conn_);
        ASSERT_TRUE(all) << all.error().top_message();
        EXPECT_EQ(board.all(), *all);
        for (const char* id : {"job-0", "job-1", "job-2", "job-4", "job-5", "no-such-job"}) {
            SCOPED_TRACE(id);
            auto counted = js::get_job_progress(conn_, id);
            if (counted) {
                EXPECT_EQ(board.job(id), *counted);
            } else {
                EXPECT_FALSE(board.job(id));  // rows that do not read: read alone, it tells why
            }
        }
    };
    ASSERT_TRUE(js::publish_progress(conn_, board));
    expect_as_rows("first published");

    struct Step {
        const char* what;
        const char* sql;
    };
    const Step steps[] = {
        {"a status changes", "UPDATE copy_tasks SET status = 'completed' WHERE id = 'job-1-3'"},
        {"a job gains a copy",
         "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size) "
         "VALUES ('job-1-x', 'job-1', '/card/x', '/dest0/x', 7)"},
        {"a copy moves to another job", "UPDATE copy_tasks SET job_id = 'job-0' WHERE id = 'job-5-4'"},
        {"a job's copies go", "DELETE FROM copy_tasks WHERE job_id = 'job-4'"},
        {"a size is damaged", "UPDATE copy_tasks SET file_size = 'big' WHERE id = 'job-2-3'"},
        {"and mended", "UPDATE copy_tasks SET file_size = 3 WHERE id = 'job-2-3'"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(conn_.execute(step.sql));
        js::publish_progress_on_release(conn_, board);
        expect_as_rows("let go of");
    }

    // Within a transaction nothing is published: the board shows the last
    // commit until the holder lets go after it.
    const std::optional<js::JobProgress> before = board.job("job-1");
    {
        auto tx = conn_.transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn_.execute("UPDATE copy_tasks SET status = 'failed' WHERE job_id = 'job-1'"));
        js::publish_progress_on_release(conn_, board);
        EXPECT_EQ(board.job("job-1"), before);
        ASSERT_TRUE(tx->commit());
    }
    js::publish_progress_on_release(conn_, board);
    expect_as_rows("committed");
    EXPECT_EQ(board.job("job-1")->failed_tasks, 13u);

    // Another connection's commit: a holder that wrote nothing has nothing
    // to publish; a full publish reads every job again.
    {
        auto other = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(other) << other.error().top_message();
        ASSERT_TRUE(other->execute("DELETE FROM copy_tasks WHERE job_id = 'job-0'"));
    }
    ASSERT_TRUE(js::publish_progress(conn_, board));
    expect_as_rows("another connection committed");
    EXPECT_EQ(board.job("job-0")->total_tasks, 0u);
}

}  // namespace
}  // namespace korvel
