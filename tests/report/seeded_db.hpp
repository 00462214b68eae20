// The report tests' database: a real "korvel.db" in a temporary folder,
// filled from the seed fixture, and the golden files that its reports must
// render to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace korvel::test {

std::filesystem::path report_fixture(std::string_view name);

// The moment every golden footer shows: 2026-03-02 16:05:09 UTC, which is
// already 2026-03-03 in the zone the tests run in (Asia/Shanghai).
timestamp::TimePoint golden_now();

class SeededDb {
public:
    SeededDb();
    db::Connection& conn() { return conn_; }
    const TempDir& dir() const { return dir_; }
    // Runs test-only SQL on top of the seed.
    void exec(std::string_view sql);

private:
    TempDir dir_;
    db::Connection conn_;
};

// Compares `actual` with the golden file `name`; with KORVEL_UPDATE_GOLDEN=1
// in the environment the file is written instead.
void expect_golden(std::string_view name, const std::string& actual);

}  // namespace korvel::test
