// The records of an ASC MHL verification (mhl/verifier.hpp) and their
// JSON: the options a run is asked with, and the report it answers (its
// summary, the chain lines checked and the issues found).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mhl/format.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::mhl::verifier {

// The options of one run; JSON keys `chainOnly`, `verifyAllGenerations`,
// `generation`.
struct MhlVerifyOptions {
    // No file is hashed: directory mode checks the chain alone, manifest mode
    // only counts the manifest's files.
    bool chain_only = false;
    // Directory mode: every generation's files against that generation.
    bool verify_all_generations = false;
    // Directory mode: the files of the generation(s) with this number. Wins
    // over `verify_all_generations`.
    std::optional<std::uint32_t> generation;

    // An object (missing keys take their defaults, `generation` may be null)
    // or an array [chainOnly, verifyAllGenerations, generation] of at most
    // three values.
    static Result<MhlVerifyOptions> from_json(const json::Json& value);
};

// NotInHistory: a file present below a history's root that no generation
// lists (and that the history's ignore patterns do not cover).
enum class IssueKind { ChainMismatch, ChainError, UnsafePath, Missing, ReadError, HashMismatch, NotInHistory };
// "chainMismatch", "chainError", "unsafePath", "missing", "readError",
// "hashMismatch", "notInHistory"
std::string_view issue_kind_text(IssueKind kind);

struct MhlVerifyIssue {
    IssueKind kind = IssueKind::ReadError;
    std::string message;
    std::optional<std::uint32_t> generation;
    std::optional<std::string> rel_path;
    std::optional<std::string> manifest_path;
    std::optional<HashFormat> algorithm;  // written by its display name ("XXH64", "C4", ...)
    std::optional<std::string> expected;
    std::optional<std::string> actual;

    // Every key present, null where empty: kind, message, generation,
    // relPath, manifestPath, algorithm, expected, actual.
    json::OJson to_json() const;
};

// One chain line (or one reference to a nested history's manifest).
struct MhlChainCheckResult {
    std::uint32_t generation = 0;
    std::string manifest_path;
    std::string expected_hash;               // as the chain writes it
    std::optional<std::string> actual_hash;  // in the same form; absent when unreadable
    bool valid = false;
    std::optional<std::string> error;

    json::OJson to_json() const;
};

struct MhlVerifySummary {
    std::string path;
    std::string mode;  // "directory" or "manifest"
    bool success = false;
    bool chain_only = false;
    std::uint64_t chain_entries = 0;
    std::uint64_t chain_valid = 0;
    std::uint64_t chain_invalid = 0;
    std::uint64_t total_files = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t missing = 0;
    std::uint64_t errors = 0;  // unsafe paths, unreadable files, nothing to check against
    // Files present that no generation lists (not part of `totalFiles`).
    std::uint64_t not_in_history = 0;
    std::vector<std::uint32_t> verified_generations;
    double duration_secs = 0;

    // The starting summary: counts 0, success false.
    static MhlVerifySummary start(const std::filesystem::path& path, std::string mode, bool chain_only);
    // failed, missing, errors, not_in_history and chain_invalid all 0.
    bool computed_success() const;

    json::OJson to_json() const;
};

struct MhlVerifyReport {
    MhlVerifySummary summary;
    std::vector<MhlChainCheckResult> chain_results;
    std::vector<MhlVerifyIssue> issues;

    // {summary, chainResults, issues}
    json::OJson to_json() const;
};

}  // namespace korvel::mhl::verifier
