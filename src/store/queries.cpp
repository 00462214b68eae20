/*
 * Picks the row-count statement for a table name and gathers the repeated statements into one
 * constant list that callers walk through a span. Nothing here runs SQL: both functions hand out
 * views of static text, valid for the whole run.
 */
#include "store/queries.hpp"

#include <array>

namespace korvel::queries {

std::string_view count_rows_of(std::string_view table) {
    // The match is exact and case-sensitive: "jobs" gives kCountJobs, "Jobs" falls through to the
    // empty view. SQL cannot bind a table name as a parameter, so each table has its own text.
    if (table == "jobs") return kCountJobs;
    if (table == "copy_tasks") return kCountCopyTasks;
    if (table == "volumes") return kCountVolumes;
    if (table == "hash_records") return kCountHashRecords;
    if (table == "error_log") return kCountErrorLog;
    return {};
}

namespace {

// The size must equal the number of entries: a larger one would add entries with empty SQL. The
// kept counters are read from a temporary table, so that entry prepares only where kCountersSetup
// has run on the connection.
constexpr std::array<NamedQuery, 28> kRepeated{{
    {"job list", kJobList},
    {"job counters", kJobStatusTotals},
    {"job source totals", kJobSourceTotals},
    {"job seals", kJobSeals},
    {"every job's counters", kAllJobStatusTotals, true},
    {"the kept counters of one job", kCountersReadJob},
    {"interrupted tasks", kInterruptedTasks},
    {"a page of a job's tasks", kTasksPage},
    {"a job's tasks of one status", kTasksOfStatus},
    {"a page of a job's task paths", kTaskPathsPage},
    {"a page of a job's finished tasks", kFinishedTasksPage},
    {"a page of a job's done sources", kDoneSourcesPage},
    {"active copies of a terminated job", kFailActiveTasks},
    {"report dates", kReportDates},
    {"day report jobs", kDayReportJobs},
    {"report job", kReportJob},
    {"report tasks", kReportTasks},
    {"report job log", kReportJobLog},
    {"rushes log jobs", kRushesJobs},
    {"rushes log sources", kRushesSources},
    {"rushes log destinations", kRushesDestinations},
    {"rushes log sealed copies", kRushesSealedCopies},
    {"rushes log metadata", kRushesMetadata},
    {"error log page",
     "SELECT id, timestamp, error_code, severity, category, module, message, context_json, "
     "job_id, resolved, resolved_at, app_version FROM error_log WHERE 1=1 AND job_id = ?1 "
     "ORDER BY timestamp DESC LIMIT 100 OFFSET 0"},
    {"error log summary", "SELECT COUNT(*) FROM error_log WHERE severity = 'critical'"},
    {"bundle recent jobs", kBundleRecentJobs},
    {"bundle failed tasks", kBundleFailedTasks},
    {"bundle task summary", kBundleTaskSummary},
}};

}  // namespace

std::span<const NamedQuery> repeated_queries() { return kRepeated; }

}  // namespace korvel::queries
