// Shared helpers of the hash-list suites: the reference histories, schema
// validation through xmllint, and small builders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/subprocess.hpp"

namespace korvel::mhl::test {

namespace fs = std::filesystem;

// The ASC MHL reference data kept in the project (schemas and histories
// written by a standard tool). KORVEL_ASCMHL_FIXTURES overrides where it is looked for.
inline fs::path fixtures_dir() {
    if (const char* env = std::getenv("KORVEL_ASCMHL_FIXTURES"); env && *env) return env;
    return fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ascmhl";
}

inline fs::path manifest_xsd() { return fixtures_dir() / "xsd" / "ASCMHL.xsd"; }
inline fs::path chain_xsd() { return fixtures_dir() / "xsd" / "ASCMHLDirectory__combined.xsd"; }

// Copies one of the reference histories into `dest` and answers the copy's
// media root (for example histories/01_gen1_multiformat/A001).
inline fs::path copy_history(const std::string& folder, const fs::path& dest) {
    const fs::path from = fixtures_dir() / "histories" / folder;
    EXPECT_TRUE(fs::exists(from)) << "reference history missing: " << from;
    fs::copy(from, dest / folder, fs::copy_options::recursive);
    return dest / folder;
}

// xmllint's verdict on `file` against `xsd`: empty when valid, else its output.
inline std::string schema_problems(const fs::path& file, const fs::path& xsd) {
    auto out = subprocess::run_process({"xmllint", "--noout", "--nonet", "--schema", xsd.string(), file.string()});
    if (!out) return "xmllint could not be started: " + out.error().top_message();
    if (out->success()) return {};
    return out->stderr_bytes.empty() ? "xmllint failed" : out->stderr_bytes;
}

}  // namespace korvel::mhl::test
