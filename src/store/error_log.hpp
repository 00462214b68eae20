// The error log: the persistent record of coded errors in the table error_log.
//
// Every operation takes the open connection; the caller holds the shared
// connection's lock for the whole call. Failures carry a fixed context text
// with SQLite's error as its cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/coded_error.hpp"
#include "store/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::error_log {

// Rows a query answers when the filter names no limit, and the most it ever answers.
inline constexpr std::uint64_t kDefaultLimit = 200;
inline constexpr std::uint64_t kMaxLimit = 1000;

// One row as answered to the interface.
struct ErrorLogEntry {
    std::int64_t id = 0;
    std::string timestamp;
    std::string error_code;
    std::string severity;
    std::string category;
    std::string module;
    std::string message;
    std::optional<std::string> context_json;  // the stored JSON text itself
    std::optional<std::string> job_id;
    bool resolved = false;
    std::optional<std::string> resolved_at;
    std::optional<std::string> app_version;

    // {id, timestamp, errorCode, severity, category, module, message,
    // contextJson, jobId, resolved, resolvedAt, appVersion}; absent texts null.
    json::OJson to_json() const;
};

// Which rows a query answers. Every member is optional.
struct ErrorLogFilter {
    std::optional<std::string> severity;
    std::optional<std::string> category;
    std::optional<std::string> job_id;
    std::optional<bool> resolved;
    std::optional<std::uint64_t> limit;   // capped at kMaxLimit; absent: kDefaultLimit
    std::optional<std::uint64_t> offset;  // absent: 0

    // An object with the camelCase keys severity, category, jobId, resolved,
    // limit, offset (null counts as absent, unknown keys are skipped), or an
    // array of exactly six values in that order.
    static Result<ErrorLogFilter> from_json(const json::Json& value);
};

// Counts over the whole log.
struct ErrorLogSummary {
    std::int64_t total = 0;
    std::int64_t critical = 0;
    std::int64_t error = 0;
    std::int64_t warning = 0;
    std::int64_t info = 0;
    std::int64_t unresolved = 0;

    // {total, critical, error, warning, info, unresolved}
    json::OJson to_json() const;
};

// The statement a filter turns into: the SQL text with ?1, ?2, ... for the
// conditions present (in the order severity, category, job id, resolved) and
// the values to bind to them. Only the clamped limit and offset are written
// into the text itself.
struct ErrorLogQuery {
    std::string sql;
    std::vector<db::Value> params;
};
ErrorLogQuery build_error_log_query(const ErrorLogFilter& filter);

// Writes one row for `error`, logged by `module` (e.g. "workflow::offload"),
// with the running version: its message is the coded text followed by the
// failure beneath it, when the variant carries one, after ": ". Answers the
// new row's id.
Result<std::int64_t> log_error(db::Connection& conn, const KorvelError& error, std::string_view module,
                               const std::optional<std::string>& job_id, const std::optional<json::OJson>& context);

// The rows the filter selects, newest first.
Result<std::vector<ErrorLogEntry>> query_error_log(db::Connection& conn, const ErrorLogFilter& filter);

// The counts; one that cannot be read counts as 0, so this never fails.
ErrorLogSummary error_log_summary(db::Connection& conn);

// Marks one row resolved now. Answers whether a row with that id existed.
Result<bool> resolve_error_entry(db::Connection& conn, std::int64_t id);

// With a number of days, deletes the rows older than that many days (0: every
// row written before the current second); without, deletes every row.
// Answers the number of rows deleted.
Result<std::uint64_t> clear_error_log(db::Connection& conn, std::optional<std::uint32_t> days);

}  // namespace korvel::error_log
