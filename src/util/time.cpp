/*
 * Turns system_clock time points into text in two steps: the time is broken into UTC or local
 * calendar fields, then strftime writes them. Those fields carry whole seconds only, so
 * rfc3339_utc works out the fraction itself and puts it between the strftime text and the offset.
 */
#include "util/time.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace korvel::timestamp {
namespace {

// Whole seconds since the epoch, rounded down (also before 1970).
std::time_t seconds_of(TimePoint t) {
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::tm utc_fields(TimePoint t) {
    const std::time_t s = seconds_of(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    return tm;
}

std::tm local_fields(TimePoint t) {
    // localtime_r need not read TZ by itself; do it once.
    static std::once_flag tz_once;
    std::call_once(tz_once, [] { ::tzset(); });
    const std::time_t s = seconds_of(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    return tm;
}

std::string strftime_of(const std::tm& tm, const char* format) {
    char buf[128];
    // strftime gives 0 when the text and its closing NUL do not fit in the 128 bytes, so a result
    // that is too long comes back as an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string format_utc(TimePoint t, const char* strftime_format) { return strftime_of(utc_fields(t), strftime_format); }

std::string format_local(TimePoint t, const char* strftime_format) {
    return strftime_of(local_fields(t), strftime_format);
}

std::string sqlite_utc(TimePoint t) { return format_utc(t, "%Y-%m-%d %H:%M:%S"); }
std::string sqlite_utc_now() { return sqlite_utc(Clock::now()); }

std::string rfc3339_utc(TimePoint t) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    // Flooring keeps this from going negative before 1970: 0.25 s before the epoch floors to -1 s
    // and leaves 750'000'000, written ".750".
    const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
    std::string out = format_utc(t, "%Y-%m-%dT%H:%M:%S");
    if (nanos != 0) {
        // 1'500'000 ns fails this test but passes the next and gives ".001500"; the zero padding
        // keeps each digit's place.
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(Clock::now()); }

std::string local_datetime(TimePoint t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }
std::string local_file_stamp(TimePoint t) { return format_local(t, "%Y%m%d-%H%M%S"); }
std::string utc_manifest_stamp(TimePoint t) { return format_utc(t, "%Y-%m-%d_%H%M%S"); }

}  // namespace korvel::timestamp
