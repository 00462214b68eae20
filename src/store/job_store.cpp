/*
 * Keeps copy jobs, their tasks and their drives in the database and answers how far each job has
 * come. Writes that belong together share a transaction, which becomes a savepoint inside a
 * caller's larger one. Progress comes from a direct sum over the copies, from counters kept on the
 * connection and brought up to date by refresh_counters, or from a ProgressBoard that can be read
 * without the connection. The counter reads fall back to the direct sum; publish_progress carries
 * the counters to the board and marks it not ready when that fails.
 */
#include "store/job_store.hpp"

#include <array>
#include <utility>

#include "store/queries.hpp"

namespace korvel::job_store {

namespace {

// Writing and parsing share this table, so a word written reads back as the same status. Some of
// the words also stand as literals in the SQL below and have to change with it. The array size
// must match the rows listed: missing rows would be filled with zero values, and an empty text
// would then parse as a status.
constexpr std::array<std::pair<JobStatus, std::string_view>, 8> kJobWords{{
    {JobStatus::Pending, "pending"},
    {JobStatus::Copying, "copying"},
    {JobStatus::Verifying, "verifying"},
    {JobStatus::Completed, "completed"},
    {JobStatus::CompletedWithErrors, "completed_with_errors"},
    {JobStatus::Failed, "failed"},
    {JobStatus::Paused, "paused"},
    {JobStatus::Terminated, "terminated"},
}};
// Tasks have a word list of their own: "skipped" is unknown for jobs, "paused" and "terminated"
// are unknown for tasks. ProgressSums::add compares against these words as literals.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 6> kTaskWords{{
    {TaskStatus::Pending, "pending"},
    {TaskStatus::Copying, "copying"},
    {TaskStatus::Verifying, "verifying"},
    {TaskStatus::Completed, "completed"},
    {TaskStatus::Skipped, "skipped"},
    {TaskStatus::Failed, "failed"},
}};

// A value outside the table gives an empty view. The views point at string literals, so they stay
// valid for the whole run.
template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, w] : table)
        if (v == value) return w;
    return {};
}

// The match is exact, case included: "Completed" gives nullopt.
template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [v, w] : table)
        if (w == text) return v;
    return std::nullopt;
}

}  // namespace

std::string_view to_text(JobStatus status) { return word_of(kJobWords, status); }
std::string_view to_text(TaskStatus status) { return word_of(kTaskWords, status); }
std::optional<JobStatus> parse_job_status(std::string_view text) { return value_of(kJobWords, text); }
std::optional<TaskStatus> parse_task_status(std::string_view text) { return value_of(kTaskWords, text); }

namespace {

// A word the table does not know is reported as damage with its column and text, not mapped to
// some default status. A NULL fails one step earlier, in the strict text read.
template <class E, std::size_t N>
Result<E> read_word(const db::Statement& row, int column, const std::array<std::pair<E, std::string_view>, N>& table,
                    const char* what) {
    const std::string text = KTRY(row.get<std::string>(column));
    if (auto value = value_of(table, text)) return *value;
    return fail(ErrorKind::Damaged, "column {} (`{}`): unknown {} status \"{}\"", column, row.column_name(column), what,
                text);
}

}  // namespace

Result<JobStatus> read_job_status(const db::Statement& row, int column) {
    return read_word(row, column, kJobWords, "job");
}
Result<TaskStatus> read_task_status(const db::Statement& row, int column) {
    return read_word(row, column, kTaskWords, "task");
}

// Paused is not final, since such a job may go on. update_job_status spells out the same four
// statuses in its WHERE clause, and the two lists must agree.
bool is_final(JobStatus status) {
    return status == JobStatus::Completed || status == JobStatus::CompletedWithErrors || status == JobStatus::Failed ||
           status == JobStatus::Terminated;
}

namespace {

// The order is that of the indexes 0 to 9 in read_record. The space at the end lets a WHERE clause
// be attached directly.
constexpr const char* kTaskColumns =
    "SELECT id, job_id, source_path, dest_path, file_size, status, hash_xxh64, hash_sha256, error_msg, "
    "retry_count FROM copy_tasks ";

// Serves every statement run through task_list, so those taken from queries must also begin with
// these ten columns in this order.
Result<CheckpointRecord> read_record(const db::Statement& row) {
    CheckpointRecord r;
    r.id = KTRY(row.get<std::string>(0));
    r.job_id = KTRY(row.get<std::string>(1));
    r.source_path = KTRY(row.get<std::string>(2));
    r.dest_path = KTRY(row.get<std::string>(3));
    r.file_size = KTRY(row.get<std::int64_t>(4));
    r.status = KTRY(read_task_status(row, 5));
    r.hash_xxh64 = KTRY(row.get<std::optional<std::string>>(6));
    r.hash_sha256 = KTRY(row.get<std::optional<std::string>>(7));
    r.error_msg = KTRY(row.get<std::optional<std::string>>(8));
    r.retry_count = KTRY(row.get<std::int32_t>(9));
    return r;
}

// Runs one task-list statement. Preparing and binding fail with SQLite's
// message alone; any failure while reading the rows fails under `context`.
// `after`, when given, follows the rowid of each row read (its column 10).
template <class... Args>
Result<std::vector<CheckpointRecord>> task_list(db::Connection& conn, std::string_view sql, const char* context,
                                                std::int64_t* after, const Args&... args) {
    db::Statement stmt = KTRY(conn.prepare(sql));
    // The parameters are bound before the first step. get_tasks_page relies on this: it passes one
    // variable both as a parameter here and as the target of `after`, which the loop overwrites.
    KTRY(stmt.bind_all(args...));
    std::vector<CheckpointRecord> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(Error(context, std::move(row).error()));
        if (!*row) return out;
        auto record = read_record(stmt);
        if (!record) return fail(Error(context, std::move(record).error()));
        // Written after the record itself has been read; with no rows the caller's value stays as
        // it was.
        if (after) *after = KTRY(stmt.get<std::int64_t>(10));
        out.push_back(std::move(*record));
    }
}

// The attempt a retry note is about: one past the stored retry count, or
// `fallback` when the count cannot be read (no such row, a database error).
std::int64_t next_attempt(db::Connection& conn, std::string_view task_id, std::int64_t fallback) {
    auto count = conn.query_value<std::int32_t>("SELECT retry_count FROM copy_tasks WHERE id = ?1", task_id);
    // Widened before the addition, so a count at the top of the 32-bit range does not overflow. A
    // stored count of 2 gives attempt 3.
    return count ? static_cast<std::int64_t>(*count) + 1 : fallback;
}

// The SQL passed in must take the five hashes as ?1 to ?5 in this order and the task id as ?6. The
// number of changed rows is dropped, so an unknown task id is not an error.
Status store_hashes(db::Connection& conn, const char* sql, std::string_view task_id, const TaskHashes& h) {
    KTRY(conn.execute(sql, h.hash_xxh64, h.hash_sha256, h.hash_md5, h.hash_xxh128, h.hash_xxh3, task_id));
    return ok();
}

}  // namespace

// Attempt 2 with the error "disk full" gives "Round 2 failed: disk full". The UPDATE statements
// below join such notes with "; ".
std::string failure_note(std::int64_t attempt, std::string_view error) {
    return fmt::format("Round {} failed: {}", attempt, error);
}

std::string retry_success_note(std::int64_t attempt) { return fmt::format("Round {} retry succeeded", attempt); }

// Reads -----------------------------------------------------------------------

Result<std::vector<CheckpointRecord>> get_all_tasks(db::Connection& conn, std::string_view job_id) {
    return task_list(conn, fmt::format("{}WHERE job_id = ?1 ORDER BY rowid ASC", kTaskColumns),
                     "Failed to read job task records", nullptr, job_id);
}

Result<std::vector<CheckpointRecord>> get_tasks_page(db::Connection& conn, std::string_view job_id, std::int64_t& after,
                                                     std::size_t limit) {
    // `after` goes in as the cursor and comes back as the rowid of the last row answered, so
    // passing the same variable again continues the walk. The statement has to answer that rowid
    // as column 10, behind the ten columns of read_record.
    return task_list(conn, queries::kTasksPage, "Failed to read job task records", &after, job_id, after,
                     static_cast<std::int64_t>(limit));
}

Result<std::vector<CheckpointRecord>> get_tasks_with_status(db::Connection& conn, std::string_view job_id,
                                                            TaskStatus status) {
    return task_list(conn, queries::kTasksOfStatus, "Failed to read job task records", nullptr, job_id,
                     to_text(status));
}

Result<std::vector<CheckpointRecord>> get_pending_tasks(db::Connection& conn, std::string_view job_id) {
    return task_list(conn, fmt::format("{}WHERE job_id = ?1 AND status = 'pending' ORDER BY rowid ASC", kTaskColumns),
                     "Failed to read checkpoint records", nullptr, job_id);
}

Result<std::vector<CheckpointRecord>> get_interrupted_tasks(db::Connection& conn, std::string_view job_id) {
    return task_list(conn, queries::kInterruptedTasks, "Failed to read interrupted tasks", nullptr, job_id);
}

namespace {

// The counters of one job summed from its rows per status; the sums are
// checked once all groups are in, as the whole-job sums always were.
struct ProgressSums {
    JobProgress p;
    // Signed like SQLite's integers; finish() converts the sums to unsigned once their sign is
    // checked.
    std::int64_t total_bytes = 0;
    std::int64_t done_bytes = 0;  // "completed" plus "skipped"
    // Once set it is not cleared again, and finish() then fails whatever the sums hold.
    bool damaged = false;

    // One group: `count` copies of `status` holding `bytes` bytes.
    void add(std::string_view status, std::uint64_t count, std::int64_t bytes) {
        // Skipped copies count as completed too. Groups of 3 completed (300 bytes), 1 skipped (50)
        // and 2 pending (200) give 6 tasks and 550 bytes in total, 4 completed, 1 skipped, 2
        // pending and 350 bytes done. A status with an unknown word adds to the totals alone.
        p.total_tasks += count;
        // On overflow the builtin stores the wrapped sum and answers true; the flag keeps that
        // number from being shown.
        if (__builtin_add_overflow(total_bytes, bytes, &total_bytes)) damaged = true;
        if (status == "completed" || status == "skipped") {
            p.completed_tasks += count;
            if (__builtin_add_overflow(done_bytes, bytes, &done_bytes)) damaged = true;
        }
        if (status == "skipped") p.skipped_tasks += count;
        else if (status == "pending") p.pending_tasks += count;
        else if (status == "copying" || status == "verifying") p.active_tasks += count;
        else if (status == "failed") p.failed_tasks += count;
    }

    // Sizes are never negative; a negative sum can only come from a damaged
    // row and fails the read rather than showing an absurd byte count.
    Result<JobProgress> finish() && {
        // Overflow is tested first, because a wrapped sum can look like an ordinary positive
        // number.
        if (damaged) return fail(ErrorKind::Damaged, "integer overflow");
        if (total_bytes < 0) return fail(ErrorKind::Damaged, "integer {} is out of range for u64", total_bytes);
        if (done_bytes < 0) return fail(ErrorKind::Damaged, "integer {} is out of range for u64", done_bytes);
        p.total_bytes = static_cast<std::uint64_t>(total_bytes);
        p.done_bytes = static_cast<std::uint64_t>(done_bytes);
        return std::move(p);
    }
};

// Reads one group row (bytes, count, status) from column `first` on.
Status add_group(ProgressSums& sums, const db::Statement& row, int first) {
    // All three columns are read before anything is added, so a group that fails to read leaves
    // the sums unchanged.
    const std::int64_t bytes = KTRY(row.get<std::int64_t>(first));
    const std::uint64_t count = KTRY(row.get<std::uint64_t>(first + 1));
    const std::string status = KTRY(row.get<std::string>(first + 2));
    sums.add(status, count, bytes);
    return ok();
}

}  // namespace

// Sums the job's copies directly, without the kept counters, and so serves as the fallback of
// get_kept_job_progress. When the statement answers no group the result is still a success, not a
// NotFound.
Result<JobProgress> get_job_progress(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(conn.prepare(queries::kJobStatusTotals));
    KTRY(stmt.bind_all(job_id));
    ProgressSums sums;
    sums.p.job_id = std::string(job_id);
    while (KTRY(stmt.step())) KTRY(add_group(sums, stmt, 0));
    return std::move(sums).finish();
}

namespace {

// Brings the connection's kept counters up to date: every job read again
// when they were never read, another connection has committed since or the
// tables have changed; else the triggers have kept them so. The temporary
// schema is made only with a new read (before the first, their stamp does
// not read): made on every call it would cost the connection its kept
// statements each time.
Status refresh_counters(db::Connection& conn) {
    // Read before the rebuild and stored after it. A commit by another connection in between
    // leaves an older stamp on newer counters, which costs one more rebuild; a version read
    // afterwards could mark changes as counted that were not.
    const std::string now = KTRY(conn.query_value<std::string>(queries::kDataVersion));
    // A stamp that cannot be read, one that is NULL and one that differs all lead to the rebuild.
    if (auto kept = conn.query_value<std::optional<std::string>>(queries::kCountersVersion); kept && *kept == now)
        return ok();
    KTRY(conn.execute_batch(queries::kCountersSetup));
    // The counters live in the temporary schema, so the main database is just read here; an
    // immediate transaction would take its write lock for nothing.
    db::Transaction tx = KTRY(conn.transaction(db::Connection::Begin::Deferred));
    KTRY(conn.execute_batch(queries::kCountersRebuild));
    // Last, and in the same transaction as the rebuild, so counters that were not fully rebuilt
    // are not stamped as current.
    KTRY(conn.execute(queries::kCountersStamp, now));
    return tx.commit();
}

// The groups `stmt` answers (job id, then a group as add_group reads it),
// summed by job, each sum with its job's id.
Result<std::map<std::string, ProgressSums>> sums_by_job(db::Statement& stmt) {
    // Groups are gathered by job id, so the rows of one job need not follow each other. A failing
    // step fails the whole read, whereas an unreadable group spoils its own job alone.
    std::map<std::string, ProgressSums> by_job;
    while (KTRY(stmt.step())) {
        auto job_id = stmt.get<std::string>(0);
        if (!job_id) continue;  // no job to charge it to
        ProgressSums& sums = by_job[*job_id];
        if (sums.damaged) continue;
        // The message is dropped and the flag kept, so one bad row does not cost the other jobs
        // their progress.
        if (!add_group(sums, stmt, 1)) sums.damaged = true;
    }
    for (auto& [id, sums] : by_job) sums.p.job_id = id;
    return by_job;
}

// A job whose sums do not finish is left out, so an id missing from the map means either no groups
// or totals that could not be read.
Result<std::map<std::string, JobProgress>> sum_groups(db::Statement& stmt) {
    std::map<std::string, JobProgress> out;
    for (auto& [id, sums] : KTRY(sums_by_job(stmt)))
        if (auto progress = std::move(sums).finish()) out.emplace(id, std::move(*progress));
    return out;
}

}  // namespace

Result<JobProgress> get_kept_job_progress(db::Connection& conn, std::string_view job_id) {
    // A failed refresh, prepare or read of the counters leads to the direct sum at the end; no
    // error is answered from those steps.
    if (refresh_counters(conn)) {
        if (auto kept = conn.prepare(queries::kCountersReadJob)) {
            ProgressSums sums;
            sums.p.job_id = std::string(job_id);
            // The outcome is carried in a Status instead of through KTRY, which would return from
            // the function and skip the fallback.
            Status read = kept->bind_all(job_id);
            while (read) {
                auto row = kept->step();
                if (!row) read = fail(std::move(row).error());
                else if (!*row) break;
                else read = add_group(sums, *kept, 0);
            }
            // Once the groups have been read, the verdict of finish() stands: damaged sums are
            // answered as a failure, without a second try by the direct sum.
            if (read) return std::move(sums).finish();
        }
    }
    return get_job_progress(conn, job_id);
}

Result<std::map<std::string, JobProgress>> get_all_job_progress(db::Connection& conn) {
    // The kept counters when they can be brought up to date; the one pass
    // over every copy when not.
    if (refresh_counters(conn)) {
        // A failed prepare or step falls through to the full pass. A damaged job does not: it is
        // just absent from the map returned here.
        if (auto kept = conn.prepare(queries::kCountersRead))
            if (auto counted = sum_groups(*kept)) return counted;
    }
    db::Statement stmt = KTRY(conn.prepare(queries::kAllJobStatusTotals));
    return sum_groups(stmt);
}

// The progress board ----------------------------------------------------------

namespace {

// The kept totals `stmt` answers (job id, bytes, count, status): each job's
// counters, none for a job whose rows do not read.
Result<std::map<std::string, std::optional<JobProgress>, std::less<>>> read_board_rows(db::Statement& stmt) {
    std::map<std::string, std::optional<JobProgress>, std::less<>> out;
    for (auto& [id, sums] : KTRY(sums_by_job(stmt))) {
        // Stored even when empty. ProgressBoard::job can then tell a job with unreadable totals
        // (no answer) from one that is not listed (a fresh JobProgress).
        std::optional<JobProgress> progress;
        if (!sums.damaged)
            if (auto summed = std::move(sums).finish()) progress = std::move(*summed);
        out.emplace(id, std::move(progress));
    }
    return out;
}

Result<std::vector<std::string>> changed_jobs(db::Connection& conn) {
    db::Statement stmt = KTRY(conn.prepare(queries::kCountersChangedJobs));
    std::vector<std::string> ids;
    while (KTRY(stmt.step())) ids.push_back(KTRY(stmt.get<std::string>(0)));
    return ids;
}

}  // namespace

// The answer can be outdated as soon as the lock is released, so job() and all() test the flag
// again under their own lock.
bool ProgressBoard::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

// nullopt means the board cannot tell: it is not ready, or the job's totals did not read. A job it
// does not list is a real answer, a JobProgress with nothing but the id filled in.
std::optional<JobProgress> ProgressBoard::job(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    if (!ready_) return std::nullopt;
    if (auto it = jobs_.find(job_id); it != jobs_.end()) return it->second;
    return JobProgress{std::string(job_id)};
}

// The map is a copy made under the lock, so later publishing does not alter it. An empty map says
// that no job has readable totals to show, nullopt that the board is not ready.
std::optional<std::map<std::string, JobProgress>> ProgressBoard::all() const {
    std::lock_guard lock(mutex_);
    if (!ready_) return std::nullopt;
    std::map<std::string, JobProgress> out;
    for (const auto& [id, progress] : jobs_)
        if (progress) out.emplace(id, *progress);
    return out;
}

// A whole replacement swaps the map and makes the board ready; otherwise the map is patched. With
// A, B and C on the board, A and B changed and rows left for A alone, A and B are erased, A
// returns with its new totals and C is untouched. One lock covers both steps, so readers do not
// see the gap.
void ProgressBoard::replace(Jobs jobs, bool whole, const std::vector<std::string>& changed) {
    std::lock_guard lock(mutex_);
    if (whole) {
        jobs_ = std::move(jobs);
        ready_ = true;
        return;
    }
    // A changed job without rows any more has none to show.
    for (const std::string& id : changed)
        if (auto it = jobs_.find(id); it != jobs_.end()) jobs_.erase(it);
    for (auto& [id, progress] : jobs) jobs_.insert_or_assign(id, std::move(progress));
}

// With the flag down, the next publish_progress replaces the whole map, so clearing it here loses
// nothing a later patch would need.
void ProgressBoard::unready() {
    std::lock_guard lock(mutex_);
    ready_ = false;
    jobs_.clear();
}

// stamp_ and published_changes_ are used here without the board's mutex, so calls for the same
// board must not overlap; holding the connection's lock for the whole call ensures that.
Status publish_progress(db::Connection& conn, ProgressBoard& board) {
    // A lambda, so that an early return by KTRY still reaches the check below that takes the board
    // out of use.
    auto publish = [&]() -> Status {
        KTRY(refresh_counters(conn));
        std::string stamp = KTRY(conn.query_value<std::string>(queries::kCountersVersion));
        // Every job when the board has none yet or the totals were read
        // again since (a commit of another connection): the changes noted
        // before then are no longer all there is.
        const bool whole = !board.ready() || stamp != board.stamp_;
        std::vector<std::string> changed;
        if (!whole) changed = KTRY(changed_jobs(conn));
        // Both statements must answer the same columns (job id, bytes, count, status), as one
        // reader serves them.
        db::Statement stmt = KTRY(conn.prepare(whole ? queries::kCountersRead : queries::kCountersReadChanged));
        ProgressBoard::Jobs jobs = KTRY(read_board_rows(stmt));
        // Comes after both reads and before the board changes; a failure here leaves the map as it
        // was until the caller marks it not ready.
        KTRY(conn.execute(queries::kCountersForgetChanged));
        board.replace(std::move(jobs), whole, changed);
        board.stamp_ = std::move(stamp);
        // Taken last, because the refresh and the statement above can themselves raise the count.
        // Taken earlier, it would make publish_progress_on_release see those writes as news.
        board.published_changes_ = conn.total_changes();
        return ok();
    };
    Status published = publish();
    if (!published) board.unready();
    return published;
}

void publish_progress_on_release(db::Connection& conn, ProgressBoard& board) {
    // Inside a transaction the changes may still be rolled back, so nothing is published until it
    // has ended. An unchanged count means nothing was written since the last publish.
    if (!conn.is_open() || conn.in_transaction() || conn.total_changes() == board.published_changes_) return;
    // The first publish, and the one after a failure, have to come from a direct call of
    // publish_progress.
    if (!board.ready()) return;
    (void)publish_progress(conn, board);
}

// Two kinds of nothing: an unknown job fails with NotFound, a job stored without a configuration
// answers nullopt.
Result<std::optional<std::string>> get_job_config(db::Connection& conn, std::string_view job_id) {
    return conn.query_value<std::optional<std::string>>("SELECT config_json FROM jobs WHERE id = ?1", job_id);
}

// Writes ----------------------------------------------------------------------

Status insert_job(db::Connection& conn, std::string_view job_id, std::string_view name, std::string_view source_path,
                  const std::optional<std::string>& config_json) {
    KTRY(
        conn.execute("INSERT INTO jobs (id, name, status, source_path, config_json) VALUES (?1, ?2, 'pending', ?3, ?4)",
                     job_id, name, source_path, config_json));
    return ok();
}

// A size above 9223372036854775807 does not fit SQLite's integers and fails while binding, before
// a row is written.
Status insert_task(db::Connection& conn, std::string_view task_id, std::string_view job_id,
                   std::string_view source_path, std::string_view dest_path, std::uint64_t file_size) {
    KTRY(
        conn.execute("INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, 'pending')",
                     task_id, job_id, source_path, dest_path, file_size));
    return ok();
}

// A job in a final status keeps it: the WHERE clause then matches no row and the call still
// succeeds, so a late "copying" cannot revive a terminated job. reopen_job is the way past this.
Status update_job_status(db::Connection& conn, std::string_view job_id, JobStatus status) {
    KTRY(
        conn.execute("UPDATE jobs SET status = ?1, updated_at = datetime('now') WHERE id = ?2 "
                     "AND status NOT IN ('completed', 'completed_with_errors', 'failed', 'terminated')",
                     to_text(status), job_id));
    return ok();
}

// The two calls open transactions of their own, which become savepoints of this one: job, drives
// and tasks are stored together or not at all.
Status create_job_rows(db::Connection& conn, const NewJob& job) {
    db::Transaction tx = KTRY(conn.transaction());
    KTRY(create_job_row(conn, job));
    KTRY(add_job_tasks(conn, job.id, job.tasks, true));
    return tx.commit();
}

Status create_job_row(db::Connection& conn, const NewJob& job) {
    db::Transaction tx = KTRY(conn.transaction());
    KTRY(insert_job(conn, job.id, job.name, job.source_path, job.config_json));
    // Marks the task list as incomplete until add_job_tasks runs with `last`. It shares the
    // transaction of the INSERT, so other connections do not see the job without the mark.
    KTRY(conn.execute("UPDATE jobs SET tasks_recorded = 0 WHERE id = ?1", job.id));
    KTRY(add_job_drives(conn, job.id, job.drives));
    return tx.commit();
}

// A long list may come in several calls, each of them atomic. The mark is set in the same commit
// as the last batch, so it cannot stand while those rows are missing; an empty span with `last`
// just sets the mark.
Status add_job_tasks(db::Connection& conn, std::string_view job_id, std::span<const NewTask> tasks, bool last) {
    db::Transaction tx = KTRY(conn.transaction());
    for (const NewTask& t : tasks) {
        KTRY(insert_task(conn, t.id, job_id, t.source_path, t.dest_path, t.file_size));
        // Inserted as pending first, then failed the usual way, so the task also gets its retry
        // note and raised retry count.
        if (t.failed_error) KTRY(update_task_failed(conn, t.id, *t.failed_error));
    }
    if (last) KTRY(conn.execute("UPDATE jobs SET tasks_recorded = 1 WHERE id = ?1", job_id));
    return tx.commit();
}

Result<bool> job_tasks_recorded(db::Connection& conn, std::string_view job_id) {
    return conn.query_value<bool>("SELECT tasks_recorded != 0 FROM jobs WHERE id = ?1", job_id);
}

Status clear_unrecorded_tasks(db::Connection& conn, std::string_view job_id) {
    db::Transaction tx = KTRY(conn.transaction());
    // Checked inside the transaction, which holds the write lock from its start, so no other
    // connection can finish the recording between this test and the deletion. The early return
    // rolls back.
    if (KTRY(job_tasks_recorded(conn, job_id)))
        return fail(ErrorKind::Refused, "The tasks of job {} are all recorded", job_id);
    KTRY(conn.execute("DELETE FROM copy_tasks WHERE job_id = ?1", job_id));
    return tx.commit();
}

Status add_job_drives(db::Connection& conn, std::string_view job_id, const std::vector<JobDrive>& drives) {
    // OR IGNORE passes over a drive that conflicts with a row already stored, and the stored one
    // stays.
    db::Statement insert = KTRY(conn.prepare(
        "INSERT OR IGNORE INTO job_drives (job_id, position, dest_path, fs_uuid, fs_type, mount_source, mount_point, "
        "device, inode, mount_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    for (const JobDrive& d : drives) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. All ten
        // parameters are bound anew for each drive, so no value carries over from the one before.
        insert.reset();
        KTRY(insert.bind_all(job_id, d.position, d.dest_path, d.fs_uuid, d.fs_type, d.mount_source, d.mount_point,
                             d.device, d.inode, d.mount_id));
        KTRY(insert.run());
    }
    return ok();
}

Result<std::vector<JobDrive>> get_job_drives(db::Connection& conn, std::string_view job_id) {
    db::Statement q = KTRY(
        conn.prepare("SELECT position, dest_path, fs_uuid, fs_type, mount_source, mount_point, device, inode, mount_id "
                     "FROM job_drives WHERE job_id = ?1 ORDER BY position"));
    KTRY(q.bind_all(job_id));
    std::vector<JobDrive> out;
    while (KTRY(q.step())) {
        JobDrive d;
        d.position = KTRY(q.get<std::int64_t>(0));
        d.dest_path = KTRY(q.get<std::string>(1));
        // The one column here that may be NULL; a NULL in another fails the whole list.
        d.fs_uuid = KTRY(q.get<std::optional<std::string>>(2));
        d.fs_type = KTRY(q.get<std::string>(3));
        d.mount_source = KTRY(q.get<std::string>(4));
        d.mount_point = KTRY(q.get<std::string>(5));
        d.device = KTRY(q.get<std::int64_t>(6));
        d.inode = KTRY(q.get<std::int64_t>(7));
        d.mount_id = KTRY(q.get<std::int64_t>(8));
        out.push_back(std::move(d));
    }
    return out;
}

// Lacks the guard of update_job_status, so it also changes a job that is already final.
Status reopen_job(db::Connection& conn, std::string_view job_id, JobStatus status) {
    KTRY(conn.execute("UPDATE jobs SET status = ?1, updated_at = datetime('now') WHERE id = ?2", to_text(status),
                      job_id));
    return ok();
}

// Setting Failed here records neither an error nor a retry; update_task_failed does that.
Status update_task_status(db::Connection& conn, std::string_view task_id, TaskStatus status_value) {
    const std::string_view status = to_text(status_value);
    // A failed task keeps the error that failed it; any other status has none.
    if (status_value == TaskStatus::Failed) {
        KTRY(conn.execute("UPDATE copy_tasks SET status = ?1, updated_at = datetime('now') WHERE id = ?2", status,
                          task_id));
    } else {
        KTRY(conn.execute(
            "UPDATE copy_tasks SET status = ?1, error_msg = NULL, updated_at = datetime('now') WHERE id = ?2", status,
            task_id));
    }
    return ok();
}

// Clears the error but leaves retry_count and retry_note, so the history of earlier rounds
// survives the success.
Status update_task_completed(db::Connection& conn, std::string_view task_id, const TaskHashes& hashes) {
    return store_hashes(conn,
                        "UPDATE copy_tasks SET status = 'completed', hash_xxh64 = ?1, hash_sha256 = ?2, "
                        "hash_md5 = ?3, hash_xxh128 = ?4, hash_xxh3 = ?5, error_msg = NULL, "
                        "updated_at = datetime('now') WHERE id = ?6",
                        task_id, hashes);
}

Status update_task_skipped(db::Connection& conn, std::string_view task_id, const TaskHashes& hashes) {
    return store_hashes(conn,
                        "UPDATE copy_tasks SET status = 'skipped', hash_xxh64 = ?1, hash_sha256 = ?2, "
                        "hash_md5 = ?3, hash_xxh128 = ?4, hash_xxh3 = ?5, error_msg = NULL, "
                        "updated_at = datetime('now') WHERE id = ?6",
                        task_id, hashes);
}

Status update_task_failed(db::Connection& conn, std::string_view task_id, std::string_view error) {
    // Built before the UPDATE raises the count: a stored 0 gives "Round 1 failed: ..." and then
    // becomes 1. The next failure appends "; Round 2 failed: ..." to the note, while error_msg
    // holds the latest error alone.
    const std::string note = failure_note(next_attempt(conn, task_id, 1), error);
    KTRY(
        conn.execute("UPDATE copy_tasks SET status = 'failed', error_msg = ?1, retry_count = retry_count + 1, "
                     "retry_note = CASE WHEN retry_note IS NULL THEN ?3 ELSE retry_note || '; ' || ?3 END, "
                     "updated_at = datetime('now') WHERE id = ?2",
                     error, task_id, note));
    return ok();
}

Status append_retry_success(db::Connection& conn, std::string_view task_id) {
    // After one failure the stored count is 1, so the note reads "Round 2 retry succeeded"; the
    // fallback 2 is likewise the first round that can be a retry. The count itself is not raised.
    const std::string note = retry_success_note(next_attempt(conn, task_id, 2));
    KTRY(conn.execute(
        "UPDATE copy_tasks SET retry_note = CASE WHEN retry_note IS NULL THEN ?2 ELSE retry_note || '; ' || ?2 END, "
        "updated_at = datetime('now') WHERE id = ?1",
        task_id, note));
    return ok();
}

Status update_task_media_metadata(db::Connection& conn, std::string_view task_id, const TaskMediaMetadata& m) {
    // Takes the optional by reference because the view points into its string; a copy would be
    // gone before the view is bound.
    const auto text = [](const std::optional<std::string>& v) -> std::string_view {
        if (v) return *v;
        return {};
    };
    // Replaces all eight columns at once, so an absent member overwrites an earlier value: a
    // missing bit depth writes 0, a missing duration 0.0.
    KTRY(conn.execute(
        "UPDATE copy_tasks SET resolution = ?1, frame_rate = ?2, codec = ?3, color_space = ?4, bit_depth = ?5, "
        "timecode_start = ?6, media_duration = ?7, thumbnail_path = ?8 WHERE id = ?9",
        text(m.resolution), text(m.frame_rate), text(m.codec), text(m.color_space),
        static_cast<std::int64_t>(m.bit_depth.value_or(0)), text(m.timecode_start), m.duration_secs.value_or(0.0),
        text(m.thumbnail_path), task_id));
    return ok();
}

// Deletes ---------------------------------------------------------------------

Status delete_job_by_id(db::Connection& conn, std::string_view job_id) {
    // The tasks go first (their job_id references the job). Both deletions in
    // one transaction, so a failing second step never leaves a job stripped
    // of its tasks.
    db::Transaction tx = KTRY(conn.transaction());
    KTRY(conn.execute("DELETE FROM copy_tasks WHERE job_id = ?1", job_id));
    const std::uint64_t jobs = KTRY(conn.execute("DELETE FROM jobs WHERE id = ?1", job_id));
    KTRY(tx.commit());
    // Tested after the commit, so tasks found under the id stay deleted even when the answer is
    // NotFound.
    if (jobs == 0) return fail(ErrorKind::NotFound, "Job not found: {}", job_id);
    return ok();
}

// Age is counted from created_at, and the status plays no part. A number of days too large for
// SQLite's dates makes datetime NULL, which fails the strict text read before any row is touched.
Result<std::uint64_t> clear_old_jobs(db::Connection& conn, std::uint32_t days) {
    // The moment is taken once: were each statement to ask for 'now' itself,
    // a job could turn old between the two (a second boundary) and its
    // deletion then fail on its remaining tasks.
    const std::string cutoff =
        KTRY(conn.query_value<std::string>("SELECT datetime('now', ?1)", fmt::format("-{} days", days)));
    db::Transaction tx = KTRY(conn.transaction());
    KTRY(conn.execute("DELETE FROM copy_tasks WHERE job_id IN ( SELECT id FROM jobs WHERE created_at < ?1 )", cutoff));
    // Supplies the answer: the jobs deleted, without their tasks.
    const std::uint64_t jobs = KTRY(conn.execute("DELETE FROM jobs WHERE created_at < ?1", cutoff));
    KTRY(tx.commit());
    return jobs;
}

}  // namespace korvel::job_store
