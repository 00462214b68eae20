// The digests of whole files: any subset of XXH64, XXH3 (64-bit), XXH128,
// SHA-256 and MD5 computed in one read of the bytes (one read pass, see
// hash/read_pass.hpp).
//
// Results always come in the fixed order of HashAlgorithm, one per distinct
// requested algorithm, whatever order (and repetitions) the request had.
//
// These functions block the calling thread; callers on the async runtime
// run them on its blocking pool.
#pragma once

#include <filesystem>
#include <vector>

#include "hash/algorithm.hpp"
#include "hash/input_file.hpp"
#include "hash/read_pass.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// Blocking whole-file hash without control. Open and read failures are the
// system's I/O error, with nothing added.
Result<std::vector<HashResult>> hash_file_sync(const std::filesystem::path& path, const HashConfig& config);
// The same, for the single-file hash command and the conflict check.
Result<std::vector<HashResult>> hash_file(const std::filesystem::path& path, const HashConfig& config);
// Whole-file hash for the offload steps: the size from the file's metadata is
// the progress total; the cancel and pause gate runs before every read
// (cancellation fails with kCancelledMessage). A file that grows while it is
// read is hashed to its new end.
Result<std::vector<HashResult>> hash_file_with_control(const std::filesystem::path& path, const HashConfig& config,
                                                       const TransferControl& control);
// hash_file_with_control of a file already open (a read-back opened through
// its destination's folder): the progress total is its size now.
Result<std::vector<HashResult>> hash_open_file(const InputFile& file, const HashConfig& config,
                                               const TransferControl& control);

}  // namespace korvel::hash_engine
