/*
 * Stores coded errors as rows of the table error_log, and queries, counts, resolves and deletes
 * them. A filter arrives as JSON, becomes a typed struct, then SQL text plus a list of values,
 * which query_error_log binds by position before it reads the rows back by column number. The
 * SELECT list in build_error_log_query and the reads in read_entry therefore have to change
 * together. A failed database call is wrapped in a fixed context text, except in the summary,
 * where a failed count becomes 0.
 */
#include "store/error_log.hpp"

#include <algorithm>
#include <limits>

#include "version/version.hpp"

namespace korvel::error_log {

namespace {

constexpr const char* kWhat = "struct ErrorLogFilter";

// An absent text becomes an explicit JSON null, so its key stays in the object.
json::OJson text_or_null(const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); }

// Reads one array position as an optional T and attaches the index to a failure, so the message
// tells which position was wrong.
template <class T>
Result<std::optional<T>> element(const json::Json& array, std::size_t index) {
    auto r = json::read<std::optional<T>>(array[index]);
    if (!r) return fail(json::at_index(r.error(), index));
    return r;
}

// The length is settled before any element is read, so the fixed indexes 0 to 5 are in range: five
// values fail the first check, seven the second.
Result<ErrorLogFilter> from_array(const json::Json& a) {
    if (a.size() < 6) return fail(json::invalid_length(a.size(), fmt::format("{} with 6 elements", kWhat)));
    if (a.size() > 6) return fail(json::invalid_length(a.size(), "fewer elements in array"));
    ErrorLogFilter f;
    f.severity = KTRY(element<std::string>(a, 0));
    f.category = KTRY(element<std::string>(a, 1));
    f.job_id = KTRY(element<std::string>(a, 2));
    f.resolved = KTRY(element<bool>(a, 3));
    f.limit = KTRY(element<std::uint64_t>(a, 4));
    f.offset = KTRY(element<std::uint64_t>(a, 5));
    return f;
}

// Columns 0 to 11 follow the SELECT list of build_error_log_query. A NULL is accepted in
// context_json, job_id, resolved_at and app_version; in any other column it fails the read.
Result<ErrorLogEntry> read_entry(const db::Statement& row) {
    ErrorLogEntry e;
    e.id = KTRY(row.get<std::int64_t>(0));
    e.timestamp = KTRY(row.get<std::string>(1));
    e.error_code = KTRY(row.get<std::string>(2));
    e.severity = KTRY(row.get<std::string>(3));
    e.category = KTRY(row.get<std::string>(4));
    e.module = KTRY(row.get<std::string>(5));
    e.message = KTRY(row.get<std::string>(6));
    e.context_json = KTRY(row.get<std::optional<std::string>>(7));
    e.job_id = KTRY(row.get<std::optional<std::string>>(8));
    e.resolved = KTRY(row.get<bool>(9));
    e.resolved_at = KTRY(row.get<std::optional<std::string>>(10));
    e.app_version = KTRY(row.get<std::optional<std::string>>(11));
    return e;
}

// A failure at any point, from preparing the text to reading the value, is dropped here and looks
// the same as a count of 0.
std::int64_t count_or_zero(db::Connection& conn, const char* sql) {
    auto r = conn.query_value<std::int64_t>(sql);
    return r ? *r : 0;
}

}  // namespace

json::OJson ErrorLogEntry::to_json() const {
    json::OJson out = json::OJson::object();
    out["id"] = id;
    out["timestamp"] = timestamp;
    out["errorCode"] = error_code;
    out["severity"] = severity;
    out["category"] = category;
    out["module"] = module;
    out["message"] = message;
    // Goes out as a string that holds JSON text, not as a nested object.
    out["contextJson"] = text_or_null(context_json);
    out["jobId"] = text_or_null(job_id);
    out["resolved"] = resolved;
    out["resolvedAt"] = text_or_null(resolved_at);
    out["appVersion"] = text_or_null(app_version);
    return out;
}

Result<ErrorLogFilter> ErrorLogFilter::from_json(const json::Json& value) {
    if (value.is_array()) return from_array(value);
    const json::Fields f = KTRY(json::Fields::of(value, kWhat));
    ErrorLogFilter out;
    out.severity = KTRY(f.maybe<std::string>("severity"));
    out.category = KTRY(f.maybe<std::string>("category"));
    out.job_id = KTRY(f.maybe<std::string>("jobId"));
    out.resolved = KTRY(f.maybe<bool>("resolved"));
    out.limit = KTRY(f.maybe<std::uint64_t>("limit"));
    out.offset = KTRY(f.maybe<std::uint64_t>("offset"));
    return out;
}

json::OJson ErrorLogSummary::to_json() const {
    json::OJson out = json::OJson::object();
    out["total"] = total;
    out["critical"] = critical;
    out["error"] = error;
    out["warning"] = warning;
    out["info"] = info;
    out["unresolved"] = unresolved;
    return out;
}

// With severity "error" and resolved false, the text gains " AND severity = ?1 AND resolved = ?2"
// and params holds "error" and 0.
ErrorLogQuery build_error_log_query(const ErrorLogFilter& filter) {
    ErrorLogQuery q;
    // The condition 1=1 lets each later one start with AND, whether or not another came before it.
    q.sql =
        "SELECT id, timestamp, error_code, severity, category, module, message, context_json, job_id, "
        "resolved, resolved_at, app_version FROM error_log WHERE 1=1";
    // The value is pushed before the number is formatted, so the new size is already the 1-based
    // parameter number.
    const auto add = [&q](const char* condition, db::Value value) {
        q.params.push_back(std::move(value));
        q.sql += fmt::format(" AND {} = ?{}", condition, q.params.size());
    };
    if (filter.severity) add("severity", *filter.severity);
    if (filter.category) add("category", *filter.category);
    if (filter.job_id) add("job_id", *filter.job_id);
    // Value has no bool alternative, so the flag is bound as the integer 1 or 0.
    if (filter.resolved) add("resolved", std::int64_t{*filter.resolved ? 1 : 0});
    q.sql += " ORDER BY timestamp DESC";

    // The only numbers written into the text: both clamped, so neither can
    // carry anything but digits, and the offset stays within SQLite's integers.
    const std::uint64_t limit = std::min(filter.limit.value_or(kDefaultLimit), kMaxLimit);
    // The largest unsigned offset, 18446744073709551615, comes down to 9223372036854775807. In the
    // same way a limit of 5000 becomes 1000, while a limit of 0 stays 0 and selects no rows.
    const std::uint64_t offset =
        std::min<std::uint64_t>(filter.offset.value_or(0),
                                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    q.sql += fmt::format(" LIMIT {} OFFSET {}", limit, offset);
    return q;
}

// The INSERT does not name timestamp or resolved, so their first values come from the table's own
// definition. An absent job id or context is bound as NULL.
Result<std::int64_t> log_error(db::Connection& conn, const KorvelError& error, std::string_view module,
                               const std::optional<std::string>& job_id, const std::optional<json::OJson>& context) {
    std::optional<std::string> context_text;
    if (context) context_text = json::dump(*context);

    const std::string version = version::VersionInfo::current().version;
    // The coded text says what failed; the cause beneath says why, after it.
    std::string message = error.message();
    // An empty cause text is left out, so a message does not end in a bare ": ".
    if (const Error* cause = error.source(); cause && !cause->top_message().empty())
        message += ": " + cause->top_message();
    auto inserted = conn.execute(
        "INSERT INTO error_log (error_code, severity, category, module, message, context_json, job_id, "
        "app_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        error.code(), error.severity(), error.category(), module, message, context_text, job_id, version);
    if (!inserted) return fail(Error("Failed to insert error log entry", std::move(inserted).error()));
    // Belongs to the row above only while nothing else inserts on this connection, hence the lock
    // the caller holds for the whole call.
    return conn.last_insert_rowid();
}

// Answers the complete list or an error: a failure in a later row discards the entries read before
// it.
Result<std::vector<ErrorLogEntry>> query_error_log(db::Connection& conn, const ErrorLogFilter& filter) {
    const ErrorLogQuery q = build_error_log_query(filter);
    auto stmt = conn.prepare(q.sql);
    if (!stmt) return fail(Error("Failed to prepare error_log query", std::move(stmt).error()));
    for (std::size_t i = 0; i < q.params.size(); ++i) {
        // The vector counts from 0, SQLite's parameters from 1.
        auto bound = stmt->bind_value(static_cast<int>(i + 1), q.params[i]);
        if (!bound) return fail(Error("Failed to query error_log", std::move(bound).error()));
    }
    std::vector<ErrorLogEntry> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(Error("Failed to query error_log", std::move(row).error()));
        if (!*row) return out;
        auto entry = read_entry(*stmt);
        if (!entry) return fail(Error("Failed to read error_log rows", std::move(entry).error()));
        out.push_back(std::move(*entry));
    }
}

// A row whose severity is none of the four words still counts in total, so the four need not add
// up to it.
ErrorLogSummary error_log_summary(db::Connection& conn) {
    ErrorLogSummary s;
    s.total = count_or_zero(conn, "SELECT COUNT(*) FROM error_log");
    s.critical = count_or_zero(conn, "SELECT COUNT(*) FROM error_log WHERE severity = 'critical'");
    s.error = count_or_zero(conn, "SELECT COUNT(*) FROM error_log WHERE severity = 'error'");
    s.warning = count_or_zero(conn, "SELECT COUNT(*) FROM error_log WHERE severity = 'warning'");
    s.info = count_or_zero(conn, "SELECT COUNT(*) FROM error_log WHERE severity = 'info'");
    s.unresolved = count_or_zero(conn, "SELECT COUNT(*) FROM error_log WHERE resolved = 0");
    return s;
}

// SQLite counts matched rows, so resolving an entry a second time also answers true, and moves
// resolved_at to the present.
Result<bool> resolve_error_entry(db::Connection& conn, std::int64_t id) {
    auto changed = conn.execute("UPDATE error_log SET resolved = 1, resolved_at = datetime('now') WHERE id = ?1", id);
    if (!changed) return fail(Error("Failed to resolve error log entry", std::move(changed).error()));
    return *changed > 0;
}

Result<std::uint64_t> clear_error_log(db::Connection& conn, std::optional<std::uint32_t> days) {
    // 30 days binds the modifier "-30 days". The comparison is between texts and follows time for
    // timestamps in datetime's own format. A number that takes the date out of SQLite's range
    // makes datetime NULL, and then no row matches.
    if (days) {
        auto deleted =
            conn.execute("DELETE FROM error_log WHERE timestamp < datetime('now', ?1)", fmt::format("-{} days", *days));
        if (!deleted) return fail(Error("Failed to clear old error log entries", std::move(deleted).error()));
        return *deleted;
    }
    auto deleted = conn.execute("DELETE FROM error_log");
    if (!deleted) return fail(Error("Failed to clear all error log entries", std::move(deleted).error()));
    return *deleted;
}

}  // namespace korvel::error_log
