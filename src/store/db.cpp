#include "store/db.hpp"

#include <iterator>
#include <list>
#include <unordered_map>

#include <sqlite3.h>

namespace korvel::db {

// The statements a connection keeps for reuse, by SQL text, the most
// recently used first. A statement given out is not here: two users of one
// text at once each get a statement of their own, and the second one handed
// back replaces nothing.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 64;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { clear(); }

    // A kept statement of this text, now the caller's; null when none.
    sqlite3_stmt* take(std::string_view sql) {
        const auto it = index_.find(sql);
        if (it == index_.end()) return nullptr;
        sqlite3_stmt* stmt = it->second->stmt;
        kept_.erase(it->second);
        index_.erase(it);
        return stmt;
    }

    // Keeps a statement that is done with (reset, bindings cleared). One of
    // that text already kept, or a statement that cannot be reset cleanly,
    // is finalized instead; beyond the capacity the least recently used goes.
    void give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (index_.contains(std::string_view(sql))) {
            sqlite3_finalize(stmt);
            return;
        }
        try {
            kept_.push_front(Kept{std::move(sql), stmt});
            index_.emplace(std::string_view(kept_.front().sql), kept_.begin());
        } catch (...) {
            if (!kept_.empty() && kept_.front().stmt == stmt) kept_.pop_front();
            sqlite3_finalize(stmt);
            return;
        }
        if (kept_.size() > kCapacity) {
            index_.erase(std::string_view(kept_.back().sql));
            sqlite3_finalize(kept_.back().stmt);
            kept_.pop_back();
        }
    }

    void clear() noexcept {
        index_.clear();
        for (Kept& k : kept_) sqlite3_finalize(k.stmt);
        kept_.clear();
    }

private:
    struct Kept {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    std::list<Kept> kept_;  // stable addresses: the index's keys view their texts
    std::unordered_map<std::string_view, std::list<Kept>::iterator> index_;
};

namespace {

constexpr const char* kClosedMessage = "database connection is closed";

// The kind of an SQLite result code: a file that is no database, or a
// damaged one, is Damaged; a broken constraint Refused; a failed read or
// write, or a file that cannot be opened, Io.
ErrorKind sqlite_kind(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT: return ErrorKind::Damaged;
        case SQLITE_CONSTRAINT: return ErrorKind::Refused;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN: return ErrorKind::Io;
        default: return ErrorKind::Other;
    }
}

Error sqlite_error(sqlite3* db, int rc) {
    return Error(sqlite_kind(db ? sqlite3_errcode(db) : rc), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// The failure of opening a database file: as sqlite_error, but a file that
// cannot be opened has the kind of the errno beneath (a missing one is
// NotFound). Only here: a file SQLite fails to open later (a journal) stays Io,
// never a missing row.
Error open_error(sqlite3* db, int rc) {
    Error e = sqlite_error(db, rc);
    const int code = db ? sqlite3_errcode(db) : rc;
    if ((code & 0xff) == SQLITE_CANTOPEN && db) return Error(kind_of_errno(sqlite3_system_errno(db)), e.top_message());
    return e;
}

// The tables and indexes of "korvel.db" as the first migration creates them.
// Columns that later releases added to older databases are not here: the same
// migration adds them, to new and old files alike, so every database ends
// with the same columns.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    status      TEXT NOT NULL DEFAULT 'pending',
    source_path TEXT NOT NULL,
    config_json TEXT DEFAULT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS copy_tasks (
    id          TEXT PRIMARY KEY,
    job_id      TEXT NOT NULL REFERENCES jobs(id),
    source_path TEXT NOT NULL,
    dest_path   TEXT NOT NULL,
    file_size   INTEGER NOT NULL DEFAULT 0,
    status      TEXT NOT NULL DEFAULT 'pending',
    hash_xxh64  TEXT DEFAULT NULL,
    hash_sha256 TEXT DEFAULT NULL,
    hash_md5    TEXT DEFAULT NULL,
    hash_xxh128 TEXT DEFAULT NULL,
    hash_xxh3   TEXT DEFAULT NULL,
    error_msg   TEXT DEFAULT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    retry_note  TEXT DEFAULT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS volumes (
    id              TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    mount_point     TEXT,
    total_bytes     INTEGER,
    available_bytes INTEGER,
    device_type     TEXT,
    serial_number   TEXT,
    last_seen_at    TEXT,
    last_seen_by    TEXT
);
CREATE TABLE IF NOT EXISTS hash_records (
    id         TEXT PRIMARY KEY,
    task_id    TEXT NOT NULL REFERENCES copy_tasks(id),
    algorithm  TEXT NOT NULL,
    hex_digest TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS error_log (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp    TEXT NOT NULL DEFAULT (datetime('now')),
    error_code   TEXT NOT NULL,
    severity     TEXT NOT NULL,
    category     TEXT NOT NULL,
    module       TEXT NOT NULL,
    message      TEXT NOT NULL,
    context_json TEXT DEFAULT NULL,
    job_id       TEXT DEFAULT NULL,
    resolved     INTEGER NOT NULL DEFAULT 0,
    resolved_at  TEXT DEFAULT NULL,
    app_version  TEXT DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_copy_tasks_job_id ON copy_tasks(job_id);
CREATE INDEX IF NOT EXISTS idx_copy_tasks_status ON copy_tasks(status);
CREATE INDEX IF NOT EXISTS idx_hash_records_task_id ON hash_records(task_id);
CREATE INDEX IF NOT EXISTS idx_error_log_timestamp ON error_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_error_log_severity ON error_log(severity);
CREATE INDEX IF NOT EXISTS idx_error_log_job_id ON error_log(job_id);
CREATE INDEX IF NOT EXISTS idx_error_log_code ON error_log(error_code);
)sql";

// Columns added to the first tables over time, in the order they were
// introduced. Databases written before the schema carried a version have any
// subset of them: the first migration adds each one that is missing.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"copy_tasks", "hash_md5", "TEXT"},
    {"copy_tasks", "hash_xxh128", "TEXT"},
    {"copy_tasks", "hash_xxh3", "TEXT"},
    {"copy_tasks", "retry_note", "TEXT"},
    {"jobs", "config_json", "TEXT"},
    {"jobs", "camera_brand", "TEXT DEFAULT ''"},
    {"jobs", "camera_model", "TEXT DEFAULT ''"},
    {"jobs", "reel_name", "TEXT DEFAULT ''"},
    {"jobs", "clip_count", "INTEGER DEFAULT 0"},
    {"jobs", "first_clip", "TEXT DEFAULT ''"},
    {"jobs", "last_clip", "TEXT DEFAULT ''"},
    {"copy_tasks", "resolution", "TEXT DEFAULT ''"},
    {"copy_tasks", "frame_rate", "TEXT DEFAULT ''"},
    {"copy_tasks", "codec", "TEXT DEFAULT ''"},
    {"copy_tasks", "color_space", "TEXT DEFAULT ''"},
    {"copy_tasks", "bit_depth", "INTEGER DEFAULT 0"},
    {"copy_tasks", "timecode_start", "TEXT DEFAULT ''"},
    {"copy_tasks", "media_duration", "REAL DEFAULT 0"},
    {"copy_tasks", "thumbnail_path", "TEXT DEFAULT ''"},
    {"copy_tasks", "proxy_path", "TEXT DEFAULT ''"},
};

Result<bool> has_column(Connection& conn, const char* table, const char* column) {
    return conn.query_value<bool>("SELECT count(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
}

// Version 1: the tables and indexes, and every added column a database
// written before versions were counted may still lack.
Status create_tables_and_columns(Connection& conn) {
    KTRY(conn.execute_batch(kSchema));
    for (const AddedColumn& c : kAddedColumns) {
        if (KTRY(has_column(conn, c.table, c.column))) continue;
        KTRY(conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.definition)));
    }
    return ok();
}

// Version 2: a job's tasks by status (progress counts, resume lists).
Status add_job_status_index(Connection& conn) {
    return conn.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_copy_tasks_job_status ON copy_tasks(job_id, status, file_size)");
}

// Version 3: the drive each destination of a job lay on when the job was
// made, so that a resume or re-run can tell the same drive plugged in again
// from another one mounted in its place. Rows go with their job.
Status add_job_drives_table(Connection& conn) {
    return conn.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS job_drives (
    job_id       TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    position     INTEGER NOT NULL,
    dest_path    TEXT NOT NULL,
    fs_uuid      TEXT DEFAULT NULL,
    fs_type      TEXT NOT NULL DEFAULT '',
    mount_source TEXT NOT NULL DEFAULT '',
    mount_point  TEXT NOT NULL DEFAULT '',
    device       INTEGER NOT NULL DEFAULT 0,
    inode        INTEGER NOT NULL DEFAULT 0,
    mount_id     INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (job_id, position)
);
)sql");
}

// Version 4: the ASC MHL generations each job wrote, one row per
// generation and destination, recorded when it was made, so that what a
// job sealed is known without its drives. The jobs already there were
// recorded before seals were: they are listed as such.
Status add_job_seals_tables(Connection& conn) {
    return conn.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS job_seals (
    job_id          TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    dest_root       TEXT NOT NULL,
    manifest_name   TEXT NOT NULL,
    manifest_digest TEXT NOT NULL,
    sequence_nr     INTEGER NOT NULL DEFAULT 0,
    file_count      INTEGER NOT NULL DEFAULT 0,
    created_at      TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (job_id, dest_root, manifest_name)
);
CREATE TABLE IF NOT EXISTS job_seals_unrecorded (
    job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO job_seals_unrecorded (job_id) SELECT id FROM jobs;
)sql");
}

// Version 5: a job's tasks by source file, and whether all of a job's task
// rows are written. The steps of a run look a file's tasks up by its source
// path (its digests, its task on a destination, its failures); with the
// job's index alone each lookup read every row of the job, and a card of n
// files cost n such reads. A run writes its job's row first and its tasks
// in batches after it (job_store::create_job_row): `tasks_recorded` stays 0
// until the last batch, so a job whose run was cut off in between is never
// taken for one whose files were all recorded. Every job written before
// recorded its tasks with its row.
Status add_job_source_index(Connection& conn) {
    KTRY(conn.execute_batch("CREATE INDEX IF NOT EXISTS idx_copy_tasks_job_source ON copy_tasks(job_id, source_path)"));
    if (KTRY(has_column(conn, "jobs", "tasks_recorded"))) return ok();
    return conn.execute_batch("ALTER TABLE jobs ADD COLUMN tasks_recorded INTEGER NOT NULL DEFAULT 1");
}

// The schema's history. A database records in `PRAGMA user_version` the last
// migration it has run (0: none, or written before versions were counted);
// opening runs the later ones in order. Append only: a migration that has
// shipped is never changed, a new one gets the next version.
struct Migration {
    std::int64_t version;
    Status (*apply)(Connection&);
};
constexpr Migration kMigrations[] = {
    {1, create_tables_and_columns}, {2, add_job_status_index}, {3, add_job_drives_table},
    {4, add_job_seals_tables},      {5, add_job_source_index},
};
static_assert(std::size(kMigrations) == kSchemaVersion && kMigrations[kSchemaVersion - 1].version == kSchemaVersion,
              "kSchemaVersion is the version of the last migration");

Result<std::int64_t> user_version(Connection& conn) { return conn.query_value<std::int64_t>("PRAGMA user_version"); }

// Runs the migrations the database has not run yet, all in one transaction
// together with the new version number: a failure leaves the file as it was
// and is answered as SQLite's own error. A current database takes no write
// lock; one written by a later release (a higher version) is left as it is.
Status migrate(Connection& conn) {
    if (KTRY(user_version(conn)) >= kSchemaVersion) return ok();
    Transaction tx = KTRY(conn.transaction(Connection::Begin::Immediate));
    // Read again under the write lock: another process may have migrated
    // the file in the meantime.
    const std::int64_t from = KTRY(user_version(conn));
    if (from >= kSchemaVersion) return tx.commit();
    for (const Migration& m : kMigrations)
        if (m.version > from) KTRY(m.apply(conn));
    KTRY(conn.execute_batch(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    return tx.commit();
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "integer";
        case ColumnType::Real: return "real";
        case ColumnType::Text: return "text";
        case ColumnType::Blob: return "blob";
        case ColumnType::Null: return "NULL";
    }
    return "unknown";
}

// Statement -------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::exchange(other.cache_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!stmt_) return;
    if (cache_) cache_->give_back(std::move(sql_), stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    cache_ = nullptr;
}

Error Statement::last_error() const {
    if (!stmt_) return Error("statement is not prepared");
    return Error(sqlite_kind(sqlite3_errcode(db_)), sqlite3_errmsg(db_));
}

Status Statement::bind_null(int index) {
    if (!stmt_ || sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(last_error());
    return ok();
}

Status Statement::bind_int64(int index, std::int64_t value) {
    if (!stmt_ || sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(last_error());
    return ok();
}

Status Statement::bind_double(int index, double value) {
    if (!stmt_ || sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(last_error());
    return ok();
}

Status Statement::bind_text(int index, std::string_view value) {
    // SQLite reads a null pointer as NULL; an empty view may carry one, and
    // empty text must stay text.
    const char* data = value.data() ? value.data() : "";
    if (!stmt_ || sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(last_error());
    return ok();
}

Status Statement::bind_value(int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> Status {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) return bind_null(index);
            else if constexpr (std::is_same_v<V, std::int64_t>) return bind_int64(index, v);
            else if constexpr (std::is_same_v<V, double>) return bind_double(index, v);
            else return bind_text(index, v);
        },
        value);
}

Result<bool> Statement::step() {
    if (!stmt_) return fail(last_error());
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(last_error());
}

Status Statement::run() {
    for (;;) {
        const bool row = KTRY(step());
        if (!row) return ok();
    }
}

void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
    if (stmt_) sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int column) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, column) : nullptr;
    return name ? name : "";
}

ColumnType Statement::column_type(int column) const {
    if (!stmt_) return ColumnType::Null;
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

Error Statement::column_error(int column, std::string_view detail) const {
    return Error(fmt::format("column {} (`{}`): {}", column, column_name(column), detail));
}

Result<std::int64_t> Statement::read_integer(int column) const {
    if (column < 0 || column >= column_count()) return fail(column_error(column, "no such column"));
    const ColumnType t = column_type(column);
    if (t != ColumnType::Integer)
        return fail(column_error(column, fmt::format("expected integer, found {}", column_type_name(t))));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<double> Statement::read_real(int column) const {
    if (column < 0 || column >= column_count()) return fail(column_error(column, "no such column"));
    const ColumnType t = column_type(column);
    if (t != ColumnType::Real && t != ColumnType::Integer)
        return fail(column_error(column, fmt::format("expected real, found {}", column_type_name(t))));
    return sqlite3_column_double(stmt_, column);
}

Result<std::string> Statement::read_text(int column) const {
    if (column < 0 || column >= column_count()) return fail(column_error(column, "no such column"));
    const ColumnType t = column_type(column);
    if (t != ColumnType::Text)
        return fail(column_error(column, fmt::format("expected text, found {}", column_type_name(t))));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
}

// Transaction -----------------------------------------------------------------

namespace {
constexpr const char* kSavepoint = "korvel_tx";
}

Transaction::~Transaction() {
    if (conn_ && conn_->is_open()) (void)finish(false);
}

Status Transaction::finish(bool commit) {
    if (!conn_) return fail("transaction has already ended");
    Connection* conn = conn_;
    if (commit) {
        // A failed COMMIT (busy) leaves the transaction open: keep it, so the
        // destructor rolls it back.
        KTRY(conn->run_batch(nested_ ? fmt::format("RELEASE {}", kSavepoint) : std::string("COMMIT")));
        conn_ = nullptr;
        return ok();
    }
    conn_ = nullptr;
    if (nested_) return conn->run_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint));
    return conn->run_batch("ROLLBACK");
}

Status Transaction::commit() { return finish(true); }

Status Transaction::rollback() { return finish(false); }

// Connection ------------------------------------------------------------------

Result<Connection> Connection::open(std::string_view path, int flags) {
    if (const auto nul = path.find('\0'); nul != std::string_view::npos)
        return fail(ErrorKind::Refused, "database path contains a NUL byte at position {}", nul);
    const std::string c_path(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = open_error(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    return Connection(db);
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (cache_) cache_->clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Error Connection::closed_error() const { return Error(kClosedMessage); }

Status Connection::execute_batch(std::string_view sql) {
    // A batch may change the schema: statements kept from before are
    // compiled afresh, so that SQL the change made invalid fails where it is
    // prepared, as it always has.
    if (cache_) cache_->clear();
    return run_batch(sql);
}

Status Connection::run_batch(std::string_view sql) {
    if (!db_) return fail(closed_error());
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e(sqlite_kind(rc), message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return fail(std::move(e));
    }
    return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (!db_) return fail(closed_error());
    // A text prepared before is given out again, as it was checked then.
    if (cache_)
        if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(kept, db_, cache_.get(), std::string(sql));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return fail(sqlite_error(db_, SQLITE_ERROR));
    if (!raw) return fail("SQL text holds no statement");
    Statement stmt(raw, db_, nullptr, std::string());
    // A second statement in the text would be silently dropped; refuse it.
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (used < sql.size()) {
        sqlite3_stmt* extra = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.size() - used), &extra, nullptr);
        if (extra) sqlite3_finalize(extra);
        if (rc != SQLITE_OK || extra) return fail("SQL text holds more than one statement");
    }
    stmt.cache_ = cache_.get();
    stmt.sql_ = std::string(sql);
    return stmt;
}

Result<Transaction> Connection::transaction(Begin mode) {
    if (!db_) return fail(closed_error());
    if (sqlite3_get_autocommit(db_) == 0) {
        KTRY(run_batch(fmt::format("SAVEPOINT {}", kSavepoint)));
        return Transaction(this, true);
    }
    KTRY(run_batch(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(this, false);
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (!db_) return fail(closed_error());
    if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK)
        return fail(sqlite_error(db_, SQLITE_ERROR));
    return ok();
}

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::uint64_t Connection::changes() const { return db_ ? static_cast<std::uint64_t>(sqlite3_changes64(db_)) : 0; }

std::int64_t Connection::total_changes() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : kClosedMessage; }

// Opening "korvel.db" ---------------------------------------------------------

bool is_damage(const Error& error) { return error.is(ErrorKind::Damaged); }

Result<Connection> open_reader(const Connection& conn) {
    if (!conn.is_open()) return fail(kClosedMessage);
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    if (!file || !*file) return fail(ErrorKind::NotFound, "the database keeps no file");
    constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    Connection reader = KTRY(Connection::open(file, kReadOnlyFlags));
    KTRY(reader.set_busy_timeout(std::chrono::milliseconds(5000)));
    return reader;
}

Status checkpoint_log(Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }

Result<Connection> init_database(std::string_view path) {
    Connection conn = KTRY(Connection::open(path, Connection::kDefaultOpenFlags));

    // Each its own batch; journal_mode answers a row, which is of no interest.
    KTRY(conn.execute_batch("PRAGMA journal_mode=WAL;"));
    KTRY(conn.execute_batch("PRAGMA synchronous=NORMAL;"));
    KTRY(conn.execute_batch("PRAGMA foreign_keys=ON;"));
    KTRY(conn.set_busy_timeout(std::chrono::milliseconds(5000)));

    // All or nothing: a migration that fails half-way leaves no table,
    // column or version number of its own behind.
    KTRY(migrate(conn));

    return conn;
}

}  // namespace korvel::db
