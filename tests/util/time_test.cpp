/*
 * Checks how one fixed instant is written in each timestamp format, in UTC and in local time. The
 * tests add offsets to that instant and compare whole strings; the forms that read the clock can
 * be matched by shape alone. The local-time test changes the process's TZ setting, while the UTC
 * forms must not depend on it.
 */
#include "util/time.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace korvel::timestamp {
namespace {

using namespace std::chrono;

// 2025-03-01 10:15:30 UTC.
const TimePoint kBase = TimePoint(seconds(1740824130));

TEST(Timestamp, SqliteAndManifestFormsAreUtc) {
    EXPECT_EQ(sqlite_utc(kBase), "2025-03-01 10:15:30");
    EXPECT_EQ(sqlite_utc(kBase + milliseconds(999)), "2025-03-01 10:15:30");  // fraction dropped
    EXPECT_EQ(utc_manifest_stamp(kBase), "2025-03-01_101530");
    EXPECT_EQ(sqlite_utc(TimePoint(seconds(0))), "1970-01-01 00:00:00");
}

TEST(Timestamp, Rfc3339FractionHasTheFewestGroupsOfThree) {
    // Trailing groups of zeros are dropped, but zeros inside a group stay: 5 microseconds is
    // .000005, two groups, and a zero fraction loses its point as well.
    const std::pair<nanoseconds, const char*> cases[] = {
        {nanoseconds(0), "2025-03-01T10:15:30+00:00"},
        {milliseconds(120), "2025-03-01T10:15:30.120+00:00"},
        {microseconds(123456), "2025-03-01T10:15:30.123456+00:00"},
        {nanoseconds(123456789), "2025-03-01T10:15:30.123456789+00:00"},
        {microseconds(5), "2025-03-01T10:15:30.000005+00:00"},
        {nanoseconds(1), "2025-03-01T10:15:30.000000001+00:00"},
    };
    for (const auto& [frac, text] : cases)
        EXPECT_EQ(rfc3339_utc(kBase + duration_cast<TimePoint::duration>(frac)), text);
}

TEST(Timestamp, NowFormsHaveTheirShape) {
    EXPECT_TRUE(std::regex_match(sqlite_utc_now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(rfc3339_utc_now(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(Timestamp, LocalFormsFollowTheTimeZone) {
    // A fixed zone nine hours east of UTC, without relying on tzdata.
    ::setenv("TZ", "KST-9", 1);
    ::tzset();
    // POSIX counts zone offsets westward, so "KST-9" means UTC plus nine: 10:15:30 becomes
    // 19:15:30. tzset() makes the C library take up each new TZ value.
    EXPECT_EQ(local_datetime(kBase), "2025-03-01 19:15:30");
    EXPECT_EQ(local_file_stamp(kBase), "20250301-191530");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(local_datetime(kBase), "2025-03-01 10:15:30");
}

}  // namespace
}  // namespace korvel::timestamp
