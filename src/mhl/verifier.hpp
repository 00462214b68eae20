// Proving after the fact that a media root still matches its ASC MHL
// history: the chain check (every manifest named in the chain still has the
// C4 ID — or, in older chains, the SHA-256 — that the chain records) and the
// file check (every listed file hashed again and compared).
//
// A folder holding "ascmhl" is verified in directory mode; a ".mhl" file in
// manifest mode (its files only, no chain). Histories of other tools are read
// too: every standard digest format is checked (C4 and SHA-1 included) and
// nested histories (named by <hashlistreference> or found below the root)
// are verified with their parent. Problems with a chain line or a file are issues in the report and
// the run goes on; a problem that leaves nothing to verify ends the run with
// an error text instead.
//
// The verifier blocks, touches no shared state and writes nothing; the
// command layer runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mhl/format.hpp"
#include "mhl/verify_records.hpp"
#include "util/result.hpp"

namespace korvel::mhl::verifier {

// The whole run: "Path does not exist: {}", "Path must be a directory
// containing ascmhl/ or a .mhl file: {}", and the errors of the two modes.
Result<MhlVerifyReport> verify_mhl_path(const std::filesystem::path& path, const MhlVerifyOptions& options);

// Directory mode, without `durationSecs` and `success`.
//
// Files are judged as the standard judges them: each digest against the
// file's first original in the history (followed back through renames), so
// a file replaced after it was sealed fails even when a newer generation
// recorded its new digest; a digest recorded "failed" is never a reference.
// A path that a later generation renamed away (<previousPath>) is not
// expected on disk.
//
// Unless only the chain is checked, every history verified is also searched
// for files present below its root that no generation lists: each is a
// `notInHistory` issue and fails the verdict, as it does for other ASC MHL
// tools. Left out of that search: what the newest generation's ignore
// patterns and the standard's defaults cover (mhl/ignore_rules.hpp), the
// "ascmhl" folders, and folders holding a history of their own (verified
// with theirs). A history one of whose manifests cannot be read is not
// searched: what it lists is not known, and its chain issue already fails
// the verdict. Folders that cannot be listed are passed over, as the
// standard tools pass them over.
//
// The files checked by default are every path any generation lists, each
// as the newest generation listing it lists it; with `generation` or
// `verifyAllGenerations`, the chosen generations' own listings. Nested
// histories are verified with this one: those named by <hashlistreference>
// and any other "ascmhl" folder found by walking the folder tree.
//
// What cannot be read is reported, not fatal, wherever something else can
// still be checked: a lost or unreadable manifest is its chain issue (and
// the other generations are checked), one that reads but does not parse a
// `chainError` of its own, an empty chain file (or one without entries) a `chainError`
// after which the nested histories are still verified. Errors that end the
// run: "No ascmhl/ directory found in: {}", "No ascmhl_chain.xml found in:
// {}", "Failed to read chain file: {}", "Error parsing chain XML at position
// {}: {}" (the parser's reason quoted), "Generation {} not found in MHL
// chain".
Result<MhlVerifyReport> verify_directory(const std::filesystem::path& root, const MhlVerifyOptions& options);

// One file to check: its path as listed and the digest expected per format.
struct ExpectedFile {
    std::string listed_path;
    std::map<HashFormat, std::string> expected;
    // Why `expected` is empty, for the issue's message.
    std::string nothing_to_check;
};

// The file check of one manifest's files (adds to the counts, appends
// issues). `generation` 0 or absent is written as null; `rel_prefix` is put
// before the listed path in issues (for nested histories).
void verify_manifest_entries(const std::filesystem::path& media_root, const std::string& manifest_path,
                             std::optional<std::uint32_t> generation, std::span<const ExpectedFile> files,
                             MhlVerifySummary& summary, std::vector<MhlVerifyIssue>& issues,
                             const std::string& rel_prefix = {});

// Hashes a file once in every requested format (C4 and SHA-1 included): one
// read pass of the hash engine in reads of 4 MiB, from the medium rather
// than from cached pages where the system allows.
Result<std::map<HashFormat, std::string>> hash_file_formats(const std::filesystem::path& path,
                                                            std::span<const HashFormat> formats);

}  // namespace korvel::mhl::verifier
