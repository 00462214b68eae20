/*
 * Runs a path or an open file through one read pass and keeps just the digests. The variants
 * differ in where the progress total comes from and whether the caller's control reaches the pass.
 */
#include "hash/hash_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace korvel::hash_engine {

Result<std::vector<HashResult>> hash_file_sync(const std::filesystem::path& path, const HashConfig& config) {
    InputFile file = KTRY(InputFile::open(path));
    PassResult r = KTRY(read_pass(file, 0, config, TransferControl{}));
    return std::move(r.hashes);
}

Result<std::vector<HashResult>> hash_file(const std::filesystem::path& path, const HashConfig& config) {
    return hash_file_with_control(path, config, TransferControl{});
}

Result<std::vector<HashResult>> hash_file_with_control(const std::filesystem::path& path, const HashConfig& config,
                                                       const TransferControl& control) {
    // Taken before the open, so a missing path already fails here. The size serves as the progress
    // total; the pass itself reads until read(2) returns 0.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(io_error(errno));
    InputFile file = KTRY(InputFile::open(path));
    PassResult r = KTRY(read_pass(file, static_cast<std::uint64_t>(st.st_size), config, control));
    return std::move(r.hashes);
}

// The pass reads from the descriptor's current offset and does not rewind, so a whole-file digest
// needs a file nobody has read from yet.
Result<std::vector<HashResult>> hash_open_file(const InputFile& file, const HashConfig& config,
                                               const TransferControl& control) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(io_error(errno));
    PassResult r = KTRY(read_pass(file, static_cast<std::uint64_t>(st.st_size), config, control));
    return std::move(r.hashes);
}

}  // namespace korvel::hash_engine
