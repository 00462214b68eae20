/*
 * Keeps one job's task rows in step between a run's memory and the database. TaskRows holds loaded
 * rows in a map by source path, beside a list of pointers and indexes for the job's order. The
 * ledger's outcome methods change a loaded row first and queue the matching statement in `batch_`;
 * its other reads and writes go through `lock()`, which makes the queued writes under the same
 * hold before handing out the connection. Scans of the whole job mostly go page by page, with a
 * hold for each page. `mismatched_` lives in memory alone, so a new ledger starts with none.
 */
#include "workflow/task_ledger.hpp"

#include <iterator>
#include <utility>

#include "files/source_paths.hpp"
#include "store/seal_records.hpp"
#include "store/task_queries.hpp"
#include "util/text.hpp"
#include "workflow/media_steps.hpp"

namespace korvel::workflow {

// The static string gives rows without a text something to refer to, so callers get a reference in
// both cases. A reference to a real text lasts only until the RareText is assigned or destroyed.
const std::string& TaskRows::RareText::str() const {
    static const std::string none;
    return text_ ? *text_ : none;
}

// Works on a connection the caller already holds and knows nothing of a ledger's batch: writes
// still queued there are not in what it reads. `TaskLedger::load_rows` builds the same structure
// page by page, after the queue is written.
Result<TaskRows> TaskRows::load(db::Connection& conn, std::string_view job_id) {
    TaskRows out;
    auto tasks = KTRY(job_store::get_all_tasks(conn, job_id));
    out.order_.reserve(tasks.size());
    for (auto& t : tasks) out.add(std::move(t));
    return out;
}

// Takes the record apart by moves. A missing error and an empty one both end as no text.
void TaskRows::add(job_store::CheckpointRecord&& t) {
    // The map's entries do not move when it rehashes, so the address of this vector can be kept in
    // `order_`. Moving the whole TaskRows keeps them too, while a copy would point into the old
    // map.
    std::vector<Row>& rows = rows_[std::move(t.source_path)];
    rows.push_back(Row{std::move(t.id), std::move(t.dest_path), t.status, RareText(t.error_msg.value_or("")), {}});
    // An index and not a pointer to the row: the next row of the same source may make the vector
    // reallocate, which would leave a row pointer dangling.
    order_.emplace_back(&rows, rows.size() - 1);
}

// Walks `order_` and not the map, because which copy keeps its name depends on the job's order.
// With prefix "/D/" and the rows "/D/A.MOV" then "/D/a.mov", the second gets the fold twin "A.MOV"
// and the first stays unmarked. Marks are only set here, never cleared.
void TaskRows::mark_fold_twins(std::string_view prefix) {
    std::unordered_map<std::string, const Row*> first;
    for (const auto& [rows, index] : order_) {
        Row& row = (*rows)[index];
        // A path no longer than the prefix has nothing below the destination to compare, so it is
        // left out along with the rows of other destinations.
        if (row.dest_path.size() <= prefix.size() || row.dest_path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rel = std::string_view(row.dest_path).substr(prefix.size());
        // `try_emplace` leaves the earlier row in place when the folded name is already there, so
        // a third copy is also marked with the first one's name, not the second's. The row
        // pointers hold because no row is added during the loop.
        const auto [it, inserted] = first.try_emplace(text::case_folded(rel), &row);
        // Two rows with byte-identical destinations are not twins of each other; only a difference
        // in case counts. The mark keeps the first copy's own spelling, not the folded one.
        if (!inserted && it->second->dest_path != row.dest_path)
            row.fold_twin = it->second->dest_path.substr(prefix.size());
    }
}

// The pointer is null for an unknown source. The vector stays where it is, but pointers to its
// rows last only until `add` brings another row of the same source.
std::vector<TaskRows::Row>* TaskRows::of(std::string_view source) {
    const auto it = rows_.find(source);
    return it == rows_.end() ? nullptr : &it->second;
}

// Keeps each root's prefix after the first call, so a loop over many files builds it once per
// destination. That makes this lookup a write to `prefixes_`, unlike `on_dest_prefix`.
TaskRows::Row* TaskRows::on_dest(std::string_view source, const std::filesystem::path& root) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    const std::string* known = nullptr;
    // Roots are compared by their native text without normalizing: "/V/A" and "/V/A/" get an entry
    // each. At most one entry can match, as one is added only when none did.
    for (const auto& [r, p] : prefixes_)
        if (r.native() == root.native()) known = &p;
    // This pointer goes stale when `prefixes_` next grows, so it is used at once and never kept.
    if (!known) known = &prefixes_.emplace_back(root, source_paths::dest_prefix(root)).second;
    // The cast only gives back the write access this non-const object already has to its rows; the
    // search itself is shared with the const lookup.
    return const_cast<Row*>(on_dest_prefix(source, *known));
}

// With the prefix "/V/A/", "/V/A/x.mov" matches and "/V/AB/x.mov" does not, thanks to the closing
// slash. Where several rows match, the one added first wins.
const TaskRows::Row* TaskRows::on_dest_prefix(std::string_view source, std::string_view prefix) const {
    const auto it = rows_.find(source);
    if (it == rows_.end()) return nullptr;
    for (const Row& r : it->second)
        if (r.dest_path.size() >= prefix.size() && r.dest_path.compare(0, prefix.size(), prefix) == 0) return &r;
    return nullptr;
}

TaskRows::Row* TaskRows::exact(std::string_view source, std::string_view dest) {
    auto* rows = of(source);
    if (!rows) return nullptr;
    for (Row& r : *rows)
        if (r.dest_path == dest) return &r;
    return nullptr;
}

// Changes only the statuses in memory; neither the error texts nor the database are touched. It
// leaves out skipped rows just as `fail_source` does in its query, so the two stay in line.
void TaskRows::mark_failed(std::string_view source) {
    if (auto* rows = of(source))
        for (Row& r : *rows)
            if (r.status != TaskStatus::Skipped) r.status = TaskStatus::Failed;
}

TaskLedger::TaskLedger(db::SharedConnection db, std::string job_id) : db_(std::move(db)), job_id_(std::move(job_id)) {}

// A destructor has no way to report a failed write, so the result is dropped. A caller that needs
// to know calls `flush` itself first.
TaskLedger::~TaskLedger() { (void)flush(); }

// The way to the connection for the ledger's reads and immediate writes. A caller must let go of
// the guard before calling another ledger method that takes a hold.
Result<Locked<db::Connection>::Guard> TaskLedger::lock() const {
    if (!db_) return fail("no database connection");
    auto guard = KTRY(db_->lock());
    // Without this, a query could miss an outcome recorded a moment ago, and an immediate write
    // could be overwritten later by an older queued one. If the queued writes fail, the caller
    // gets that error and no connection.
    if (!batch_.empty()) KTRY(batch_.flush_into(*guard));
    return guard;
}

// When the batch asks to be written, the error returned here may come from an earlier row's write,
// not from the one just queued.
Status TaskLedger::defer(detail::RowBatch::Write write, detail::RowBatch::RowWrite what) {
    if (batch_.add(std::move(write), std::move(what))) return flush();
    return ok();
}

namespace {

using Batch = detail::RowBatch;

// What each recorded outcome writes of its row (job_store's statements).
Batch::RowWrite status_write(const std::string& id, TaskStatus status) {
    // A status other than failed clears the row's error.
    const unsigned error = status == TaskStatus::Failed ? 0u : unsigned{Batch::kError};
    // `record_status` has no error text to give, so for a failed status the mask leaves the error
    // out and the stored text stays. Pending, for example, gives status, error and touched
    // together.
    return {id, Batch::kStatus | error | Batch::kTouched, true};
}

}  // namespace

// With no database this answers ok, where `lock` fails: recording outcomes then works in memory,
// and the first read reports the missing connection.
Status TaskLedger::flush() const {
    if (batch_.empty() || !db_) return ok();
    auto guard = KTRY(db_->lock());
    return batch_.flush_into(*guard);
}

namespace {

// The rows one hold of the database reads: a few milliseconds' worth.
constexpr std::size_t kRowsPerHold = 4096;

// The job's rows a page at a time, each page read by `read_page` (the
// connection, the job, the last row id read, the page's size) under a
// hold of its own from `ledger`, and handed to `each` with no hold taken.
template <class Row, class Hold, class ReadPage>
Status each_in_pages(Hold hold, std::string_view job_id, ReadPage read_page, const std::function<Status(Row&&)>& each) {
    // The loop never moves this on itself; `read_page` has to advance it, or the same page would
    // come back for ever. Starting at 0 reaches every row as long as row ids are positive.
    std::int64_t after = 0;
    for (;;) {
        std::vector<Row> page;
        {
            // The inner block ends the hold before the rows are handed on, so `each` may use the
            // ledger itself and other threads get their turn. The price is that the pages together
            // are not one snapshot.
            auto guard = KTRY(hold());
            page = KTRY(read_page(*guard, job_id, after, kRowsPerHold));
        }
        for (auto& row : page) KTRY(each(std::move(row)));
        // A page that is not full is the last one. 10000 rows come as 4096, 4096 and 1808; exactly
        // 8192 rows need a third, empty page to end the loop.
        if (page.size() < kRowsPerHold) return ok();
    }
}

}  // namespace

// Each page calls `lock` anew, so a write that `each` queues is made before the next page is read.
Status TaskLedger::for_each_task(const std::function<Status(job_store::CheckpointRecord&&)>& each) const {
    return each_in_pages<job_store::CheckpointRecord>([this] { return lock(); }, job_id_, &job_store::get_tasks_page,
                                                      each);
}

Status TaskLedger::for_each_task_paths(const std::function<Status(job_store::TaskPaths&&)>& each) const {
    return each_in_pages<job_store::TaskPaths>([this] { return lock(); }, job_id_, &job_store::task_paths_page, each);
}

// The end test counts the rows handed back, so `finished_tasks_page` must fill a page with
// finished rows while there are more; a page thinned out after reading would end the scan early.
Status TaskLedger::for_each_finished(const std::function<Status(job_store::FinishedTask&&)>& each) const {
    return each_in_pages<job_store::FinishedTask>([this] { return lock(); }, job_id_, &job_store::finished_tasks_page,
                                                  each);
}

Result<std::vector<job_store::CheckpointRecord>> TaskLedger::all_tasks() const {
    std::vector<job_store::CheckpointRecord> out;
    KTRY(for_each_task([&](job_store::CheckpointRecord&& task) -> Status {
        out.push_back(std::move(task));
        return ok();
    }));
    return out;
}

Result<job_store::DoneSources> TaskLedger::done_sources() const {
    job_store::DoneSources done;
    std::string after;
    // The page function says itself whether more follows, since its pages count source files and
    // not rows. `done` gathers the totals across pages, and each pass drops its hold before the
    // next.
    for (bool more = true; more;) {
        auto guard = KTRY(lock());
        more = KTRY(job_store::count_done_sources_page(*guard, job_id_, after, kRowsPerHold, done));
    }
    return done;
}

Result<std::unordered_map<std::string, job_store::TaskHashes>> TaskLedger::source_hashes() const {
    std::unordered_map<std::string, job_store::TaskHashes> stored;
    std::int64_t after = 0;
    for (bool more = true; more;) {
        auto guard = KTRY(lock());
        more = KTRY(job_store::source_hashes_page(*guard, job_id_, after, kRowsPerHold, stored));
    }
    return stored;
}

Result<std::vector<job_store::CheckpointRecord>> TaskLedger::tasks_with_status(TaskStatus status) const {
    auto guard = KTRY(lock());
    return job_store::get_tasks_with_status(*guard, job_id_, status);
}

Result<TaskRows> TaskLedger::load_rows() const {
    TaskRows out;
    KTRY(for_each_task([&](job_store::CheckpointRecord&& task) -> Status {
        out.add(std::move(task));
        return ok();
    }));
    return out;
}

Result<std::optional<job_store::TaskRow>> TaskLedger::task_below(std::string_view source,
                                                                 const std::filesystem::path& root) const {
    auto guard = KTRY(lock());
    return job_store::find_task_below(*guard, job_id_, source, source_paths::dest_prefix(root));
}

Result<std::vector<std::string>> TaskLedger::described_sources() const {
    auto guard = KTRY(lock());
    return job_store::described_sources(*guard, job_id_);
}

Result<std::vector<std::string>> TaskLedger::thumbnailed_sources() const {
    auto guard = KTRY(lock());
    return job_store::thumbnailed_sources(*guard, job_id_);
}

Status TaskLedger::record_media(std::string_view source, const job_store::TaskMediaMetadata& media) {
    auto guard = KTRY(lock());
    // Keeps the first failed write while the loop goes on, so one bad row does not cost the others
    // their metadata. Failing to read the task ids ends the method at once.
    Status first = ok();
    for (const std::string& id : KTRY(job_store::source_task_ids(*guard, job_id_, source)))
        if (Status st = job_store::update_task_media_metadata(*guard, id, media); !st && first) first = std::move(st);
    return first;
}

Status TaskLedger::record_thumbnail(std::string_view source, std::string_view still) {
    auto guard = KTRY(lock());
    return job_store::set_thumbnail_path(*guard, job_id_, source, still);
}

Status TaskLedger::record_proxy(std::string_view source, std::string_view proxy) {
    auto guard = KTRY(lock());
    return job_store::set_proxy_path(*guard, job_id_, source, proxy);
}

Result<std::optional<std::string>> TaskLedger::source_proxy(std::string_view source) const {
    auto guard = KTRY(lock());
    return job_store::find_source_proxy(*guard, job_id_, source);
}

Result<std::optional<std::string>> TaskLedger::source_timecode(std::string_view source) const {
    auto guard = KTRY(lock());
    return job_store::find_source_timecode(*guard, job_id_, source);
}

// --- what the resume and the finishing steps read and record

Result<std::optional<std::string>> TaskLedger::job_config() const {
    auto guard = KTRY(lock());
    return job_store::get_job_config(*guard, job_id_);
}

Result<std::array<std::uint64_t, 5>> TaskLedger::stored_digest_counts() const {
    auto guard = KTRY(lock());
    return job_store::count_stored_digests(*guard, job_id_);
}

Result<job_store::JobStatus> TaskLedger::job_status() const {
    auto guard = KTRY(lock());
    return job_store::get_job_status(*guard, job_id_);
}

Result<bool> TaskLedger::job_tasks_recorded() const {
    auto guard = KTRY(lock());
    return job_store::job_tasks_recorded(*guard, job_id_);
}

Result<std::vector<std::pair<TaskStatus, std::uint64_t>>> TaskLedger::count_tasks_by_status() const {
    auto guard = KTRY(lock());
    return job_store::count_tasks_by_status(*guard, job_id_);
}

Status TaskLedger::reopen_job(job_store::JobStatus status) {
    auto guard = KTRY(lock());
    return job_store::reopen_job(*guard, job_id_, status);
}

Result<std::vector<job_store::JobDrive>> TaskLedger::job_drives() const {
    auto guard = KTRY(lock());
    return job_store::get_job_drives(*guard, job_id_);
}

Status TaskLedger::add_job_drives(const std::vector<job_store::JobDrive>& drives) {
    auto guard = KTRY(lock());
    return job_store::add_job_drives(*guard, job_id_, drives);
}

Status TaskLedger::fail_tasks(const std::vector<std::pair<std::string_view, Error>>& failures) {
    // An empty list takes no hold and so does not write the queued rows either.
    if (failures.empty()) return ok();
    auto guard = KTRY(lock());
    for (const auto& [id, error] : failures) KTRY(job_store::update_task_failed(*guard, id, error.top_message()));
    return ok();
}

// The count is answered only when every write succeeded. Loaded rows are not told: a step that
// holds a TaskRows has to set their status itself.
Result<std::size_t> TaskLedger::fail_waiting(std::string_view source) {
    auto guard = KTRY(lock());
    const auto ids = KTRY(job_store::waiting_task_ids(*guard, job_id_, source));
    for (const auto& id : ids) KTRY(job_store::update_task_status(*guard, id, TaskStatus::Failed));
    return ids.size();
}

Result<std::vector<job_store::JobSeal>> TaskLedger::job_seals() const {
    auto guard = KTRY(lock());
    return job_store::get_job_seals(*guard, job_id_);
}

Result<bool> TaskLedger::seals_unrecorded() const {
    auto guard = KTRY(lock());
    return job_store::seals_unrecorded(*guard, job_id_);
}

Status TaskLedger::record_seal(const job_store::JobSeal& seal) {
    auto guard = KTRY(lock());
    return job_store::record_job_seal(*guard, job_id_, seal);
}

Result<std::set<std::string, std::less<>>> TaskLedger::proven_skip_destinations() const {
    std::vector<std::string> paths;
    {
        auto guard = KTRY(lock());
        paths = KTRY(job_store::proven_skip_dest_paths(*guard, job_id_));
    }
    // The set is built after the hold has ended, as sorting many paths needs no database. The
    // strings are moved, and the transparent comparison allows lookups by a string view.
    return std::set<std::string, std::less<>>(std::make_move_iterator(paths.begin()),
                                              std::make_move_iterator(paths.end()));
}

// Starting a copy is not an outcome, so unlike its neighbours this does not call `outcome_of`: an
// earlier mismatch stands until the new attempt ends.
Status TaskLedger::record_copying(TaskRows::Row* row) {
    if (!row) return ok();
    row->status = TaskStatus::Copying;
    return defer([id = row->id](
                     db::Connection& conn) { return job_store::set_task_status(conn, id, TaskStatus::Copying); },
                 {row->id, Batch::kStatus | Batch::kTouched, true});
}

// The row in memory changes before the write is queued and stays changed if writing fails. Its
// `error` keeps the text as loaded, even though the statement clears the stored one.
Status TaskLedger::record_completed(TaskRows::Row* row, const job_store::TaskHashes& digests) {
    if (!row) return ok();
    row->status = TaskStatus::Completed;
    outcome_of(*row);
    // The write may run long after this call, so the lambda owns copies of the id and the digests
    // and holds no pointer to the row.
    return defer([id = row->id,
                  digests](db::Connection& conn) { return job_store::update_task_completed(conn, id, digests); },
                 {row->id, Batch::kStatus | Batch::kError | Batch::kDigests | Batch::kTouched, false});
}

Status TaskLedger::record_skipped(TaskRows::Row* row, const job_store::TaskHashes& digests) {
    if (!row) return ok();
    row->status = TaskStatus::Skipped;
    outcome_of(*row);
    return defer([id = row->id,
                  digests](db::Connection& conn) { return job_store::update_task_skipped(conn, id, digests); },
                 {row->id, Batch::kStatus | Batch::kError | Batch::kDigests | Batch::kTouched, false});
}

Status TaskLedger::record_failed(TaskRows::Row* row, const Error& error, std::optional<std::string> mismatch_of) {
    if (!row) return ok();
    row->status = TaskStatus::Failed;
    // A read-back that differed enters the copy under its destination. A later failure for another
    // reason, such as an unwritable drive, goes through `outcome_of` and takes it out again, as it
    // says nothing about the content.
    if (mismatch_of) mismatched_[row->dest_path] = std::move(*mismatch_of);
    else outcome_of(*row);
    return defer([id = row->id, message = error.top_message()](
                     db::Connection& conn) { return job_store::update_task_failed(conn, id, message); },
                 {row->id, Batch::kStatus | Batch::kError | Batch::kTouched, false});
}

Status TaskLedger::record_status(TaskRows::Row* row, TaskStatus status) {
    if (!row) return ok();
    row->status = status;
    outcome_of(*row);
    return defer([id = row->id,
                  status](db::Connection& conn) { return job_store::update_task_status(conn, id, status); },
                 status_write(row->id, status));
}

Status TaskLedger::record_renamed(std::string_view source, TaskRows::Row* row, std::string dest) {
    if (!row) return ok();
    // `dest` is copied into the row here and moved into the write below, so this order matters.
    // The write finds its row by the old path; queue order therefore counts: after A to B, a
    // rename to C looks for B.
    std::string from = std::exchange(row->dest_path, dest);
    return defer([job = job_id_, source = std::string(source), from = std::move(from), to = std::move(dest)](
                     db::Connection& conn) { return job_store::rename_task_dest(conn, job, source, from, to); },
                 {row->id, 0, false});
}

void TaskLedger::forget_mismatches(std::string_view source, std::string_view prefix) {
    // Both tests are needed: the prefix alone would also drop the mismatches of other sources on
    // the same destination.
    std::erase_if(mismatched_,
                  [&](const auto& copy) { return copy.second == source && copy.first.starts_with(prefix); });
}

// ---------------------------------------------------------------- the job's records and the steps' queries

namespace {

// The task failed with the error's text, under the caller's hold.
Status fail_row(db::Connection& conn, std::string_view task_id, const Error& error) {
    return job_store::update_task_failed(conn, task_id, error.top_message());
}

// What a read answers, none where it fails.
std::optional<job_store::TaskHashes> or_none(Result<std::optional<job_store::TaskHashes>> read) {
    return read ? std::move(*read) : std::nullopt;
}

using PathList = Result<std::optional<std::vector<std::string>>>;

// The paths `read` answers under a hold from `ledger`; none where the hold
// cannot be taken.
template <class Hold>
PathList paths_if_held(Hold hold, std::string_view job_id,
                       Result<std::vector<std::string>> (*read)(db::Connection&, std::string_view)) {
    auto guard = hold();
    // `lock` also fails when the queued writes cannot be made, so that case answers none as well.
    // Callers must tell this from an empty list, which means the read worked and found no paths.
    if (!guard) return std::optional<std::vector<std::string>>{};
    return std::optional(KTRY(read(**guard, job_id)));
}

}  // namespace

Result<job_store::JobSummary> TaskLedger::job_summary() const {
    auto guard = KTRY(lock());
    return job_store::get_job_summary(*guard, job_id_);
}

Status TaskLedger::create_job(job_store::NewJob job) {
    job.id = job_id_;
    auto guard = KTRY(lock());
    return job_store::create_job_row(*guard, job);
}

Status TaskLedger::add_tasks(std::span<const job_store::NewTask> tasks, bool last) {
    auto guard = KTRY(lock());
    return job_store::add_job_tasks(*guard, job_id_, tasks, last);
}

Status TaskLedger::record_camera(const camera::CameraInfo& info) {
    auto guard = KTRY(lock());
    return store_camera_info(*guard, job_id_, info);
}

Status TaskLedger::delete_job() {
    auto guard = KTRY(lock());
    return job_store::delete_job_by_id(*guard, job_id_);
}

// `status` runs between taking the hold and the update, so it must not call a ledger method that
// takes the hold again: it would wait for itself.
Status TaskLedger::set_job_status(const std::function<job_store::JobStatus()>& status) {
    auto guard = KTRY(lock());
    return job_store::update_job_status(*guard, job_id_, status());
}

Result<job_store::JobProgress> TaskLedger::kept_progress() const {
    auto guard = KTRY(lock());
    return job_store::get_kept_job_progress(*guard, job_id_);
}

Result<std::uint64_t> TaskLedger::count_failed_sources() const {
    auto guard = KTRY(lock());
    return job_store::count_failed_sources(*guard, job_id_);
}

Result<job_store::SourceTaskCounts> TaskLedger::source_task_counts(std::string_view source) const {
    auto guard = KTRY(lock());
    return job_store::count_source_tasks(*guard, job_id_, source);
}

Result<std::optional<job_store::TaskHashes>> TaskLedger::source_digests(std::string_view source) const {
    auto guard = KTRY(lock());
    return or_none(job_store::find_source_hashes(*guard, job_id_, source));
}

Result<std::optional<job_store::TaskHashes>> TaskLedger::task_digests(std::string_view task_id) const {
    auto guard = KTRY(lock());
    return or_none(job_store::get_task_hashes(*guard, task_id));
}

PathList TaskLedger::thumbnail_paths() const {
    return paths_if_held([this] { return lock(); }, job_id_, &job_store::thumbnail_paths);
}

PathList TaskLedger::proxy_paths() const {
    return paths_if_held([this] { return lock(); }, job_id_, &job_store::proxy_paths);
}

Status TaskLedger::fail_source(std::string_view source, const Error& error, TaskRows* loaded) {
    // Taking the hold writes the queue first, so a copy recorded as skipped just before is already
    // skipped in the database and is not failed by the query below.
    auto guard = KTRY(lock());
    for (const auto& id : KTRY(job_store::unskipped_task_ids(*guard, job_id_, source)))
        KTRY(fail_row(*guard, id, error));
    // Reached only when every row was written. After a failed write the loaded rows keep their old
    // status, though some rows in the database may already have changed.
    if (loaded) loaded->mark_failed(source);
    return ok();
}

Status TaskLedger::fail_source_if(std::string_view source, const Error& error,
                                  const std::function<bool(const std::optional<job_store::TaskHashes>&)>& fails) {
    // `fails` is asked under the hold, one task at a time, and so must not use the ledger itself.
    // There is no `loaded` here: rows a step has in memory stay as they were.
    auto guard = KTRY(lock());
    for (const auto& id : KTRY(job_store::unskipped_task_ids(*guard, job_id_, source)))
        if (fails(or_none(job_store::get_task_hashes(*guard, id)))) KTRY(fail_row(*guard, id, error));
    return ok();
}

Result<bool> TaskLedger::fail_task_below(std::string_view source, const std::filesystem::path& root,
                                         const Error& error) {
    auto guard = KTRY(lock());
    const auto task = KTRY(job_store::find_task_below(*guard, job_id_, source, source_paths::dest_prefix(root)));
    if (!task) return false;
    KTRY(fail_row(*guard, task->id, error));
    return true;
}

Status TaskLedger::fail_tasks_where(const std::function<std::optional<Error>(const job_store::CheckpointRecord&)>& why,
                                    TaskRows* loaded) {
    auto guard = KTRY(lock());
    // The whole list is read before the first row is judged, so the updates in the loop cannot
    // disturb the read.
    for (const auto& task : KTRY(job_store::get_all_tasks(*guard, job_id_))) {
        const std::optional<Error> error = why(task);
        if (!error) continue;
        KTRY(fail_row(*guard, task.id, *error));
        // Source and exact destination together pick the row, as one source has a row for each
        // destination. A row that was never loaded is passed over.
        if (loaded)
            if (auto* row = loaded->exact(task.source_path, task.dest_path)) row->status = TaskStatus::Failed;
    }
    return ok();
}

Result<bool> TaskLedger::reopen_failed_below(std::string_view source, const std::filesystem::path& root) {
    auto guard = KTRY(lock());
    const std::string prefix = source_paths::dest_prefix(root);
    if (job_store::count_failed_tasks_below(*guard, job_id_, source, prefix).value_or(0) == 0) return false;
    KTRY(job_store::reset_failed_tasks_below(*guard, job_id_, source, prefix));
    // Comes after the reset succeeded: if it fails, the copies still count as failed and their
    // mismatches must stand.
    forget_mismatches(source, prefix);
    return true;
}

Status TaskLedger::record_retry_successes(std::string_view source) {
    auto guard = KTRY(lock());
    for (const auto& id : KTRY(job_store::retried_completed_task_ids(*guard, job_id_, source)))
        KTRY(job_store::append_retry_success(*guard, id));
    return ok();
}

Result<TaskLedger::RetryRound> TaskLedger::reopen_interrupted(
    std::uint32_t limit, const std::function<bool(const job_store::CheckpointRecord&)>& wanted) {
    auto guard = KTRY(lock());
    RetryRound round;
    // With a limit of 3, a task with two retries behind it is taken and one with three only raises
    // `over_limit`; a limit of 0 takes none. Tasks `wanted` turns down appear in neither.
    for (auto& task : KTRY(job_store::get_interrupted_tasks(*guard, job_id_))) {
        if (!wanted(task)) continue;
        // Compared in 64 bits so a very large limit cannot wrap round to "none".
        if (static_cast<std::int64_t>(task.retry_count) < static_cast<std::int64_t>(limit))
            round.retried.push_back(std::move(task));
        else ++round.over_limit;
    }
    // Choosing comes first and writing second, so a write error ends the round without an answer,
    // though tasks before it are already pending. The returned records still show the status and
    // error they were read with.
    for (const auto& task : round.retried) {
        KTRY(job_store::update_task_status(*guard, task.id, TaskStatus::Pending));
        forget_mismatch(task.dest_path);
    }
    return round;
}

}  // namespace korvel::workflow
