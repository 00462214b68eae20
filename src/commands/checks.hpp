// Checks of a source and its destinations before an offload exists:
// scan_source_size, preflight_check, detect_conflicts and hash_file.
// preflight_check answers the destinations short of space, and fails, naming
// each one, when a destination cannot be written at all (a read-only file
// system, a folder the user may not write, a file where a folder must be).
//
// None of them reads or changes AppState. The size scan and the algorithm
// reader are also used when an offload is started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "hash/algorithm.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::commands {

struct SourceSizeInfo {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;

    // {totalFiles, totalBytes}
    json::OJson to_json() const;
};

// Counts the regular files below `source_path` and adds up their sizes,
// leaving out ignored entries (and everything below an ignored folder) and
// symbolic links. Failures: "Source path does not exist: {}", "Cannot read
// directory {}: {}" (the source or any folder below it), "No files found in
// source directory: {}". An entry whose type or size cannot be read is left
// out; an error while listing a folder ends that folder's listing.
Result<SourceSizeInfo> scan_source_size_inner(const std::string& source_path);

// A user-given algorithm name: upper-cased (full Unicode upper-casing), one
// of "XXH64", "XXH3", "XXH128", "SHA256", "SHA-256", "MD5"; nothing is trimmed.
std::optional<hash_engine::HashAlgorithm> parse_algorithm(std::string_view name);

// One destination of the space check whose volume lacks room (or could not
// be measured: zeros).
struct SpaceIssue {
    std::string path;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
    std::uint64_t deficit_bytes = 0;

    // {path, availableBytes, requiredBytes, deficitBytes}
    json::OJson to_json() const;
    bool operator==(const SpaceIssue&) const = default;
};

// The space check of several destinations. Destinations on one volume (one
// device number) share its free space, so their needs are added up before
// the comparison: each of them that falls short is listed with the volume's
// free space and the summed need. Destinations are listed in input order.
std::vector<SpaceIssue> check_destination_space(
    const std::vector<std::pair<std::filesystem::path, std::uint64_t>>& destinations);

// A source file that already exists at a destination.
struct FileConflict {
    std::string rel_path;
    std::uint64_t source_size = 0;
    std::optional<std::string> source_modified;  // UTC "%Y-%m-%d %H:%M:%S"
    std::string dest_path;
    std::uint64_t dest_size = 0;
    std::optional<std::string> dest_modified;
    bool same_size = false;
    std::optional<bool> same_hash;
    std::optional<std::string> source_hash;  // XXH64, lowercase hex
    std::optional<std::string> dest_hash;

    // {relPath, sourceSize, sourceModified, destPath, destSize, destModified,
    // sameSize, sameHash, sourceHash, destHash}
    json::OJson to_json() const;
};

void register_check_commands(Table& table);

}  // namespace korvel::commands
