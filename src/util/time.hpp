// Time texts: database, RFC 3339, report and file-name stamps.
#pragma once

#include <chrono>
#include <string>

namespace korvel::timestamp {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "YYYY-MM-DD HH:MM:SS" in UTC, the form of SQLite's datetime('now').
std::string sqlite_utc(TimePoint t);
std::string sqlite_utc_now();

// RFC 3339 in UTC with the offset written as "+00:00" (never "Z").
// Fractional seconds only when not zero, as 3, 6 or 9 digits, the fewest
// that keep every non-zero digit: 2025-03-01T10:15:30.120+00:00.
std::string rfc3339_utc(TimePoint t);
std::string rfc3339_utc_now();

// Local time "%Y-%m-%d %H:%M:%S" (report footers, rushes-log generation time).
std::string local_datetime(TimePoint t);
// Local time "%Y%m%d-%H%M%S" (file-name stamp of the diagnostic bundle).
std::string local_file_stamp(TimePoint t);
// UTC "%Y-%m-%d_%H%M%S" (stamp of the hash-list manifests).
std::string utc_manifest_stamp(TimePoint t);

// strftime over the UTC or the local calendar fields of `t` (whole seconds).
std::string format_utc(TimePoint t, const char* strftime_format);
std::string format_local(TimePoint t, const char* strftime_format);

}  // namespace korvel::timestamp
