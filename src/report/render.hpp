// Rendering the job and day reports as fixed-width plain text or as one
// self-contained HTML page, and storing a rendered report in the data
// folder's "reports".
//
// Rendering is pure: it reads only the record and the clock ("now", shown
// in local time as "%Y-%m-%d %H:%M:%S"); every other time is shown as stored
// (UTC). Widths, padding and truncation count Unicode scalar values, not
// bytes. Every text taken from a record is escaped where it goes into HTML,
// attributes included.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "report/report.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace korvel::report {

std::string render_day_report_txt(const DayReport& report);
std::string render_job_report_txt(const JobReport& report);
std::string render_day_report_html(const DayReport& report);
std::string render_job_report_html(const JobReport& report);

// The same with the moment that the footer shows.
std::string render_day_report_txt(const DayReport& report, timestamp::TimePoint now);
std::string render_job_report_txt(const JobReport& report, timestamp::TimePoint now);
std::string render_day_report_html(const DayReport& report, timestamp::TimePoint now);
std::string render_job_report_html(const JobReport& report, timestamp::TimePoint now);

// The text unchanged when it has at most `max` characters, otherwise its
// first `max` - 1 characters and "…".
std::string truncate_str(std::string_view text, std::size_t max);

// The stored file names: "day-report-{date}.{ext}" and
// "job-report-{jobId}.{ext}". A day name takes only a date "YYYY-MM-DD"; a
// job name only an id that is one plain file-name component. Anything else is
// refused, so no argument can name a file outside "reports".
Result<std::string> day_report_file_name(std::string_view date, std::string_view extension);
Result<std::string> job_report_file_name(std::string_view job_id, std::string_view extension);

// Makes the folder "reports" under `app_data_dir` (with missing parents;
// an existing one is fine), writes `content` to `file_name` there (created or
// replaced) and answers the file's full path. Fails with "Cannot create
// reports directory: {quoted folder}" or "Failed to write report: {quoted
// file}", the system's reason beneath; a file name that is not one plain
// component is refused before anything is made. Nothing is cleaned up after
// a failure.
Result<std::filesystem::path> save_report(const std::filesystem::path& app_data_dir, std::string_view file_name,
                                          std::string_view content);

// Writes `content` as the whole file at `path` (created or replaced) by
// export_target::write: never through a link, a FIFO or a device at the
// path. Fails with its refusals or "Cannot write {quoted path}: {reason}".
Status write_report_file(const std::filesystem::path& path, std::string_view content);

}  // namespace korvel::report
