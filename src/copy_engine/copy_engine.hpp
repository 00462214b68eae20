// Copying one source file to its destinations.
//
// copy_file_multi reads the source once; every chunk feeds the hashes and is
// written to one AtomicWriter per destination. Reading, each algorithm and
// each destination run on threads of their own, so a copy runs at the speed
// of its slowest stage, while its digests, results and progress calls are
// exactly those of reading, hashing and writing chunk by chunk in turn.
// A destination that already holds the file can be left alone; one without
// room, or whose writes fail, drops out alone while the others go on; the
// destinations' final synchronisations run in parallel.
//
// All calls block the calling thread (an offload's runner thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "copy_engine/atomic_writer.hpp"
#include "hash/algorithm.hpp"
#include "hash/read_pass.hpp"
#include "util/result.hpp"

namespace korvel::copy_engine {

using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using hash_engine::TransferControl;

// The test applied to a destination file that already exists.
enum class ConflictCheck : std::uint8_t {
    Overwrite = 0,       // always written; an existing file is replaced
    SkipIfVerified = 1,  // left alone when its size and XXH3-128 equal the source's
};

struct CopyConfig {
    std::vector<HashAlgorithm> hash_algorithms;
    // Read buffer; 0 means 4 MiB, more than 256 MiB is clamped.
    std::uint64_t buffer_size = hash_engine::kDefaultBufferSize;
    ConflictCheck conflict_check = ConflictCheck::Overwrite;
};

// The outcome for one destination:
//   copied:            success, hashes of the bytes read, bytes = source size
//   left alone:        success and skipped, no hashes, bytes 0
//   dropped out early: error (no space, writer not created, write failed), no hashes, bytes 0
//   size mismatch:     error "Size mismatch: expected {} got {}", hashes, bytes written
//   rename failed:     error, hashes, bytes written
struct CopyFileResult {
    std::filesystem::path source;
    std::filesystem::path dest;
    std::vector<HashResult> hashes;
    // The failure's own message, then the reason beneath it (the system's
    // error) after ": " when it has one.
    std::optional<std::string> error;
    std::uint64_t bytes = 0;
    bool success = false;
    bool skipped = false;
    // The failure is a name the destination's drive refuses (the file's
    // problem, not the drive's).
    bool name_refused = false;
};

// An XXH3 128-bit digest (seed 0, default secret) as one number.
using Hash128 = unsigned __int128;

// One result per destination, in list order; every destination is reached
// through its held folder (DestFile), and its check is asked before anything
// is measured or written there: its error drops that destination out with
// the error's text. Whole-call failures: "No destinations specified",
// "Cannot read source file: {}", the source's open or read error as the
// system gives it, and cancellation ("Offload cancelled by user"); no
// temporary file of the call is left then.
Result<std::vector<CopyFileResult>> copy_file_multi(const std::filesystem::path& source,
                                                    std::span<const DestFile> destinations, const CopyConfig& config,
                                                    const TransferControl& control);
// The same reading a destination's copy (the cascade's source, a primary
// copy) through its held folder.
Result<std::vector<CopyFileResult>> copy_file_multi(const DestFile& source, std::span<const DestFile> destinations,
                                                    const CopyConfig& config, const TransferControl& control);
// The same for destinations reached by their paths alone (DestFile::at); a
// destination whose folder cannot be opened drops out with that error.
Result<std::vector<CopyFileResult>> copy_file_multi(const std::filesystem::path& source,
                                                    std::span<const std::filesystem::path> destinations,
                                                    const CopyConfig& config, const TransferControl& control);

// The one-destination form: copied or left alone, every failure is the
// call's ("Cannot read source file: {}", "Cannot open source file: {}", the
// space test's and the writer's errors, "Size mismatch after copy: source={}
// copied={}", cancellation).
Result<CopyFileResult> copy_file_single(const std::filesystem::path& source, const DestFile& destination,
                                        const CopyConfig& config, const TransferControl& control);
Result<CopyFileResult> copy_file_single(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const CopyConfig& config, const TransferControl& control);

// XXH3-128 of the whole file. Error: "Cannot open file for hash
// verification: {}", or the read's I/O error.
Result<Hash128> quick_content_hash(const std::filesystem::path& path, std::uint64_t buffer_size);
// The same for a destination file, read through its folder.
Result<Hash128> quick_content_hash(const DestFile& file, std::uint64_t buffer_size);

struct SkipDecision {
    bool skip = false;
    std::optional<Hash128> source_hash;  // to pass on to the next destination's test
};

// Whether `destination` already holds the source's content under `check`:
// same size, then the same XXH3-128 (the source's is computed only when
// `known_source_hash` is empty). Any failure means "do not skip".
SkipDecision should_skip_conflict(const std::filesystem::path& source, const DestFile& destination,
                                  std::uint64_t source_size, std::uint64_t buffer_size, ConflictCheck check,
                                  std::optional<Hash128> known_source_hash);
SkipDecision should_skip_conflict(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  std::uint64_t source_size, std::uint64_t buffer_size, ConflictCheck check,
                                  std::optional<Hash128> known_source_hash);

// Fails with "Insufficient space on {}: {} available, {} required" (the
// file's path) when the volume of the destination's held folder has less
// room than `required_bytes` for unprivileged users. A volume that cannot
// be queried passes (with a warning in the log).
Status check_available_space(const DestFile& destination, std::uint64_t required_bytes);
// The same for a path: the volume of its nearest existing ancestor; "Cannot
// determine available space: no parent directory found" when none exists.
Status check_available_space(const std::filesystem::path& destination, std::uint64_t required_bytes);

// Size text of messages: "1023 B", "1.5 KB", "1024.0 KB", "1.0 TB".
std::string format_bytes(std::uint64_t bytes);

// Drops the file's clean pages from the page cache, so the next read of it
// comes from the medium (used after hashing a source, before copying it).
Status drop_cached_pages(const std::filesystem::path& path);

}  // namespace korvel::copy_engine
