/*
 * Runs the SQL that reads and changes the rows of `jobs` and `copy_tasks`, narrowed to a job, a
 * source file, a destination prefix or a single task. Most reads follow one path: `bound` prepares
 * and binds, `step` fetches, and KTRY hands the first failure to the caller. Digest reads share
 * `kHashColumns` and `read_hashes`, which depend on the same column order. The paged reads keep
 * their place in the caller's `after`, so the value left by one call must go unchanged into the
 * next. DestinationTally builds in memory, from checkpoint records, the figures that
 * get_destination_progress sums in SQL.
 */
#include "store/task_queries.hpp"

#include <algorithm>
#include <utility>

#include "store/queries.hpp"

namespace korvel::job_store {

namespace {

// Arguments are bound by position: the first is ?1, the second ?2. A number used twice in the text
// is still one parameter and takes one argument. The statement has not been stepped yet, so a
// failure here comes from preparing or binding; row errors show up at the caller's first step.
template <class... Args>
Result<db::Statement> bound(db::Connection& conn, std::string_view sql, const Args&... args) {
    db::Statement stmt = KTRY(conn.prepare(sql));
    KTRY(stmt.bind_all(args...));
    return stmt;
}

// How a list read treats a step that fails: as the failure of the read, or
// as its end (the rows read before it are answered).
enum class OnStepError { Fail, Stop };

// The texts a statement answers in its first column; a row whose value
// cannot be read as a text is passed over.
Result<std::vector<std::string>> first_texts(db::Statement& stmt, OnStepError on_error) {
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            // The caller cannot tell this shortened list from a complete one, so Stop fits only
            // where a missing entry is acceptable.
            if (on_error == OnStepError::Stop) return out;
            return fail(std::move(row).error());
        }
        if (!*row) return out;
        if (auto text = stmt.get<std::string>(0)) out.push_back(std::move(*text));
    }
}

template <class... Args>
Result<std::vector<std::string>> texts(db::Connection& conn, OnStepError on_error, std::string_view sql,
                                       const Args&... args) {
    db::Statement stmt = KTRY(bound(conn, sql, args...));
    return first_texts(stmt, on_error);
}

// The five digest columns from `first` on, in stored order.
Result<TaskHashes> read_hashes(const db::Statement& row, int first) {
    // `first` skips the columns selected ahead of the digests: 0 when they stand alone, 2 after a
    // path and a size. A NULL digest becomes an empty optional, so a task hashed with XXH64 alone
    // gives one filled field and four empty ones.
    TaskHashes h;
    h.hash_xxh64 = KTRY(row.get<std::optional<std::string>>(first));
    h.hash_sha256 = KTRY(row.get<std::optional<std::string>>(first + 1));
    h.hash_md5 = KTRY(row.get<std::optional<std::string>>(first + 2));
    h.hash_xxh128 = KTRY(row.get<std::optional<std::string>>(first + 3));
    h.hash_xxh3 = KTRY(row.get<std::optional<std::string>>(first + 4));
    return h;
}

// read_hashes takes these columns by position, not by name. Swapping two of them here would file
// one algorithm's digest under another without raising an error, so both places must change
// together.
constexpr const char* kHashColumns = "hash_xxh64, hash_sha256, hash_md5, hash_xxh128, hash_xxh3";

}  // namespace

// ?n appears twice but is bound once. With the prefix "/Vol/A/" the first 7 bytes of dest_path are
// compared with those 7 bytes. The match knows nothing of folders: "/Vol/A" also matches
// "/Vol/AB/x", so a prefix meant as a folder has to end in its separator.
std::string dest_prefix_condition(int n) {
    // Compared as bytes: substr and length count bytes on blobs, and = on
    // blobs is memcmp. No wildcard, no case folding.
    return fmt::format("substr(CAST(dest_path AS BLOB), 1, length(CAST(?{0} AS BLOB))) = CAST(?{0} AS BLOB)", n);
}

// Jobs ------------------------------------------------------------------------

Result<std::vector<JobSummary>> list_jobs(db::Connection& conn) {
    // The loop below reads id, name, source path and status by position, so the query must answer
    // them in that order.
    db::Statement stmt = KTRY(conn.prepare(queries::kJobList));
    std::vector<JobSummary> out;
    while (KTRY(stmt.step())) {
        JobSummary job;
        job.id = KTRY(stmt.get<std::string>(0));
        job.name = KTRY(stmt.get<std::string>(1));
        job.source_path = KTRY(stmt.get<std::string>(2));
        job.status_word = KTRY(stmt.get<std::string>(3));
        // No KTRY here, so an odd status word does not end the list. The stored word is kept
        // beside the parsed value for the caller.
        job.status = parse_job_status(job.status_word);
        out.push_back(std::move(job));
    }
    return out;
}

// An unknown job is an error here, while the task lookups below answer an empty optional. The id
// is copied from the argument rather than selected, which is why the columns start with the name
// at 0.
Result<JobSummary> get_job_summary(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(bound(conn, "SELECT name, source_path, status FROM jobs WHERE id = ?1", job_id));
    if (!KTRY(stmt.step())) return fail(db::no_rows_error());
    JobSummary job;
    job.id = std::string(job_id);
    job.name = KTRY(stmt.get<std::string>(0));
    job.source_path = KTRY(stmt.get<std::string>(1));
    job.status_word = KTRY(stmt.get<std::string>(2));
    job.status = parse_job_status(job.status_word);
    return job;
}

Result<JobStatus> get_job_status(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(bound(conn, "SELECT status FROM jobs WHERE id = ?1", job_id));
    if (!KTRY(stmt.step())) return fail(db::no_rows_error());
    // The result is returned as it comes, so a status that cannot be read fails this call;
    // get_job_summary instead hands over the raw word as well.
    return read_job_status(stmt, 0);
}

// All six fields are overwritten together, so the caller passes a complete record, not just the
// changed parts. An UPDATE that matches no row is no error in SQLite: an unknown job id also gives
// ok.
Status update_job_camera(db::Connection& conn, std::string_view job_id, const JobCamera& c) {
    KTRY(
        conn.execute("UPDATE jobs SET camera_brand = ?1, camera_model = ?2, reel_name = ?3, clip_count = ?4, "
                     "first_clip = ?5, last_clip = ?6 WHERE id = ?7",
                     c.brand, c.model, c.reel_name, static_cast<std::int64_t>(c.clip_count), c.first_clip, c.last_clip,
                     job_id));
    return ok();
}

// Deletes the jobs created more than `days` days ago, with their tasks, and returns the number of
// jobs, not tasks. For 30 the modifier is "-30 days", and datetime() answers UTC text as
// "YYYY-MM-DD HH:MM:SS". Comparing such texts orders them by time only if created_at is stored in
// the same form. A failure on the way returns before the commit.
Result<std::uint64_t> clear_old_jobs_except(db::Connection& conn, std::uint32_t days,
                                            const std::function<bool(const std::string&)>& spared) {
    // One moment for every statement, so no job turns old half-way through.
    const std::string cutoff =
        KTRY(conn.query_value<std::string>("SELECT datetime('now', ?1)", fmt::format("-{} days", days)));
    db::Transaction tx = KTRY(conn.transaction());
    std::vector<std::string> old_jobs;
    {
        // The ids are collected first, and this scope ends the SELECT before the deletes begin, so
        // no row is removed from a table that is still being read.
        db::Statement stmt = KTRY(bound(conn, "SELECT id FROM jobs WHERE created_at < ?1", cutoff));
        while (KTRY(stmt.step())) old_jobs.push_back(KTRY(stmt.get<std::string>(0)));
    }
    db::Statement delete_tasks = KTRY(conn.prepare("DELETE FROM copy_tasks WHERE job_id = ?1"));
    db::Statement delete_job = KTRY(conn.prepare("DELETE FROM jobs WHERE id = ?1"));
    std::uint64_t deleted = 0;
    for (const std::string& id : old_jobs) {
        // Calling an empty std::function throws, hence the first test; without a callback no job
        // is spared. The callback runs while the transaction is open. A spared job keeps its tasks
        // too, since the skip comes before both deletes.
        if (spared && spared(id)) continue;
        KTRY(delete_tasks.bind_all(id));
        KTRY(delete_tasks.run());
        // SQLite accepts new bindings only on a statement that has been reset, and both deletes
        // are used again for the next id.
        delete_tasks.reset();
        KTRY(delete_job.bind_all(id));
        KTRY(delete_job.run());
        // Read directly after the job's own delete, because changes() reports the latest
        // statement. Taken after the task delete it would count copies instead of jobs.
        deleted += conn.changes();
        delete_job.reset();
    }
    KTRY(tx.commit());
    return deleted;
}

// Tasks: lookups -------------------------------------------------------------

Result<std::optional<std::string>> find_task_id(db::Connection& conn, std::string_view job_id, std::string_view source,
                                                std::string_view dest) {
    db::Statement stmt =
        KTRY(bound(conn, "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND dest_path = ?3", job_id,
                   source, dest));
    // No match is a normal answer, an empty optional; an error means that the read itself failed.
    if (!KTRY(stmt.step())) return std::optional<std::string>{};
    return std::optional<std::string>(KTRY(stmt.get<std::string>(0)));
}

// The prefix is the third bound value, so the condition is built for ?3. When several copies of
// the source lie below the prefix, the one with the lowest rowid is answered.
Result<std::optional<TaskRow>> find_task_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                               std::string_view dest_prefix) {
    const std::string sql = fmt::format(
        "SELECT id, dest_path, status FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND {} "
        "ORDER BY rowid LIMIT 1",
        dest_prefix_condition(3));
    db::Statement stmt = KTRY(bound(conn, sql, job_id, source, dest_prefix));
    if (!KTRY(stmt.step())) return std::optional<TaskRow>{};
    TaskRow row;
    row.id = KTRY(stmt.get<std::string>(0));
    row.dest_path = KTRY(stmt.get<std::string>(1));
    row.status = KTRY(read_task_status(stmt, 2));
    return std::optional<TaskRow>(std::move(row));
}

// An empty optional means there is no such task. A task without digests gives a filled optional
// holding five empty fields, so the caller has to look inside before taking it as hashed.
Result<std::optional<TaskHashes>> get_task_hashes(db::Connection& conn, std::string_view task_id) {
    db::Statement stmt =
        KTRY(bound(conn, fmt::format("SELECT {} FROM copy_tasks WHERE id = ?1", kHashColumns), task_id));
    if (!KTRY(stmt.step())) return std::optional<TaskHashes>{};
    return std::optional<TaskHashes>(KTRY(read_hashes(stmt, 0)));
}

// The test for at least one digest is in the query because the source may have several tasks, some
// not hashed yet; without it LIMIT 1 could pick one of those and hide the digests of another.
// Which task answers is not fixed when several have digests.
Result<std::optional<TaskHashes>> find_source_hashes(db::Connection& conn, std::string_view job_id,
                                                     std::string_view source) {
    db::Statement stmt = KTRY(bound(
        conn,
        fmt::format("SELECT {} FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND (hash_xxh64 IS NOT NULL "
                    "OR hash_sha256 IS NOT NULL OR hash_md5 IS NOT NULL OR hash_xxh128 IS NOT NULL "
                    "OR hash_xxh3 IS NOT NULL) LIMIT 1",
                    kHashColumns),
        job_id, source));
    if (!KTRY(stmt.step())) return std::optional<TaskHashes>{};
    return std::optional<TaskHashes>(KTRY(read_hashes(stmt, 0)));
}

Result<std::unordered_map<std::string, TaskHashes>> all_source_hashes(db::Connection& conn, std::string_view job_id) {
    std::unordered_map<std::string, TaskHashes> out;
    std::int64_t after = 0;
    // Limit 0 reads everything after rowid 0 in one go, so the returned "more to come" flag is
    // always false here and is dropped.
    KTRY(source_hashes_page(conn, job_id, after, 0, out));
    return out;
}

// Adds one page of digests to `out` and moves `after` to the last rowid read. Start with `after`
// at 0 and pass the same map each time, since a source found on an earlier page must not be
// replaced. True means the page was full and more may follow: 1000 matching rows with limit 500
// give true, true, then false on an empty third page.
Result<bool> source_hashes_page(db::Connection& conn, std::string_view job_id, std::int64_t& after, std::size_t limit,
                                std::unordered_map<std::string, TaskHashes>& out) {
    // LIMIT -1: no limit.
    const std::int64_t rows = limit == 0 ? -1 : static_cast<std::int64_t>(limit);
    db::Statement stmt =
        KTRY(bound(conn,
                   fmt::format("SELECT rowid, source_path, {} FROM copy_tasks WHERE job_id = ?1 AND rowid > ?2 AND "
                               "(hash_xxh64 IS NOT NULL OR hash_sha256 IS NOT NULL OR hash_md5 IS NOT NULL OR "
                               "hash_xxh128 IS NOT NULL OR hash_xxh3 IS NOT NULL) ORDER BY rowid LIMIT ?3",
                               kHashColumns),
                   job_id, after, rows));
    // Counts rows, not new map entries. A full page of sources already known adds nothing to
    // `out`, yet must not look like the end.
    std::size_t read = 0;
    while (KTRY(stmt.step())) {
        ++read;
        // Moved before the duplicate test, so rows that are passed over are not read again on the
        // next page.
        after = KTRY(stmt.get<std::int64_t>(0));
        std::string source = KTRY(stmt.get<std::string>(1));
        if (out.contains(source)) continue;  // the file's first task with digests stands
        out.emplace(std::move(source), KTRY(read_hashes(stmt, 2)));
    }
    return limit != 0 && read == limit;
}

Result<std::optional<std::string>> find_source_timecode(db::Connection& conn, std::string_view job_id,
                                                        std::string_view source) {
    // Tasks with a missing or empty timecode are filtered out, so one copy that has it is enough
    // to answer for the source.
    db::Statement stmt = KTRY(bound(conn,
                                    "SELECT timecode_start FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND "
                                    "timecode_start IS NOT NULL AND timecode_start != '' LIMIT 1",
                                    job_id, source));
    if (!KTRY(stmt.step())) return std::optional<std::string>{};
    return stmt.get<std::optional<std::string>>(0);
}

// Only a NULL note leaves a completed task out; an empty text still counts as a retry.
Result<std::vector<std::string>> retried_completed_task_ids(db::Connection& conn, std::string_view job_id,
                                                            std::string_view source) {
    return texts(conn, OnStepError::Fail,
                 "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status = 'completed' "
                 "AND retry_note IS NOT NULL ORDER BY rowid",
                 job_id, source);
}

Result<std::vector<std::string>> unskipped_task_ids(db::Connection& conn, std::string_view job_id,
                                                    std::string_view source) {
    return texts(conn, OnStepError::Fail,
                 "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status != 'skipped' "
                 "ORDER BY rowid",
                 job_id, source);
}

// A task in 'verifying' is not listed, although the progress counters put it with 'copying' as
// active.
Result<std::vector<std::string>> waiting_task_ids(db::Connection& conn, std::string_view job_id,
                                                  std::string_view source) {
    return texts(conn, OnStepError::Fail,
                 "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 "
                 "AND status IN ('pending', 'copying') ORDER BY rowid",
                 job_id, source);
}

Result<std::vector<std::string>> source_task_ids(db::Connection& conn, std::string_view job_id,
                                                 std::string_view source) {
    // Stop covers only the stepping: ids read before a failed step are answered, but a failure to
    // prepare or bind is still returned as an error.
    return texts(conn, OnStepError::Stop, "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2", job_id,
                 source);
}

// One non-empty field among the three is enough. In SQL NULL != '' is NULL rather than true, so a
// source whose fields are all NULL is left out without a separate test.
Result<std::vector<std::string>> described_sources(db::Connection& conn, std::string_view job_id) {
    return texts(conn, OnStepError::Stop,
                 "SELECT DISTINCT source_path FROM copy_tasks WHERE job_id = ?1 AND "
                 "(resolution != '' OR codec != '' OR thumbnail_path != '')",
                 job_id);
}

Result<std::vector<std::string>> thumbnailed_sources(db::Connection& conn, std::string_view job_id) {
    return texts(conn, OnStepError::Stop,
                 "SELECT DISTINCT source_path FROM copy_tasks WHERE job_id = ?1 AND thumbnail_path != ''", job_id);
}

Result<std::optional<std::string>> find_source_proxy(db::Connection& conn, std::string_view job_id,
                                                     std::string_view source) {
    db::Statement stmt = KTRY(bound(conn,
                                    "SELECT proxy_path FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND "
                                    "proxy_path IS NOT NULL AND proxy_path != '' LIMIT 1",
                                    job_id, source));
    if (!KTRY(stmt.step())) return std::optional<std::string>{};
    return stmt.get<std::optional<std::string>>(0);
}

// Writes the path to every task of the source within the job, so all its copies agree. It gives ok
// even when the source has no task.
Status set_thumbnail_path(db::Connection& conn, std::string_view job_id, std::string_view source,
                          std::string_view thumbnail_path) {
    KTRY(
        conn.execute("UPDATE copy_tasks SET thumbnail_path = ?1, updated_at = datetime('now') WHERE job_id = ?2 AND "
                     "source_path = ?3",
                     thumbnail_path, job_id, source));
    return ok();
}

// COALESCE gives the first digest that is not NULL, so a skipped task is listed if it has any of
// the five and left out if it has none.
Result<std::vector<std::string>> proven_skip_dest_paths(db::Connection& conn, std::string_view job_id) {
    return texts(conn, OnStepError::Fail,
                 "SELECT dest_path FROM copy_tasks WHERE job_id = ?1 AND status = 'skipped' AND "
                 "COALESCE(hash_xxh64, hash_sha256, hash_md5, hash_xxh128, hash_xxh3) IS NOT NULL",
                 job_id);
}

// DISTINCT is needed because set_thumbnail_path stores the same path on each copy of a source.
// Unlike thumbnailed_sources, a failed step fails the read instead of shortening the list.
Result<std::vector<std::string>> thumbnail_paths(db::Connection& conn, std::string_view job_id) {
    return texts(conn, OnStepError::Fail,
                 "SELECT DISTINCT thumbnail_path FROM copy_tasks WHERE job_id = ?1 AND thumbnail_path != ''", job_id);
}

Result<std::vector<std::string>> proxy_paths(db::Connection& conn, std::string_view job_id) {
    return texts(conn, OnStepError::Fail,
                 "SELECT DISTINCT proxy_path FROM copy_tasks WHERE job_id = ?1 AND proxy_path != ''", job_id);
}

// One finished copy is enough to list a source, even while its other copies wait or have failed;
// count_done_sources asks for all of them. The size is the smallest among the finished copies, and
// the order follows each source's first finished task.
Result<std::vector<FinishedSource>> finished_sources(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(bound(conn,
                                    "SELECT source_path, MIN(file_size) FROM copy_tasks WHERE job_id = ?1 AND status "
                                    "IN ('completed', 'skipped') GROUP BY source_path ORDER BY MIN(rowid)",
                                    job_id));
    std::vector<FinishedSource> out;
    while (KTRY(stmt.step())) {
        auto source = stmt.get<std::string>(0);
        auto size = stmt.get<std::int64_t>(1);
        // A source whose size is NULL or unreadable is passed over, and the rest of the list still
        // stands. MIN ignores NULL, so this takes a source with no size on any finished copy.
        if (!source || !size) continue;
        out.push_back({std::move(*source), *size});
    }
    return out;
}

// Gives one entry per copy, not per source: a file finished on three destinations appears three
// times. An unreadable value fails the whole read, where finished_sources would skip the row.
Result<std::vector<FinishedTask>> finished_tasks(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(bound(conn,
                                    fmt::format("SELECT source_path, file_size, {} FROM copy_tasks WHERE job_id = ?1 "
                                                "AND status IN ('completed', 'skipped') ORDER BY rowid",
                                                kHashColumns),
                                    job_id));
    std::vector<FinishedTask> out;
    while (KTRY(stmt.step())) {
        FinishedTask task;
        task.source_path = KTRY(stmt.get<std::string>(0));
        task.file_size = KTRY(stmt.get<std::int64_t>(1));
        task.hashes = KTRY(read_hashes(stmt, 2));
        out.push_back(std::move(task));
    }
    return out;
}

// `after` follows the third column of the query, and an empty page leaves it unchanged. No flag
// tells whether more follows, so the caller judges by the number of entries. The limit is bound as
// given: 0 is not turned into "no limit" as in source_hashes_page.
Result<std::vector<FinishedTask>> finished_tasks_page(db::Connection& conn, std::string_view job_id,
                                                      std::int64_t& after, std::size_t limit) {
    db::Statement stmt =
        KTRY(bound(conn, queries::kFinishedTasksPage, job_id, after, static_cast<std::int64_t>(limit)));
    std::vector<FinishedTask> out;
    while (KTRY(stmt.step())) {
        FinishedTask task;
        task.source_path = KTRY(stmt.get<std::string>(0));
        task.file_size = KTRY(stmt.get<std::int64_t>(1));
        after = KTRY(stmt.get<std::int64_t>(2));
        task.hashes = KTRY(read_hashes(stmt, 3));
        out.push_back(std::move(task));
    }
    return out;
}

// Pages like finished_tasks_page, but the position comes after the two paths, in column 2, and no
// digests are read.
Result<std::vector<TaskPaths>> task_paths_page(db::Connection& conn, std::string_view job_id, std::int64_t& after,
                                               std::size_t limit) {
    db::Statement stmt = KTRY(bound(conn, queries::kTaskPathsPage, job_id, after, static_cast<std::int64_t>(limit)));
    std::vector<TaskPaths> out;
    while (KTRY(stmt.step())) {
        TaskPaths task;
        task.source_path = KTRY(stmt.get<std::string>(0));
        task.dest_path = KTRY(stmt.get<std::string>(1));
        after = KTRY(stmt.get<std::int64_t>(2));
        out.push_back(std::move(task));
    }
    return out;
}

// Tasks: counts --------------------------------------------------------------

Result<std::vector<std::pair<TaskStatus, std::uint64_t>>> count_tasks_by_status(db::Connection& conn,
                                                                                std::string_view job_id) {
    // GROUP BY answers only statuses that occur, so a missing entry means zero tasks. A single
    // status that cannot be read fails the whole count.
    db::Statement stmt =
        KTRY(bound(conn, "SELECT status, COUNT(*) FROM copy_tasks WHERE job_id = ?1 GROUP BY status", job_id));
    std::vector<std::pair<TaskStatus, std::uint64_t>> out;
    while (KTRY(stmt.step()))
        out.emplace_back(KTRY(read_task_status(stmt, 0)), static_cast<std::uint64_t>(KTRY(stmt.get<std::int64_t>(1))));
    return out;
}

// Counts files, not copies: a source that failed on two destinations adds 1.
Result<std::uint64_t> count_failed_sources(db::Connection& conn, std::string_view job_id) {
    return conn.query_value<std::uint64_t>(
        "SELECT COUNT(DISTINCT source_path) FROM copy_tasks WHERE job_id = ?1 AND status = 'failed'", job_id);
}

// A source is done when none of its copies is in a state other than completed or skipped. If A
// (100 bytes) has one completed and one skipped copy, and B (50 bytes) one completed and one
// failed, the CASE sums are 0 and 1, so the answer is 1 file and 100 bytes. MAX makes the size
// count once per source, however many copies it has.
Result<DoneSources> count_done_sources(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt =
        KTRY(bound(conn,
                   "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM (SELECT MAX(file_size) AS file_size "
                   "FROM copy_tasks WHERE job_id = ?1 GROUP BY source_path "
                   "HAVING SUM(CASE WHEN status IN ('completed', 'skipped') THEN 0 ELSE 1 END) = 0)",
                   job_id));
    DoneSources done;
    if (!KTRY(stmt.step())) return done;
    done.files = KTRY(stmt.get<std::uint64_t>(0));
    // A negative sum becomes 0, because casting it directly to unsigned would turn -1 into
    // 18446744073709551615.
    done.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(KTRY(stmt.get<std::int64_t>(1)), 0));
    return done;
}

// Works through the sources by the text in `after` and adds to `done`, so the caller zeroes `done`
// before the first page and keeps it between pages. True means that the page was full and another
// call is needed.
Result<bool> count_done_sources_page(db::Connection& conn, std::string_view job_id, std::string& after,
                                     std::size_t limit, DoneSources& done) {
    db::Statement stmt = KTRY(bound(conn, queries::kDoneSourcesPage, job_id, after, static_cast<std::int64_t>(limit)));
    std::size_t sources = 0;
    while (KTRY(stmt.step())) {
        ++sources;
        after = KTRY(stmt.get<std::string>(0));
        // A non-zero value here keeps the source out of `done`. It has already been counted and
        // `after` has moved past it, so neither the end test nor the next page is upset.
        if (KTRY(stmt.get<std::int64_t>(2)) != 0) continue;
        ++done.files;
        done.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(KTRY(stmt.get<std::int64_t>(1)), 0));
    }
    return sources == limit;
}

// In SQLite a comparison yields 0 or 1, so SUM counts the matches; over no rows it is NULL, which
// COALESCE turns into 0. Skipped tasks are also part of the completed ones: two completed, one
// skipped and one failed give completed 3, skipped 1, failed 1, total 4. Adding skipped to
// completed would count them twice.
Result<JobProgress> get_destination_progress(db::Connection& conn, std::string_view job_id,
                                             std::string_view dest_prefix) {
    db::Statement stmt = KTRY(
        bound(conn,
              fmt::format("SELECT COUNT(*), "
                          "COALESCE(SUM(status IN ('completed', 'skipped')), 0), COALESCE(SUM(status = 'pending'), 0), "
                          "COALESCE(SUM(status IN ('copying', 'verifying')), 0), COALESCE(SUM(status = 'failed'), 0), "
                          "COALESCE(SUM(status = 'skipped'), 0), COALESCE(SUM(file_size), 0), "
                          "COALESCE(SUM(CASE WHEN status IN ('completed', 'skipped') THEN file_size ELSE 0 END), 0) "
                          "FROM copy_tasks WHERE job_id = ?1 AND {}",
                          dest_prefix_condition(2)),
              job_id, dest_prefix));
    JobProgress p;
    p.job_id = std::string(job_id);
    if (!KTRY(stmt.step())) return p;
    // A negative size (a damaged row) fails the read, as the whole job's
    // counters do.
    p.total_tasks = KTRY(stmt.get<std::uint64_t>(0));
    p.completed_tasks = KTRY(stmt.get<std::uint64_t>(1));
    p.pending_tasks = KTRY(stmt.get<std::uint64_t>(2));
    p.active_tasks = KTRY(stmt.get<std::uint64_t>(3));
    p.failed_tasks = KTRY(stmt.get<std::uint64_t>(4));
    p.skipped_tasks = KTRY(stmt.get<std::uint64_t>(5));
    p.total_bytes = KTRY(stmt.get<std::uint64_t>(6));
    p.done_bytes = KTRY(stmt.get<std::uint64_t>(7));
    return p;
}

// `sums_` takes its size from the member `prefixes_`, as the parameter has been moved from by
// then. Members are initialized in the order of their declaration, so `prefixes_` must stay
// declared before `sums_`.
DestinationTally::DestinationTally(std::string job_id, std::vector<std::string> dest_prefixes)
    : job_id_(std::move(job_id)), prefixes_(std::move(dest_prefixes)), sums_(prefixes_.size()) {}

// A record is added to each prefix that matches, so with "/A/" and "/A/B/" a copy below the second
// counts in both. The record's job is not compared with `job_id_`; the caller must feed records of
// that job only, and each of them once. The grouping of states is the same as in
// get_destination_progress and has to change with it.
void DestinationTally::add(const CheckpointRecord& t) {
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
        if (!t.dest_path.starts_with(prefixes_[i])) continue;
        Sums& s = sums_[i];
        const bool finished = t.status == TaskStatus::Completed || t.status == TaskStatus::Skipped;
        ++s.p.total_tasks;
        s.p.completed_tasks += finished;
        s.p.pending_tasks += t.status == TaskStatus::Pending;
        s.p.active_tasks += t.status == TaskStatus::Copying || t.status == TaskStatus::Verifying;
        s.p.failed_tasks += t.status == TaskStatus::Failed;
        s.p.skipped_tasks += t.status == TaskStatus::Skipped;
        // Sizes are summed as signed values so that totals() can still see a negative result
        // before it converts to unsigned.
        s.bytes += t.file_size;
        if (finished) s.done += t.file_size;
    }
}

// Answers one entry per prefix in the constructor's order, with zeros for a prefix that matched
// nothing. A negative sum under one prefix fails the whole answer. The tally is not changed, so it
// can be asked again after further add() calls.
Result<std::vector<JobProgress>> DestinationTally::totals() const {
    std::vector<JobProgress> out;
    for (const Sums& s : sums_) {
        if (s.bytes < 0 || s.done < 0) return fail(ErrorKind::Damaged, "A copy of job {} has a negative size", job_id_);
        JobProgress p = s.p;
        p.job_id = job_id_;
        p.total_bytes = static_cast<std::uint64_t>(s.bytes);
        p.done_bytes = static_cast<std::uint64_t>(s.done);
        out.push_back(std::move(p));
    }
    return out;
}

// Skipped copies are left out of both numbers, so total equal to failed, when not zero, means that
// every copy not skipped has failed. One completed, one failed and one skipped copy give total 2,
// failed 1.
Result<SourceTaskCounts> count_source_tasks(db::Connection& conn, std::string_view job_id, std::string_view source) {
    db::Statement stmt = KTRY(bound(conn,
                                    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) "
                                    "FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status != 'skipped'",
                                    job_id, source));
    SourceTaskCounts counts;
    if (!KTRY(stmt.step())) return counts;
    counts.total = KTRY(stmt.get<std::uint64_t>(0));
    counts.failed = KTRY(stmt.get<std::uint64_t>(1));
    return counts;
}

// Uses the same conditions as reset_failed_tasks_below, so it tells how many tasks that call would
// put back to pending.
Result<std::uint64_t> count_failed_tasks_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                               std::string_view dest_prefix) {
    return conn.query_value<std::uint64_t>(
        fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND {} AND "
                    "status = 'failed'",
                    dest_prefix_condition(3)),
        job_id, source, dest_prefix);
}

// COUNT of a column passes over NULL. Ten tasks with XXH64, four of them also with SHA256, give
// {10, 4, 0, 0, 0}. The array follows the order of kHashColumns, so callers index it by that
// order.
Result<std::array<std::uint64_t, 5>> count_stored_digests(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(bound(conn,
                                    "SELECT COUNT(hash_xxh64), COUNT(hash_sha256), COUNT(hash_md5), "
                                    "COUNT(hash_xxh128), COUNT(hash_xxh3) FROM copy_tasks WHERE job_id = ?1",
                                    job_id));
    std::array<std::uint64_t, 5> counts{};
    if (KTRY(stmt.step()))
        for (std::size_t c = 0; c < counts.size(); ++c) counts[c] = KTRY(stmt.get<std::uint64_t>(static_cast<int>(c)));
    return counts;
}

// Tasks: writes --------------------------------------------------------------

Status set_task_status(db::Connection& conn, std::string_view task_id, TaskStatus status) {
    // Changes only the status and the time stamp; an error text already on the task stays. An
    // unknown id changes nothing and still gives ok.
    KTRY(conn.execute("UPDATE copy_tasks SET status = ?1, updated_at = datetime('now') WHERE id = ?2", to_text(status),
                      task_id));
    return ok();
}

Status set_task_status_at(db::Connection& conn, std::string_view job_id, std::string_view source, std::string_view dest,
                          TaskStatus status) {
    KTRY(
        conn.execute("UPDATE copy_tasks SET status = ?1, updated_at = datetime('now') "
                     "WHERE job_id = ?2 AND source_path = ?3 AND dest_path = ?4",
                     to_text(status), job_id, source, dest));
    return ok();
}

// One transaction covers the whole list: if one update fails, the function returns before the
// commit instead of committing a half-reset list. An empty list commits nothing and succeeds.
Status reset_tasks(db::Connection& conn, const std::vector<std::string>& task_ids) {
    db::Transaction tx = KTRY(conn.transaction());
    for (const std::string& id : task_ids) KTRY(update_task_status(conn, id, TaskStatus::Pending));
    return tx.commit();
}

// The status test is part of the UPDATE, so copies that are finished, waiting or running keep
// their state. The error text is cleared together with the status, otherwise a pending task would
// still show its old failure.
Status reset_failed_tasks_below(db::Connection& conn, std::string_view job_id, std::string_view source,
                                std::string_view dest_prefix) {
    KTRY(conn.execute(fmt::format("UPDATE copy_tasks SET status = 'pending', error_msg = NULL, "
                                  "updated_at = datetime('now') WHERE job_id = ?1 AND source_path = ?2 AND {} AND "
                                  "status = 'failed'",
                                  dest_prefix_condition(3)),
                      job_id, source, dest_prefix));
    return ok();
}

Status fail_active_tasks(db::Connection& conn, std::string_view job_id, std::string_view error) {
    KTRY(conn.execute(queries::kFailActiveTasks, job_id, error));
    return ok();
}

// Changes the path in the record only; no file is touched, and the task keeps its id, status and
// digests. The new path is bound first and the old one last, the reverse of the parameters.
// Swapping them would usually match no row and still return ok.
Status rename_task_dest(db::Connection& conn, std::string_view job_id, std::string_view source, std::string_view from,
                        std::string_view to) {
    KTRY(
        conn.execute("UPDATE copy_tasks SET dest_path = ?1, updated_at = datetime('now') "
                     "WHERE job_id = ?2 AND source_path = ?3 AND dest_path = ?4",
                     to, job_id, source, from));
    return ok();
}

// Stored on every task of the source, which lets find_source_proxy answer from whichever copy it
// meets. An empty path makes the source count as having no proxy, both there and in proxy_paths.
Status set_proxy_path(db::Connection& conn, std::string_view job_id, std::string_view source,
                      std::string_view proxy_path) {
    KTRY(
        conn.execute("UPDATE copy_tasks SET proxy_path = ?1, updated_at = datetime('now') WHERE job_id = ?2 AND "
                     "source_path = ?3",
                     proxy_path, job_id, source));
    return ok();
}

}  // namespace korvel::job_store
