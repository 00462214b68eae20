/*
 * Opens a fresh database in a temporary folder and runs the seed script over it, turning each
 * failure into an exception so that no test goes on with a half-filled store. Golden files are
 * read from, or rewritten in, the same fixture folder as the seed.
 */
#include "report/seeded_db.hpp"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvel::test {

std::filesystem::path report_fixture(std::string_view name) {
    return std::filesystem::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "report" / name;
}

timestamp::TimePoint golden_now() {
    using namespace std::chrono;
    return sys_days(year(2026) / March / 2) + hours(16) + minutes(5) + seconds(9);
}

SeededDb::SeededDb() {
    auto conn = db::init_database((dir_ / "korvel.db").string());
    if (!conn) throw std::runtime_error(conn.error().chain());
    conn_ = std::move(*conn);
    const std::string seed = read_file(report_fixture("seed.sql"));
    // An empty text counts as a missing seed, because running it would leave the tables without
    // rows.
    if (seed.empty()) throw std::runtime_error("the report seed fixture is missing");
    exec(seed);
}

void SeededDb::exec(std::string_view sql) {
    auto done = conn_.execute_batch(sql);
    if (!done) throw std::runtime_error(done.error().chain());
}

void expect_golden(std::string_view name, const std::string& actual) {
    const auto path = report_fixture(name);
    const char* update = std::getenv("KORVEL_UPDATE_GOLDEN");
    // Rewriting returns before the comparison, so such a run reports no differences.
    if (update && std::string_view(update) == "1") {
        write_file(path, actual);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << name;
    EXPECT_EQ(actual, read_file(path)) << "rendering differs from golden file " << name;
}

}  // namespace korvel::test
