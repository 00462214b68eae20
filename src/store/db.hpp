// The job database: a small RAII layer over the SQLite C API and the opening
// of "korvel.db" with its schema.
//
// Every failure carries SQLite's own message as its text. Values always travel
// as bound parameters (?1, ?2, ...), never inside the SQL text. Column reads
// are strict: a NULL or a value of another storage class than the one asked
// for is an error, never a silent default.
//
// A Connection is used by one thread at a time (it is opened without SQLite's
// per-connection mutex); the program shares its single connection as a
// SharedConnection and locks it around every step.
//
// Prepared statements are kept: a statement that goes out of scope is reset,
// its bindings cleared, and handed back to its connection, which gives it out
// again for the same SQL text instead of compiling that text once more (a
// run of many small files changes tens of thousands of rows with a handful of
// statements, and compiling each would cost more than running it). A kept
// statement holds no lock and no read of the database; the connection keeps
// the most recently used ones, a bounded number.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/locked.hpp"
#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel::db {

// One SQL value as a parameter: NULL, a 64-bit integer, a real or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };
std::string_view column_type_name(ColumnType type);

// The failure of a single-row read that found no row: kind NotFound, this
// text. Callers tell it by its kind.
inline constexpr const char* kNoRowsMessage = "query returned no rows";
inline Error no_rows_error() { return Error(ErrorKind::NotFound, kNoRowsMessage); }

class Connection;
class StatementCache;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A prepared statement. It must not outlive the Connection that made it.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding by parameter number: `index` is the N of ?N (1-based).
    Status bind_null(int index);
    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_value(int index, const Value& value);

    // Any supported C++ value: integers (an unsigned one above the signed
    // 64-bit range fails), bool (1 or 0), floating point, texts, Value,
    // std::nullopt and std::optional<...> (absent binds NULL).
    template <class T>
    Status bind(int index, const T& value);

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status st = ok();
        ((st = st ? bind(++index, args) : st), ...);
        return st;
    }

    // Runs the statement one step: true when a row is ready to read, false
    // when the statement has finished.
    Result<bool> step();
    // Steps until the statement has finished (rows it answers are passed over).
    Status run();
    // Makes the statement ready to run again; bindings stay.
    void reset();
    void clear_bindings();

    // Columns of the current row, counted from 0.
    int column_count() const;
    std::string column_name(int column) const;
    ColumnType column_type(int column) const;

    // Strict reads of the current row. Supported T: std::int64_t, std::int32_t,
    // std::uint64_t, std::uint32_t (an integer value, range-checked), bool (an
    // integer, true when not 0), double (an integer or a real), std::string (a
    // text), and std::optional of each (NULL gives nullopt).
    template <class T>
    Result<T> get(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, StatementCache* cache, std::string sql)
        : stmt_(stmt), db_(db), cache_(cache), sql_(std::move(sql)) {}
    // Finalizes the statement, or hands it back to the connection's cache.
    void release() noexcept;

    // "column 2 (`source_path`): <detail>"
    Error column_error(int column, std::string_view detail) const;
    Result<std::int64_t> read_integer(int column) const;
    Result<double> read_real(int column) const;
    Result<std::string> read_text(int column) const;
    Error last_error() const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    StatementCache* cache_ = nullptr;  // where it goes back to; none: finalized
    std::string sql_;                  // its text, the cache's key
};

// A transaction that rolls back when it leaves scope without commit(). Begun
// inside another transaction it is a savepoint of that one, so a store
// operation that guards its own statements still works within a caller's
// larger transaction. The Connection must stay where it is (not be moved)
// while a Transaction on it lives.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    // Rolls back now (the destructor then does nothing).
    Status rollback();

private:
    friend class Connection;
    Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
    Status finish(bool commit);
    Connection* conn_;
    bool nested_;
};

class Connection {
public:
    // read-write, create, URI file names, no per-connection mutex
    static constexpr int kDefaultOpenFlags = 0x8046;

    // Opens (and with the create flag, creates) the database file. Fails with
    // SQLite's message; a path with a NUL byte fails before SQLite is asked.
    static Result<Connection> open(std::string_view path, int flags = kDefaultOpenFlags);

    // A closed connection: every operation on it fails.
    Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }

    // Runs a batch of statements separated by semicolons, without parameters.
    // The kept statements are compiled afresh afterwards (the batch may have
    // changed the schema).
    Status execute_batch(std::string_view sql);

    // Prepares exactly one statement; trailing SQL other than white space or
    // comments fails.
    // Statements of the same text are kept and given out again (see above).
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds the arguments to ?1, ?2, ..., runs to the end and
    // answers the number of rows changed.
    template <class... Args>
    Result<std::uint64_t> execute(std::string_view sql, const Args&... args) {
        Statement stmt = KTRY(prepare(sql));
        KTRY(stmt.bind_all(args...));
        KTRY(stmt.run());
        return changes();
    }

    // The first column of the first row, read strictly as T; no row fails
    // with no_rows_error().
    template <class T, class... Args>
    Result<T> query_value(std::string_view sql, const Args&... args) {
        Statement stmt = KTRY(prepare(sql));
        KTRY(stmt.bind_all(args...));
        const bool row = KTRY(stmt.step());
        if (!row) return fail(no_rows_error());
        return stmt.get<T>(0);
    }

    // Immediate (the default) takes the write lock at once, so a writer never
    // fails half-way through for want of it; deferred takes it at the first
    // write, so a transaction that turns out to write nothing locks nothing.
    enum class Begin { Immediate, Deferred };
    Result<Transaction> transaction(Begin mode = Begin::Immediate);

    Status set_busy_timeout(std::chrono::milliseconds timeout);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::uint64_t changes() const;
    // Rows changed by every INSERT, UPDATE and DELETE since the connection
    // was opened (those rolled back too): unchanged means nothing written.
    std::int64_t total_changes() const;
    // Whether a transaction is open on the connection.
    bool in_transaction() const;
    // SQLite's message for the most recent failure on this connection.
    std::string error_message() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    Error closed_error() const;
    // Finalizes the kept statements and closes the database.
    void close() noexcept;
    // execute_batch without forgetting the kept statements: the transaction
    // statements, which change no schema.
    Status run_batch(std::string_view sql);
    friend class Transaction;

    sqlite3* db_ = nullptr;
    // On the heap: statements find it after the connection has moved.
    std::unique_ptr<StatementCache> cache_;
};

// The program's one connection, shared by every task and locked per step.
using SharedConnection = SharedLocked<Connection>;
inline SharedConnection share(Connection conn) { return make_shared_locked<Connection>(std::move(conn)); }

// The schema version of "korvel.db" this build writes (its PRAGMA
// user_version once opened): the number of the last migration.
inline constexpr std::int64_t kSchemaVersion = 5;

// Opens "korvel.db" at `path` (creating it when missing) for the program:
// write-ahead-log journal, synchronous NORMAL, foreign keys on, a 5 s busy
// timeout; then runs, in one transaction, the migrations the file has not run
// yet (a new file runs them all; one written before versions were counted,
// version 0, gains the tables, columns and indexes it lacks). Safe to run on
// every start; a file of a later release is opened as it is. Fails with
// SQLite's (or the path check's) message and no added context; a failed
// migration leaves the file unchanged.
Result<Connection> init_database(std::string_view path);

// A connection of its own to the file `conn` keeps, for reading only: with
// the write-ahead log it reads the last commit without waiting for a writer
// (a 5 s busy timeout for the rare moments a reader must). Fails when `conn`
// is closed or keeps no file (an in-memory database).
Result<Connection> open_reader(const Connection& conn);

// Folds the write-ahead log into the database file, so that the file alone
// holds every row (before the process ends).
Status checkpoint_log(Connection& conn);

// Whether a failure of init_database says the file is damaged (not a
// database, or a malformed one) rather than unreachable.
bool is_damage(const Error& error);

// Template members ------------------------------------------------------------

template <class T>
Status Statement::bind(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<U>::value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (std::is_same_v<U, Value>) {
        return bind_value(index, value);
    } else if constexpr (std::is_same_v<U, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t)) {
            if (value > static_cast<U>(std::numeric_limits<std::int64_t>::max()))
                return fail(ErrorKind::Refused, "integer {} for parameter ?{} is out of range", value, index);
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
        return bind_double(index, static_cast<double>(value));
    } else {
        static_assert(std::is_convertible_v<const U&, std::string_view>, "unsupported parameter type");
        return bind_text(index, std::string_view(value));
    }
}

template <class T>
Result<T> Statement::get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
        using Inner = typename T::value_type;
        if (column_type(column) == ColumnType::Null) return T{};
        return T(KTRY(get<Inner>(column)));
    } else if constexpr (std::is_same_v<T, bool>) {
        return KTRY(read_integer(column)) != 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text(column);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_real(column);
    } else {
        static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t> ||
                          std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>,
                      "unsupported column type");
        const std::int64_t v = KTRY(read_integer(column));
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
                return fail(column_error(column, fmt::format("integer {} is out of range for {}", v,
                                                             sizeof(T) == 8 ? "u64" : "u32")));
        } else if constexpr (sizeof(T) < sizeof(std::int64_t)) {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                return fail(column_error(column, fmt::format("integer {} is out of range for i32", v)));
        }
        return static_cast<T>(v);
    }
}

}  // namespace korvel::db
