/*
 * Checks the store's SQLite layer against real files: the schema and options an opened database
 * ends up with, how older, newer and broken files are treated, and how statements, transactions,
 * readers and the log folder behave. Cases that concern files work in a temporary folder of their
 * own, often in two steps: a first connection prepares the file inside an inner block, closes at
 * its end, and init_database then opens the result. The helpers at the top turn the live schema
 * and table rows into lists of strings, so that a whole table compares against one expected list.
 * Those expected lists are shared between the fresh, reopened and migrated cases, so a schema
 * change has to be made there once and must hold for all of them.
 */
#include "store/db.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "store/log_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvel::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::wait_until;

// The default name makes calls with the same folder give the same file, which is how a test
// reopens the database that it has just prepared.
std::string path_of(const TempDir& dir, const char* name = "korvel.db") { return (dir / name).string(); }

// "name TYPE [NOT NULL] [DEFAULT x] [PK]" per column, in table order.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which does not
    // compile in a function that returns a vector.
    EXPECT_TRUE(stmt.has_value());
    while (stmt->step().value()) {
        std::string c = stmt->get<std::string>(1).value() + " " + stmt->get<std::string>(2).value();
        // SQLite sets this flag for a declared NOT NULL and does not derive it from a TEXT PRIMARY
        // KEY. That is why the jobs id reads "id TEXT PK" while the job_drives key columns read
        // "NOT NULL PK".
        if (stmt->get<std::int64_t>(3).value()) c += " NOT NULL";
        // The default comes back as its SQL text, so a string keeps its quotes ('pending') and a
        // declared DEFAULT NULL yields the text NULL. A column declared without a default yields a
        // real NULL here and gets no suffix, so "config_json TEXT DEFAULT NULL" and "config_json
        // TEXT" stay distinct.
        if (auto d = stmt->get<std::optional<std::string>>(4).value()) c += " DEFAULT " + *d;
        // The value is the column's position within the primary key, counted from 1, and 0 outside
        // it. Both columns of a two-column key are therefore marked, but their order in the key is
        // not shown.
        if (stmt->get<std::int64_t>(5).value()) c += " PK";
        out.push_back(c);
    }
    return out;
}

// Lists schema objects of one type as "name:table". A table gives its own name twice
// ("jobs:jobs"). A view has a type of its own and does not appear among the tables.
std::vector<std::string> names(Connection& conn, const char* type) {
    std::vector<std::string> out;
    // The name filter drops SQLite's internal objects, such as the sqlite_autoindex entries it
    // makes for TEXT primary keys. The rowid order follows creation in a new file, so the expected
    // lists depend on the order in which the schema is created.
    auto stmt = conn.prepare(
        "SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, type).has_value());
    while (stmt->step().value()) out.push_back(stmt->get<std::string>(0).value());
    return out;
}

// "index:column" for every column of every index of the program's tables.
std::vector<std::string> index_columns(Connection& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(
        "SELECT m.name || ':' || i.name FROM sqlite_master m, pragma_index_info(m.name) i "
        "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid");
    EXPECT_TRUE(stmt.has_value());
    while (stmt->step().value()) out.push_back(stmt->get<std::string>(0).value());
    return out;
}

// The order is part of the check. The older-file test takes the entries from position 7
// (camera_brand) onwards as the columns a migration appends, so inserting or removing an entry
// before that point means adjusting that offset too.
const std::vector<std::string> kJobColumns = {
    "id TEXT PK",
    "name TEXT NOT NULL",
    "status TEXT NOT NULL DEFAULT 'pending'",
    "source_path TEXT NOT NULL",
    "config_json TEXT DEFAULT NULL",
    "created_at TEXT NOT NULL DEFAULT datetime('now')",
    "updated_at TEXT NOT NULL DEFAULT datetime('now')",
    "camera_brand TEXT DEFAULT ''",
    "camera_model TEXT DEFAULT ''",
    "reel_name TEXT DEFAULT ''",
    "clip_count INTEGER DEFAULT 0",
    "first_clip TEXT DEFAULT ''",
    "last_clip TEXT DEFAULT ''",
    "tasks_recorded INTEGER NOT NULL DEFAULT 1",
};

// These nine columns end the copy_tasks table in a fresh file as well as in a migrated one, so
// both expected lists append them from here.
const std::vector<std::string> kMediaColumns = {
    "resolution TEXT DEFAULT ''",    "frame_rate TEXT DEFAULT ''",     "codec TEXT DEFAULT ''",
    "color_space TEXT DEFAULT ''",   "bit_depth INTEGER DEFAULT 0",    "timecode_start TEXT DEFAULT ''",
    "media_duration REAL DEFAULT 0", "thumbnail_path TEXT DEFAULT ''", "proxy_path TEXT DEFAULT ''",
};

std::vector<std::string> task_columns() {
    // The 16 columns that precede the media columns; with the nine appended below, a fresh
    // copy_tasks has 25. The older-file test cannot use this list, because there the added hash
    // and retry_note columns come after updated_at.
    std::vector<std::string> c = {
        "id TEXT PK",
        "job_id TEXT NOT NULL",
        "source_path TEXT NOT NULL",
        "dest_path TEXT NOT NULL",
        "file_size INTEGER NOT NULL DEFAULT 0",
        "status TEXT NOT NULL DEFAULT 'pending'",
        "hash_xxh64 TEXT DEFAULT NULL",
        "hash_sha256 TEXT DEFAULT NULL",
        "hash_md5 TEXT DEFAULT NULL",
        "hash_xxh128 TEXT DEFAULT NULL",
        "hash_xxh3 TEXT DEFAULT NULL",
        "error_msg TEXT DEFAULT NULL",
        "retry_count INTEGER NOT NULL DEFAULT 0",
        "retry_note TEXT DEFAULT NULL",
        "created_at TEXT NOT NULL DEFAULT datetime('now')",
        "updated_at TEXT NOT NULL DEFAULT datetime('now')",
    };
    c.insert(c.end(), kMediaColumns.begin(), kMediaColumns.end());
    return c;
}

// Twelve entries for nine indexes: job_status covers three columns and job_source two. The order
// is that of creation, so a migration that builds the indexes in another order fails the
// comparison even if the same ones exist.
const std::vector<std::string> kIndexColumns = {
    "idx_copy_tasks_job_id:job_id",        "idx_copy_tasks_status:status",     "idx_hash_records_task_id:task_id",
    "idx_error_log_timestamp:timestamp",   "idx_error_log_severity:severity",  "idx_error_log_job_id:job_id",
    "idx_error_log_code:error_code",       "idx_copy_tasks_job_status:job_id", "idx_copy_tasks_job_status:status",
    "idx_copy_tasks_job_status:file_size", "idx_copy_tasks_job_source:job_id", "idx_copy_tasks_job_source:source_path",
};

TEST(InitDatabase, FreshFileGetsTheWholeSchemaAndOptions) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value()) << conn.error().top_message();

    // The list is in creation order and complete, so an additional table fails this check as much
    // as a missing one.
    EXPECT_EQ(names(*conn, "table"),
              (std::vector<std::string>{"jobs:jobs", "copy_tasks:copy_tasks", "volumes:volumes",
                                        "hash_records:hash_records", "error_log:error_log", "job_drives:job_drives",
                                        "job_seals:job_seals", "job_seals_unrecorded:job_seals_unrecorded"}));
    EXPECT_EQ(columns(*conn, "jobs"), kJobColumns);
    EXPECT_EQ(columns(*conn, "copy_tasks"), task_columns());
    EXPECT_EQ(columns(*conn, "volumes"),
              (std::vector<std::string>{"id TEXT PK", "name TEXT NOT NULL", "mount_point TEXT", "total_bytes INTEGER",
                                        "available_bytes INTEGER", "device_type TEXT", "serial_number TEXT",
                                        "last_seen_at TEXT", "last_seen_by TEXT"}));
    EXPECT_EQ(columns(*conn, "hash_records"),
              (std::vector<std::string>{"id TEXT PK", "task_id TEXT NOT NULL", "algorithm TEXT NOT NULL",
                                        "hex_digest TEXT NOT NULL",
                                        "created_at TEXT NOT NULL DEFAULT datetime('now')"}));
    EXPECT_EQ(columns(*conn, "error_log"),
              (std::vector<std::string>{"id INTEGER PK", "timestamp TEXT NOT NULL DEFAULT datetime('now')",
                                        "error_code TEXT NOT NULL", "severity TEXT NOT NULL", "category TEXT NOT NULL",
                                        "module TEXT NOT NULL", "message TEXT NOT NULL",
                                        "context_json TEXT DEFAULT NULL", "job_id TEXT DEFAULT NULL",
                                        "resolved INTEGER NOT NULL DEFAULT 0", "resolved_at TEXT DEFAULT NULL",
                                        "app_version TEXT DEFAULT NULL"}));
    EXPECT_EQ(columns(*conn, "job_drives"),
              (std::vector<std::string>{"job_id TEXT NOT NULL PK", "position INTEGER NOT NULL PK",
                                        "dest_path TEXT NOT NULL", "fs_uuid TEXT DEFAULT NULL",
                                        "fs_type TEXT NOT NULL DEFAULT ''", "mount_source TEXT NOT NULL DEFAULT ''",
                                        "mount_point TEXT NOT NULL DEFAULT ''", "device INTEGER NOT NULL DEFAULT 0",
                                        "inode INTEGER NOT NULL DEFAULT 0", "mount_id INTEGER NOT NULL DEFAULT 0"}));
    EXPECT_EQ(columns(*conn, "job_seals"),
              (std::vector<std::string>{"job_id TEXT NOT NULL PK", "dest_root TEXT NOT NULL PK",
                                        "manifest_name TEXT NOT NULL PK", "manifest_digest TEXT NOT NULL",
                                        "sequence_nr INTEGER NOT NULL DEFAULT 0",
                                        "file_count INTEGER NOT NULL DEFAULT 0",
                                        "created_at TEXT NOT NULL DEFAULT datetime('now')"}));
    EXPECT_EQ(columns(*conn, "job_seals_unrecorded"), (std::vector<std::string>{"job_id TEXT PK"}));
    EXPECT_EQ(index_columns(*conn), kIndexColumns);

    // The journal mode is stored in the file, while synchronous, foreign_keys and busy_timeout
    // belong to a connection. They have to be read through the connection that init_database
    // returned; another one would show its own settings.
    EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA synchronous").value(), 1);  // NORMAL
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion);
}

TEST(InitDatabase, ReopeningChangesNothing) {
    TempDir dir;
    {
        // The inner block closes this connection before the second opening, so what is read
        // afterwards comes from the file.
        auto first = init_database(path_of(dir));
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(first->execute("INSERT INTO jobs (id, name, source_path) VALUES ('j', 'Day 1', '/card')"));
    }
    auto again = init_database(path_of(dir));
    ASSERT_TRUE(again.has_value()) << again.error().top_message();
    EXPECT_EQ(columns(*again, "jobs"), kJobColumns);
    EXPECT_EQ(columns(*again, "copy_tasks"), task_columns());
    EXPECT_EQ(index_columns(*again), kIndexColumns);
    // The row shows that the second opening kept the existing tables: dropping and recreating them
    // would give the same columns but lose it.
    EXPECT_EQ(again->query_value<std::string>("SELECT name FROM jobs WHERE id = 'j'").value(), "Day 1");
    EXPECT_EQ(again->query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion);
}

TEST(InitDatabase, OpeningACurrentFileTakesNoWriteLock) {
    TempDir dir;
    ASSERT_TRUE(init_database(path_of(dir)).has_value());
    auto writer = Connection::open(path_of(dir));
    ASSERT_TRUE(writer.has_value());
    // Immediate takes the write lock when the transaction begins, without waiting for a first
    // write. The lock is held until the test ends, because the transaction is neither committed
    // nor destroyed before then.
    auto held = writer->transaction(Connection::Begin::Immediate);
    ASSERT_TRUE(held.has_value());
    // If opening a current file wrote anything, even the same version number again, it would meet
    // the held lock and fail as busy. Success here means that the version was checked by reading
    // alone.
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value()) << conn.error().top_message();
}

// Starts from a hand-written schema with just two tables and no indexes, so opening has to add
// columns, tables and indexes together while keeping the rows.
TEST(InitDatabase, OlderFileGainsTheMissingColumnsAndIndexes) {
    TempDir dir;
    {
        auto old = Connection::open(path_of(dir));
        ASSERT_TRUE(old.has_value());
        // The raw connection writes no schema version, so the file keeps SQLite's initial
        // user_version of 0. The columns left out here, such as config_json and hash_md5, are the
        // ones that must be added.
        ASSERT_TRUE(old->execute_batch(R"sql(
            CREATE TABLE jobs (
                id TEXT PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
                source_path TEXT NOT NULL,
                created_at TEXT NOT NULL DEFAULT (datetime('now')),
                updated_at TEXT NOT NULL DEFAULT (datetime('now')));
            CREATE TABLE copy_tasks (
                id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id),
                source_path TEXT NOT NULL, dest_path TEXT NOT NULL,
                file_size INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending',
                hash_xxh64 TEXT, hash_sha256 TEXT, error_msg TEXT,
                retry_count INTEGER NOT NULL DEFAULT 0,
                created_at TEXT NOT NULL DEFAULT (datetime('now')),
                updated_at TEXT NOT NULL DEFAULT (datetime('now')));
            INSERT INTO jobs (id, name, source_path) VALUES ('old-job', 'Old', '/card');
            INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status)
                VALUES ('old-task', 'old-job', '/card/a.mov', '/dst/a.mov', 7, 'completed');
        )sql"));
    }
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value()) << conn.error().top_message();

    // Added columns come after the old ones, in the order they were introduced.
    std::vector<std::string> jobs = {"id TEXT PK",
                                     "name TEXT NOT NULL",
                                     "status TEXT NOT NULL DEFAULT 'pending'",
                                     "source_path TEXT NOT NULL",
                                     "created_at TEXT NOT NULL DEFAULT datetime('now')",
                                     "updated_at TEXT NOT NULL DEFAULT datetime('now')",
                                     "config_json TEXT"};
    // Skips the first seven fresh columns, which are spelled out above in their migrated order,
    // and takes the rest, camera_brand to tasks_recorded. These end the table in both kinds of
    // file.
    jobs.insert(jobs.end(), kJobColumns.begin() + 7, kJobColumns.end());
    EXPECT_EQ(columns(*conn, "jobs"), jobs);

    // hash_md5, hash_xxh128, hash_xxh3 and retry_note sit in the middle of a fresh table but after
    // updated_at here, since ALTER TABLE appends columns. They also read without DEFAULT NULL, as
    // do the hash columns that the old schema declared plainly.
    std::vector<std::string> tasks = {"id TEXT PK",
                                      "job_id TEXT NOT NULL",
                                      "source_path TEXT NOT NULL",
                                      "dest_path TEXT NOT NULL",
                                      "file_size INTEGER NOT NULL DEFAULT 0",
                                      "status TEXT NOT NULL DEFAULT 'pending'",
                                      "hash_xxh64 TEXT",
                                      "hash_sha256 TEXT",
                                      "error_msg TEXT",
                                      "retry_count INTEGER NOT NULL DEFAULT 0",
                                      "created_at TEXT NOT NULL DEFAULT datetime('now')",
                                      "updated_at TEXT NOT NULL DEFAULT datetime('now')",
                                      "hash_md5 TEXT",
                                      "hash_xxh128 TEXT",
                                      "hash_xxh3 TEXT",
                                      "retry_note TEXT"};
    tasks.insert(tasks.end(), kMediaColumns.begin(), kMediaColumns.end());
    EXPECT_EQ(columns(*conn, "copy_tasks"), tasks);
    // The old file had no indexes of its own, so all of them are created during this opening and
    // the fresh order holds unchanged.
    EXPECT_EQ(index_columns(*conn), kIndexColumns);

    // Existing rows read the added columns as NULL or as the column default.
    auto job = conn->prepare("SELECT config_json, camera_brand, clip_count, last_clip FROM jobs WHERE id = 'old-job'");
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(job->step().value());
    // Read as optional because a plain std::string read reports an error on NULL. The columns
    // below have a default and are read without optional, which shows that they are not NULL.
    EXPECT_EQ(job->get<std::optional<std::string>>(0).value(), std::nullopt);
    EXPECT_EQ(job->get<std::string>(1).value(), "");
    EXPECT_EQ(job->get<std::int64_t>(2).value(), 0);
    EXPECT_EQ(job->get<std::string>(3).value(), "");
    // A job of an older file had all its tasks written with its row.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT tasks_recorded FROM jobs WHERE id = 'old-job'").value(), 1);

    // The job was recorded before seals were: nothing tells what it sealed
    // but its drives.
    EXPECT_EQ(conn->query_value<std::string>("SELECT group_concat(job_id) FROM job_seals_unrecorded").value(),
              "old-job");
    // The old job is listed as unrecorded, and no seal row is made up for it.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM job_seals").value(), 0);

    auto task = conn->prepare(
        "SELECT hash_md5, hash_xxh128, hash_xxh3, retry_note, resolution, bit_depth, media_duration, proxy_path "
        "FROM copy_tasks WHERE id = 'old-task'");
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(task->step().value());
    // The first four selected columns, the three hashes and retry_note, were added without a
    // default and so are NULL. The trailing c names the failing column in the output.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(task->get<std::optional<std::string>>(c).value(), std::nullopt) << c;
    EXPECT_EQ(task->get<std::string>(4).value(), "");
    EXPECT_EQ(task->get<std::int64_t>(5).value(), 0);
    EXPECT_EQ(task->get<double>(6).value(), 0.0);
    EXPECT_EQ(task->get<std::string>(7).value(), "");
}

// Databases as the release before numbered schema versions wrote them
// (tests/fixtures/store/README.md): one with a finished job, one never used.
fs::path unversioned_fixture(const char* name) {
    return fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "store" / name;
}

// Each row's columns joined by "|" (NULL as "-"), in rowid order.
std::vector<std::string> rows(Connection& conn, const std::string& sql) {
    // Turns a query result into strings so that integer, real, text and NULL columns compare in
    // one list. The query must carry its own ORDER BY if the order matters, since rows are kept as
    // they arrive.
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    // EXPECT lets the function run on after a failure, so it has to leave here before the failed
    // statement is dereferenced.
    if (!stmt) return out;
    while (stmt->step().value()) {
        std::string row;
        for (int c = 0; c < stmt->column_count(); ++c) {
            if (c) row += "|";
            // Reads are strict about type: asking for text from an integer column is an error. The
            // stored type of each value therefore picks the read, and the type may differ from row
            // to row.
            switch (stmt->column_type(c)) {
                case ColumnType::Null: row += "-"; break;
                case ColumnType::Integer: row += std::to_string(stmt->get<std::int64_t>(c).value()); break;
                // fmt writes the shortest form that reads back as the same number, so 12.5 becomes
                // "12.5" and 0.0 becomes "0". That is why an unset media_duration looks the same
                // as an unset bit_depth in the expected rows.
                case ColumnType::Real: row += fmt::format("{}", stmt->get<double>(c).value()); break;
                default: row += stmt->get<std::string>(c).value(); break;
            }
        }
        out.push_back(row);
    }
    return out;
}

TEST(InitDatabase, DatabasesOfTheUnversionedReleaseOpenAndMigrate) {
    // One string per task, with fields in the order of kTaskQuery. In task-2, "-|-" is the NULL
    // error_msg and retry_note. Four empty texts from resolution to color_space follow, then
    // bit_depth 0, an empty timecode_start, media_duration 0, and two empty paths. Adding a column
    // to the query shifts all of these strings.
    const std::vector<std::string> kTasks = {
        "task-1|job-a001|completed|0123456789abcdef|-|-|3840x2160|25|prores|bt709|10|01:00:00:00|12.5|"
        "/home/user/.local/share/korvel/thumbnails/task-1.jpg|",
        "task-2|job-a001|completed|0123456789abcdef|-|-|||||0||0||",
        "task-3|job-a001|completed|0123456789abcdef|-|Round 1 failed: No space left on device (os error 28); "
        "Round 2 retry succeeded|||||0||0||",
        "task-4|job-a001|failed|-|Input/output error (os error 5)|Round 1 failed: Input/output error (os error 5)"
        "|||||0||0||",
    };
    // Pairs a fixture with the rows its three tables must show after migration. The empty lists of
    // the unused database require that migrating adds no rows to these tables.
    struct Case {
        const char* fixture;
        std::vector<std::string> jobs;
        std::vector<std::string> tasks;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"unversioned_korvel.db",
         {"job-a001|A001 Day 1|completed_with_errors|/media/card/A001|"
          R"({"sourcePath":"/media/card/A001","destinations":["/mnt/shuttle1","/mnt/shuttle2"]})"
          "|ARRI|ALEXA 35|A001|2|CLIP_0001|CLIP_0002"},
         kTasks,
         {"E1005|error|IO|copy|Write to destination failed|job-a001|0|0.9.0"}},
        {"unversioned_empty.db", {}, {}, {}},
    };
    const std::string kTaskQuery =
        "SELECT id, job_id, status, hash_xxh64, error_msg, "
        "retry_note, resolution, frame_rate, codec, "
        "color_space, bit_depth, timecode_start, media_duration, thumbnail_path, proxy_path "
        "FROM copy_tasks ORDER BY rowid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir dir;
        // Works on a copy, because opening migrates the file in place. The fixture has to stay at
        // version 0 for later runs.
        fs::copy_file(unversioned_fixture(c.fixture), dir / "korvel.db");
        {
            auto before = Connection::open(path_of(dir));
            ASSERT_TRUE(before.has_value());
            // Guards the premise of the test: a fixture that already carried a version would skip
            // the migrations this is meant to exercise. The inner block closes the connection
            // before init_database opens the file.
            ASSERT_EQ(before->query_value<std::int64_t>("PRAGMA user_version").value(), 0);
        }
        // The first pass migrates and the second opens the migrated result, with the same checks
        // in both. The connection closes at the end of a pass, so a step that repeated itself or
        // was left unfinished would show in the second.
        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open == 0 ? "first opening" : "second opening");
            auto conn = init_database(path_of(dir));
            ASSERT_TRUE(conn.has_value()) << conn.error().top_message();
            EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion);
            // ALTER TABLE appends columns, so a migrated file matches the fresh list only while
            // the fresh schema declares newly introduced columns last, as it does with
            // tasks_recorded.
            EXPECT_EQ(columns(*conn, "jobs"), kJobColumns);
            EXPECT_EQ(columns(*conn, "copy_tasks"), task_columns());
            EXPECT_EQ(index_columns(*conn), kIndexColumns);
            EXPECT_EQ(rows(*conn,
                           "SELECT id, name, status, source_path, config_json, camera_brand, camera_model, "
                           "reel_name, clip_count, first_clip, last_clip FROM jobs ORDER BY rowid"),
                      c.jobs);
            EXPECT_EQ(rows(*conn, kTaskQuery), c.tasks);
            EXPECT_EQ(rows(*conn,
                           "SELECT error_code, severity, category, module, message, job_id, resolved, "
                           "app_version FROM error_log ORDER BY id"),
                      c.errors);
            // SQLite answers with the one row "ok" when it finds no damage and with descriptions
            // of the problems otherwise.
            EXPECT_EQ(conn->query_value<std::string>("PRAGMA integrity_check").value(), "ok");
        }
    }
}

TEST(InitDatabase, AFailedMigrationIsReportedAndChangesNothing) {
    TempDir dir;
    {
        // An unversioned file whose `jobs` is a view: no column can be added to it.
        auto odd = Connection::open(path_of(dir));
        ASSERT_TRUE(odd.has_value());
        // The view offers the old column names, so the file looks like one that lacks just the
        // newer columns. The failure then comes when a migration tries to add one.
        ASSERT_TRUE(
            odd->execute_batch("CREATE TABLE job_rows (id TEXT PRIMARY KEY, name TEXT, status TEXT, "
                               "source_path TEXT, created_at TEXT, updated_at TEXT);"
                               "CREATE VIEW jobs AS SELECT * FROM job_rows;"));
    }
    auto conn = init_database(path_of(dir));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().top_message(), "Cannot add a column to a view");

    // Opened raw, since init_database would try the migration again and fail before anything could
    // be inspected.
    auto check = Connection::open(path_of(dir));
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->query_value<std::int64_t>("PRAGMA user_version").value(), 0);
    // Tables and indexes created before the failing step must be gone as well, which needs all the
    // steps to share one transaction. The automatic index behind the job_rows key does not count
    // below, as names() filters it out.
    EXPECT_EQ(names(*check, "table"), (std::vector<std::string>{"job_rows:job_rows"}));
    EXPECT_TRUE(names(*check, "index").empty());
}

// A file of the release before the job-source index (version 4: its seals
// recorded, its jobs without tasks_recorded) gains the index and the column
// when opened, its jobs read as recorded whole, its seals kept.
TEST(InitDatabase, AFileOfVersionFourGainsTheJobSourceIndexAndKeepsItsSeals) {
    TempDir dir;
    {
        // Builds the older file backwards: a current one is created, what came later is taken out
        // again, and the version number is set back. A migration introduced after these needs its
        // own undoing here, or it will run on a file that already has its result.
        auto older = init_database(path_of(dir));
        ASSERT_TRUE(older.has_value());
        ASSERT_TRUE(older->execute_batch(
            "DROP INDEX idx_copy_tasks_job_source; ALTER TABLE jobs DROP COLUMN tasks_recorded;"
            "INSERT INTO jobs (id, name, status, source_path) VALUES ('j', 'Day 1', 'completed', '/card');"
            "INSERT INTO copy_tasks (id, job_id, source_path, dest_path) VALUES ('t', 'j', '/card/a', '/d/a');"
            "INSERT INTO job_seals (job_id, dest_root, manifest_name, manifest_digest) VALUES "
            "('j', '/d', 'd_2026-12-17_000000Z.mhl', 'c4x');"
            "PRAGMA user_version = 4"));
    }
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value()) << conn.error().top_message();
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion);
    EXPECT_EQ(columns(*conn, "jobs"), kJobColumns);
    EXPECT_EQ(index_columns(*conn), kIndexColumns);
    // The row was inserted while the column did not exist, so this 1 comes from the added column's
    // default.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT tasks_recorded FROM jobs WHERE id = 'j'").value(), 1);
    EXPECT_EQ(conn->query_value<std::string>("SELECT manifest_digest FROM job_seals WHERE job_id = 'j'").value(),
              "c4x");
    // A version 4 file already recorded its seals, so its jobs must not be listed as unrecorded
    // the way those of an unversioned file are.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM job_seals_unrecorded").value(), 0);
}

TEST(InitDatabase, AFileOfALaterReleaseIsOpenedAsItIs) {
    TempDir dir;
    {
        auto later = init_database(path_of(dir));
        ASSERT_TRUE(later.has_value());
        // The dropped index serves as a probe. If opening ran any step that creates missing
        // indexes, it would come back and the count at the end would be one too high.
        ASSERT_TRUE(later->execute_batch(
            fmt::format("DROP INDEX idx_copy_tasks_job_status; PRAGMA user_version = {}", kSchemaVersion + 1)));
    }
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value()) << conn.error().top_message();
    // The number must stay above kSchemaVersion. Writing the own version back would make the later
    // release repeat migrations that the file already has.
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value(), kSchemaVersion + 1);
    // Every index but the one the later release dropped.
    std::set<std::string> indexes;
    // Cuts "idx_copy_tasks_job_status:file_size" down to the name before the colon. The set merges
    // the repeats of multi-column indexes, so twelve entries become nine names and eight indexes
    // are expected in the file.
    for (const std::string& c : kIndexColumns) indexes.insert(c.substr(0, c.find(':')));
    EXPECT_EQ(names(*conn, "index").size(), indexes.size() - 1);
}

// SQLite leaves foreign keys unenforced unless a connection turns them on, so the references in
// the schema have effect through the option that init_database sets.
TEST(InitDatabase, ForeignKeysAreEnforced) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO jobs (id, name, source_path) VALUES ('j', 'n', '/s')"));
    ASSERT_TRUE(
        conn->execute("INSERT INTO copy_tasks (id, job_id, source_path, dest_path) VALUES ('t', 'j', '/s/a', '/d/a')"));
    // The task still refers to the job, so the delete is refused. A job's tasks have to be removed
    // before the job itself.
    auto del = conn->execute("DELETE FROM jobs WHERE id = 'j'");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().top_message(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(del.error().is(ErrorKind::Refused));
    // The other direction: a task cannot be written before its job exists, which fixes the insert
    // order for callers.
    auto orphan = conn->execute(
        "INSERT INTO copy_tasks (id, job_id, source_path, dest_path) VALUES ('u', 'nope', '/s/a', '/d/a')");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().top_message(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(orphan.error().is(ErrorKind::Refused));
}

TEST(InitDatabase, UnusablePathsFailWithTheirTextAndLeaveNothingBehind) {
    TempDir dir;
    fs::create_directories(dir / "a-folder");
    // A full 4096 bytes without SQLite's header. An empty file would not do, since SQLite takes
    // one as a new, empty database.
    const std::string garbage(4096, '\x5a');
    test::write_file(dir / "notes.db", garbage);

    // The kind tells a missing folder from one that cannot be opened, a file
    // that is no database, and a path that is refused before any opening.
    struct Case {
        std::string path;
        std::string message;
        ErrorKind kind;
    };
    // The last path has a NUL byte right after the normal file name, so the reported position
    // equals the length of that name. A C interface would stop reading there and open korvel.db
    // itself; the refusal has to come earlier. The byte is added as std::string(1, '\0') because a
    // string literal converted to std::string would end at it.
    const std::vector<Case> cases = {
        {path_of(dir, "missing-folder/korvel.db"), "unable to open database file", ErrorKind::NotFound},
        {path_of(dir, "a-folder"), "unable to open database file", ErrorKind::Io},
        {path_of(dir, "notes.db"), "file is not a database", ErrorKind::Damaged},
        {path_of(dir) + std::string(1, '\0') + "x",
         "database path contains a NUL byte at position " + std::to_string(path_of(dir).size()), ErrorKind::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto conn = init_database(c.path);
        ASSERT_FALSE(conn.has_value());
        EXPECT_EQ(conn.error().top_message(), c.message);
        EXPECT_EQ(conn.error().kind(), c.kind);
        // The failure is reported as a single error with no further one beneath it, so top_message
        // holds the whole text.
        EXPECT_EQ(conn.error().cause(), nullptr);
    }
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));
    EXPECT_TRUE(fs::is_empty(dir / "a-folder"));
    // Compares the contents and not just the existence of the file: a file that belongs to
    // something else must keep its bytes even though opening it was tried.
    EXPECT_EQ(test::read_file(dir / "notes.db"), garbage);
    // Listing the whole folder also catches files that nobody asked for, such as a korvel.db from
    // the path with the NUL byte, or the -wal, -shm and -journal files SQLite puts beside a
    // database.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a-folder", "notes.db"}));
}

TEST(InitDatabase, SchemaThatCannotBeCompletedIsNotHalfWritten) {
    TempDir dir;
    {
        // Another program's database with a copy_tasks table of its own.
        auto other = Connection::open(path_of(dir));
        ASSERT_TRUE(other.has_value());
        // The name is taken by a table without job_id, so the schema cannot be completed around
        // it. The expected error is SQLite's own text about the missing column.
        ASSERT_TRUE(other->execute_batch("CREATE TABLE copy_tasks (x TEXT)"));
    }
    auto conn = init_database(path_of(dir));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().top_message(), "no such column: job_id");

    auto check = Connection::open(path_of(dir));
    ASSERT_TRUE(check.has_value());
    // In a fresh file jobs is created before copy_tasks, so its absence here shows that earlier
    // steps were undone too. The foreign table keeps its one column.
    EXPECT_EQ(names(*check, "table"), (std::vector<std::string>{"copy_tasks:copy_tasks"}));
    EXPECT_TRUE(names(*check, "index").empty());
    EXPECT_EQ(columns(*check, "copy_tasks"), (std::vector<std::string>{"x TEXT"}));
}

template <class T>
std::string read_error(const Statement& stmt, int column) {
    // A successful read gives the fixed word "read", so an unexpected success shows up as a plain
    // string mismatch instead of asking a good result for its error.
    auto r = stmt.get<T>(column);
    return r ? std::string("read") : r.error().top_message();
}

TEST(Statement, BindsByNumberAndReadsStrictly) {
    TempDir dir;
    auto conn = Connection::open(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    // Columns without a declared type convert nothing on insert, so the type that was bound is the
    // type that is found. With a TEXT or INTEGER column, the strict checks below would partly test
    // SQLite's conversions instead.
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (a, b, c, d)"));

    // ?2 before ?1 in the text: values go by number, not by position.
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?2, ?1, ?3, ?4)", std::int64_t{5}, "text",
                              std::optional<std::string>{}, 1.5));
    // The second row covers the remaining kinds of argument: an integer beyond 32 bits, a bool, a
    // Value and a bare nullopt.
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::int64_t{5000000000}, true, Value{"v"},
                              std::nullopt));

    auto stmt = conn->prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get<std::string>(0).value(), "text");
    EXPECT_EQ(stmt->get<std::int64_t>(1).value(), 5);
    EXPECT_EQ(stmt->get<std::optional<std::string>>(2).value(), std::nullopt);
    EXPECT_EQ(stmt->get<double>(3).value(), 1.5);

    // NULL is not turned into an empty string: a caller that allows it has to ask for an optional,
    // as with the same column above.
    EXPECT_EQ(read_error<std::string>(*stmt, 2), "column 2 (`c`): expected text, found NULL");
    EXPECT_EQ(read_error<std::int64_t>(*stmt, 0), "column 0 (`a`): expected integer, found text");
    EXPECT_EQ(read_error<std::string>(*stmt, 1), "column 1 (`b`): expected text, found integer");
    EXPECT_EQ(read_error<std::int64_t>(*stmt, 3), "column 3 (`d`): expected integer, found real");
    // The result has columns 0 to 3. A column past the end has no name, hence the empty backticks
    // in the message.
    EXPECT_EQ(read_error<std::uint64_t>(*stmt, 7), "column 7 (``): no such column");

    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 5000000000);
    // 5000000000 exceeds the 32-bit maximum of 2147483647. The read is refused instead of keeping
    // just the low bits, and the same value reads well as 64 bits one line earlier.
    auto narrow = stmt->get<std::int32_t>(0);
    ASSERT_FALSE(narrow.has_value());
    EXPECT_EQ(narrow.error().top_message(), "column 0 (`a`): integer 5000000000 is out of range for i32");
    EXPECT_EQ(stmt->get<bool>(1).value(), true);
    EXPECT_EQ(stmt->get<std::string>(2).value(), "v");
    // Both rows have been read, so this step reports the end as false inside a successful result.
    // An error would be a result without a value.
    EXPECT_FALSE(stmt->step().value());

    // Empty text stays text (an empty view may have no data pointer at all).
    EXPECT_EQ(conn->query_value<std::string>("SELECT typeof(?1)", std::string_view{}).value(), "text");
    // A std::string has a data pointer even when empty, so this covers the other form of empty
    // text; SQLite binds NULL when given a null pointer.
    EXPECT_EQ(conn->query_value<std::string>("SELECT typeof(?1)", std::string()).value(), "text");

    // 1 << 63 is 9223372036854775808, one more than SQLite's largest integer. Bound unchecked, it
    // would be stored as a negative number.
    auto too_big = conn->execute("INSERT INTO t VALUES (?1, 0, 0, 0)", std::uint64_t{1} << 63);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().top_message(), "integer 9223372036854775808 for parameter ?1 is out of range");
    EXPECT_TRUE(too_big.error().is(ErrorKind::Refused));

    // No matching row is an error of its own kind, distinct from a row that holds NULL, so callers
    // can tell absence from a failing query.
    auto none = conn->query_value<std::int64_t>("SELECT a FROM t WHERE a = 42");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().top_message(), kNoRowsMessage);
    EXPECT_TRUE(none.error().is(ErrorKind::NotFound));

    // SQLite's prepare compiles the first statement and hands back the rest of the text, so
    // without this check the DELETE would be dropped unnoticed. Several statements belong in
    // execute_batch. A trailing comment, as below, is accepted because no statement follows.
    auto two = conn->prepare("SELECT 1; DELETE FROM t");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().top_message(), "SQL text holds more than one statement");
    EXPECT_TRUE(conn->prepare("SELECT 1; -- trailing note").has_value());
    // Still the two rows from the start: neither the insert with the oversized integer nor the
    // refused DELETE took effect.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 2);

    auto syntax = conn->prepare("SELEC 1");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().top_message(), "near \"SELEC\": syntax error");

    Connection closed;
    EXPECT_EQ(closed.execute("SELECT 1").error().top_message(), "database connection is closed");
}

TEST(Transaction, RollsBackUnlessCommittedAndNests) {
    TempDir dir;
    auto conn = Connection::open(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (v INTEGER)"));
    // Counts through the same connection, so rows of a transaction that is still open are
    // included. The count of 1 inside the outer transaction below relies on that.
    const auto count = [&] { return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(); };

    {
        // The transaction lasts as long as this variable. Leaving the block without commit() rolls
        // the insert back, so the result has to be kept in a name for as long as the work goes on.
        auto tx = conn->transaction();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(count(), 0);

    {
        auto tx = conn->transaction();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1)"));
        {
            auto inner = conn->transaction();  // a savepoint of the outer one
            ASSERT_TRUE(inner.has_value());
            ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (2)"));
        }
        // The end of the inner block undid row 2 alone; the outer transaction and its row 1 are
        // untouched.
        EXPECT_EQ(count(), 1);
        {
            auto inner = conn->transaction();
            ASSERT_TRUE(inner.has_value());
            ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (3)"));
            ASSERT_TRUE(inner->commit());
            // The first commit ended the savepoint, and a second one reports an error instead of
            // reaching the outer transaction, which must remain open for its own commit.
            EXPECT_FALSE(inner->commit().has_value());
        }
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(count(), 2);
    // Rows 1 and 3 are left, which sum to 4. The count alone would not tell which of the inner
    // rows had survived.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT SUM(v) FROM t").value(), 4);
}

TEST(Statement, AKeptStatementComesBackAfresh) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    constexpr const char* kAll = "SELECT v FROM t ORDER BY v";

    // Handed back in the middle of its rows, the statement is kept and given
    // out again for its text, from its first row and with no binding left.
    sqlite3_stmt* first = nullptr;
    {
        auto stmt = conn->prepare(kAll);
        ASSERT_TRUE(stmt.has_value());
        // Kept just to compare identities. The pointer is not used to call SQLite once the
        // statement has been handed back.
        first = stmt->handle();
        ASSERT_TRUE(stmt->step().value());
        EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 1);
    }
    {
        auto again = conn->prepare(kAll);
        ASSERT_TRUE(again.has_value());
        // The same handle means that the text was not compiled again. The reads after it show that
        // it was reset: left where it stopped, the next step would give 2.
        EXPECT_EQ(again->handle(), first);
        ASSERT_TRUE(again->step().value());
        EXPECT_EQ(again->get<std::int64_t>(0).value(), 1);
    }
    {
        auto bound = conn->prepare("SELECT ?1");
        ASSERT_TRUE(bound.has_value());
        ASSERT_TRUE(bound->bind(1, 5));
        ASSERT_TRUE(bound->step().value());
    }
    // With no argument given, ?1 must read as NULL. A leftover binding from the block above would
    // give 5.
    EXPECT_FALSE(conn->query_value<std::optional<std::int64_t>>("SELECT ?1").value().has_value());

    // Two users of one text at once each read on their own.
    {
        auto a = conn->prepare(kAll);
        auto b = conn->prepare(kAll);
        ASSERT_TRUE(a.has_value() && b.has_value());
        // While one user holds the statement for a text, a second request must get a separate one;
        // shared, the steps of a and b would advance the same rows. Here a stands on its second
        // row and b on its first.
        EXPECT_NE(a->handle(), b->handle());
        ASSERT_TRUE(a->step().value());
        ASSERT_TRUE(a->step().value());
        ASSERT_TRUE(b->step().value());
        EXPECT_EQ(a->get<std::int64_t>(0).value(), 2);
        EXPECT_EQ(b->get<std::int64_t>(0).value(), 1);
    }

    // A statement left in the middle of its rows holds no read: the
    // connection sees what another one commits afterwards.
    {
        auto stmt = conn->prepare(kAll);
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->step().value());
    }
    auto other = init_database(path_of(dir));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->execute("INSERT INTO t VALUES (4)"));
    // Three rows of its own and one from the other connection. If the half-read statement still
    // held its read, this connection would stay on the older snapshot and count 3.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value(), 4);

    // A batch may change the schema: what it made invalid fails where it is
    // prepared, as a statement never kept would.
    ASSERT_TRUE(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM t"));
    // The count above left a statement kept for the same text that is prepared below, so that
    // prepare meets one whose table is gone. The drop itself also needs kept statements to be
    // reset, since SQLite refuses to drop a table that is still being read.
    ASSERT_TRUE(conn->execute_batch("DROP TABLE t"));
    const auto gone = conn->prepare("SELECT COUNT(*) FROM t");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().top_message(), "no such table: t");
}

TEST(SharedConnection, LocksTheOneConnection) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    // The connection is moved in, so from here on it is reached through with(), whose callback
    // result is passed back to the caller.
    SharedConnection shared = share(std::move(*conn));
    auto n = shared->with([](Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM jobs"); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0);
}

// A reader of the same file reads the last commit while a writer holds an
// open transaction (it never waits for it, nor sees what it has not
// committed), and cannot write; a connection without a file has no reader.
TEST(OpenReader, ReadsTheLastCommitBesideAnOpenWriteAndWritesNothing) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO jobs (id, name, source_path) VALUES ('a', 'A', '/a')"));
    // The reader is a second connection to the file of the given one, opened here before the write
    // transaction starts.
    auto reader = open_reader(*conn);
    ASSERT_TRUE(reader) << reader.error().top_message();
    {
        auto tx = conn->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn->execute("INSERT INTO jobs (id, name, source_path) VALUES ('b', 'B', '/b')"));
        ASSERT_TRUE(conn->execute("UPDATE jobs SET name = 'changed' WHERE id = 'a'"));
        // In WAL mode the new rows sit in the log until they are committed, and a reader keeps to
        // the last commit. With one row visible to it, the name query below needs no WHERE.
        EXPECT_EQ(reader->query_value<std::int64_t>("SELECT COUNT(*) FROM jobs").value(), 1);
        EXPECT_EQ(reader->query_value<std::string>("SELECT name FROM jobs").value(), "A");
        ASSERT_TRUE(tx->commit());
    }
    // The earlier queries have finished, so this one starts a new read and sees the commit. The
    // reader need not be reopened to follow the writer.
    EXPECT_EQ(reader->query_value<std::int64_t>("SELECT COUNT(*) FROM jobs").value(), 2);
    const auto write = reader->execute("DELETE FROM jobs");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().top_message(), "attempt to write a readonly database");

    // A memory database is private to its connection. A second one opened by the same name would
    // be a separate, empty database, so there is nothing for a reader to share.
    auto memory = Connection::open(":memory:");
    ASSERT_TRUE(memory);
    const auto none = open_reader(*memory);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
    EXPECT_FALSE(open_reader(Connection()));
}

// The shared connection's commits leave its log to the folder, which folds it
// into the file on its own connection: the file then holds the rows, the
// shared connection sees no commit of another (what it keeps of the history
// stays good), and once the folder stops the connection folds its log itself
// again.
TEST(LogFolder, FoldsTheSharedLogOnItsOwnAndHandsTheFoldingBack) {
    TempDir dir;
    auto conn = init_database(path_of(dir));
    ASSERT_TRUE(conn.has_value());
    SharedConnection shared = share(std::move(*conn));
    const auto value = [&](const char* sql) {
        return shared->with([&](Connection& c) { return c.query_value<std::int64_t>(sql); }).value();
    };
    EXPECT_EQ(value("PRAGMA wal_autocheckpoint"), LogFolder::kFoldAfterFrames);
    auto folder = LogFolder::start(shared);
    ASSERT_TRUE(folder.has_value()) << folder.error().top_message();
    // The commits no longer fold the log.
    EXPECT_EQ(value("PRAGMA wal_autocheckpoint"), 0);
    // SQLite changes this number when another connection has committed a change to the file, but
    // not for commits of the connection that asks. It must therefore survive both the writes below
    // and the folding, which moves committed pages without being a commit.
    const std::int64_t version = value("PRAGMA data_version");
    // Commits go to the log first and the main file grows when they are folded in, so its size
    // tells whether folding took place.
    const std::uintmax_t empty = fs::file_size(path_of(dir));

    // About 1,500 pages of rows, in a few commits.
    const Status written = shared->with([](Connection& c) -> Status {
        KTRY(c.execute_batch("CREATE TABLE big (v BLOB)"));
        // 6 commits of 250 rows make 1500 rows of 4000 random bytes, about 6,000,000 bytes. That
        // is more than the 5u << 20 (5,242,880) bytes of growth required below. KTRY passes a
        // failure on as the lambda's Status, so a failed commit is not lost.
        for (int commit = 0; commit < 6; ++commit) {
            Transaction tx = KTRY(c.transaction());
            for (int row = 0; row < 250; ++row) KTRY(c.execute("INSERT INTO big VALUES (randomblob(4000))"));
            KTRY(tx.commit());
        }
        return ok();
    });
    ASSERT_TRUE(written) << written.error().top_message();
    // Folding happens apart from the writes, so the test waits for the first one instead of
    // expecting it right after the last commit.
    ASSERT_TRUE(wait_until([&] { return (*folder)->folds() > 0; })) << "the folder never folded the log";
    // The first fold may have run before all six commits were in. Folding once more on request
    // brings the rest into the file before its size is checked.
    EXPECT_GE((*folder)->fold_now().value(), 0);
    EXPECT_GT(fs::file_size(path_of(dir)), empty + (5u << 20));
    EXPECT_EQ(value("PRAGMA data_version"), version);
    EXPECT_EQ(value("SELECT COUNT(*) FROM big"), 1500);

    // Destroys the folder object that the result holds, which is how folding is stopped. The
    // shared connection must get its own threshold back, or its log would go on growing with
    // nobody to fold it.
    folder->reset();
    EXPECT_EQ(value("PRAGMA wal_autocheckpoint"), LogFolder::kFoldAfterFrames);
    EXPECT_EQ(value("SELECT COUNT(*) FROM big"), 1500);

    // A database without a file of its own has nothing to fold into.
    auto memory = Connection::open(":memory:");
    ASSERT_TRUE(memory.has_value());
    EXPECT_FALSE(LogFolder::start(share(std::move(*memory))).has_value());
    // Nor has a closed one.
    EXPECT_FALSE(LogFolder::start(share(Connection())).has_value());
}

}  // namespace
}  // namespace korvel::db
