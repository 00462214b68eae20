#include "store/db.hpp"

#include <array>

#include <sqlite3.h>

namespace korvel::db {

namespace {

constexpr const char* kClosedMessage = "database connection is closed";

// The kind of an SQLite result code: a file that is no database, or a
// damaged one, is Damaged.
ErrorKind sqlite_kind(int rc) {
    const int code = rc & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? ErrorKind::Damaged : ErrorKind::Other;
}

Error sqlite_error(sqlite3* db, int rc) {
    return Error(sqlite_kind(db ? sqlite3_errcode(db) : rc), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// The tables and indexes of "korvel.db". Columns that later versions added to
// older databases are not here: the migrations below add them, to new and old
// files alike, so every database ends with the same columns.
//
// idx_copy_tasks_job_status serves every read of one job's copies by status
// (so the planner never walks every copy of one status in the database for
// one job) and the job list's one pass over all counters, which it answers
// from the index alone (file_size rides along). A stored database gets it at
// its next opening.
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
CREATE INDEX IF NOT EXISTS idx_copy_tasks_job_status ON copy_tasks(job_id, status, file_size);
CREATE INDEX IF NOT EXISTS idx_hash_records_task_id ON hash_records(task_id);
CREATE INDEX IF NOT EXISTS idx_error_log_timestamp ON error_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_error_log_severity ON error_log(severity);
CREATE INDEX IF NOT EXISTS idx_error_log_job_id ON error_log(job_id);
CREATE INDEX IF NOT EXISTS idx_error_log_code ON error_log(error_code);
)sql";

// Columns added since the first release, in the order they were introduced.
// They run on every open: on a current database each fails with a duplicate
// column, which is expected; one that fails for another reason (a locked or
// read-only file) is simply tried again at the next start.
constexpr std::array<const char*, 20> kMigrations{
    "ALTER TABLE copy_tasks ADD COLUMN hash_md5 TEXT",
    "ALTER TABLE copy_tasks ADD COLUMN hash_xxh128 TEXT",
    "ALTER TABLE copy_tasks ADD COLUMN hash_xxh3 TEXT",
    "ALTER TABLE copy_tasks ADD COLUMN retry_note TEXT",
    "ALTER TABLE jobs ADD COLUMN config_json TEXT",
    "ALTER TABLE jobs ADD COLUMN camera_brand TEXT DEFAULT ''",
    "ALTER TABLE jobs ADD COLUMN camera_model TEXT DEFAULT ''",
    "ALTER TABLE jobs ADD COLUMN reel_name TEXT DEFAULT ''",
    "ALTER TABLE jobs ADD COLUMN clip_count INTEGER DEFAULT 0",
    "ALTER TABLE jobs ADD COLUMN first_clip TEXT DEFAULT ''",
    "ALTER TABLE jobs ADD COLUMN last_clip TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN resolution TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN frame_rate TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN codec TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN color_space TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN bit_depth INTEGER DEFAULT 0",
    "ALTER TABLE copy_tasks ADD COLUMN timecode_start TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN media_duration REAL DEFAULT 0",
    "ALTER TABLE copy_tasks ADD COLUMN thumbnail_path TEXT DEFAULT ''",
    "ALTER TABLE copy_tasks ADD COLUMN proxy_path TEXT DEFAULT ''",
};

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
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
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
        KTRY(conn->execute_batch(nested_ ? fmt::format("RELEASE {}", kSavepoint) : std::string("COMMIT")));
        conn_ = nullptr;
        return ok();
    }
    conn_ = nullptr;
    if (nested_) return conn->execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint));
    return conn->execute_batch("ROLLBACK");
}

Status Transaction::commit() { return finish(true); }

Status Transaction::rollback() { return finish(false); }

// Connection ------------------------------------------------------------------

Result<Connection> Connection::open(std::string_view path, int flags) {
    if (const auto nul = path.find('\0'); nul != std::string_view::npos)
        return fail("database path contains a NUL byte at position {}", nul);
    const std::string c_path(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Error Connection::closed_error() const { return Error(kClosedMessage); }

Status Connection::execute_batch(std::string_view sql) {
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
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return fail(sqlite_error(db_, SQLITE_ERROR));
    if (!raw) return fail("SQL text holds no statement");
    Statement stmt(raw, db_);
    // A second statement in the text would be silently dropped; refuse it.
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (used < sql.size()) {
        sqlite3_stmt* extra = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.size() - used), &extra, nullptr);
        if (extra) sqlite3_finalize(extra);
        if (rc != SQLITE_OK || extra) return fail("SQL text holds more than one statement");
    }
    return stmt;
}

Result<Transaction> Connection::transaction(Begin mode) {
    if (!db_) return fail(closed_error());
    if (sqlite3_get_autocommit(db_) == 0) {
        KTRY(execute_batch(fmt::format("SAVEPOINT {}", kSavepoint)));
        return Transaction(this, true);
    }
    KTRY(execute_batch(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(this, false);
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (!db_) return fail(closed_error());
    if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK)
        return fail(sqlite_error(db_, SQLITE_ERROR));
    return ok();
}

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::uint64_t Connection::changes() const {
    return db_ ? static_cast<std::uint64_t>(sqlite3_changes64(db_)) : 0;
}

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : kClosedMessage; }

// Opening "korvel.db" ---------------------------------------------------------

bool is_damage(const Error& error) { return error.is(ErrorKind::Damaged); }

Result<Connection> init_database(std::string_view path) {
    Connection conn = KTRY(Connection::open(path, Connection::kDefaultOpenFlags));

    // Each its own batch; journal_mode answers a row, which is of no interest.
    KTRY(conn.execute_batch("PRAGMA journal_mode=WAL;"));
    KTRY(conn.execute_batch("PRAGMA synchronous=NORMAL;"));
    KTRY(conn.execute_batch("PRAGMA foreign_keys=ON;"));
    KTRY(conn.set_busy_timeout(std::chrono::milliseconds(5000)));

    // All or nothing: a schema that fails half-way must not leave a database
    // with some tables and not others. Deferred, so that opening a current
    // database (where nothing is created) takes no write lock.
    {
        Transaction tx = KTRY(conn.transaction(Connection::Begin::Deferred));
        KTRY(conn.execute_batch(kSchema));
        KTRY(tx.commit());
    }

    for (const char* migration : kMigrations) (void)conn.execute_batch(migration);

    return conn;
}

}  // namespace korvel::db
