// The records of an ASC MHL v2.0 history: one generation manifest and the
// lines of the chain file that lists every manifest of a media root.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mhl/format.hpp"

namespace korvel::mhl {

using TimePoint = std::chrono::system_clock::time_point;

// What one generation found for one file.
//   Original: the first record of a file (no earlier generation lists it);
//   Verified: the same digest as the file's first original;
//   Failed:   a different digest from the file's first original (changed
//             content: the standard has no state for a file replaced on
//             purpose, so an overwrite is recorded as a failure too).
enum class MhlHashAction { Original, Verified, Failed };
std::string_view action_text(MhlHashAction a);  // "original", "verified", "failed"
std::optional<MhlHashAction> action_from_text(std::string_view text);

// The kind of work that produced a generation.
enum class MhlProcessType { InPlace, Transfer, Flatten };
std::string_view process_text(MhlProcessType p);  // "in-place", "transfer", "flatten"

struct MhlAuthor {
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> role;
    bool operator==(const MhlAuthor&) const = default;
};

struct MhlCreatorInfo {
    std::string tool_name;
    std::string tool_version;
    std::vector<MhlAuthor> authors;
    // Always written (the standard requires the element); absent writes it empty.
    std::optional<std::string> hostname;
    std::optional<std::string> location;
    std::optional<std::string> comment;
    bool operator==(const MhlCreatorInfo&) const = default;
};

// One digest of one file.
struct MhlFileHash {
    std::string value;  // lowercase hex, or a C4 ID
    TimePoint hash_date;
    MhlHashAction action = MhlHashAction::Original;
    HashFormat format = HashFormat::XXH64;
};

// One file of a generation.
struct MhlHashEntry {
    std::string path;  // relative to the media root, "/" separated
    std::uint64_t size = 0;
    TimePoint last_modified;
    std::vector<MhlFileHash> hashes;
    // The file's name before this generation renamed it (<previousPath>).
    std::optional<std::string> previous_path;
};

// One manifest in memory.
struct MhlGeneration {
    MhlCreatorInfo creator;
    TimePoint creation_date;
    std::uint32_t sequence_nr = 1;  // names the file and the chain line; not in the manifest
    MhlProcessType process_type = MhlProcessType::Transfer;
    std::vector<std::string> ignore_patterns;
    std::vector<MhlHashEntry> hash_entries;  // in the order written
};

// One line of the chain: a manifest's file name inside "ascmhl" and the
// digest of its bytes. Histories are chained with C4 IDs; chains of older
// Korvel versions used SHA-256 hex, which is still read.
struct MhlChainEntry {
    std::string path;
    std::string hash;
    std::uint32_t sequence_nr = 0;
    HashFormat format = HashFormat::C4;  // C4 or SHA256
    bool operator==(const MhlChainEntry&) const = default;
};

}  // namespace korvel::mhl
