// The streaming digests of one pass over one byte stream: one state per
// distinct requested algorithm (xxHash from libxxhash, SHA-256 and MD5 from
// OpenSSL), fed the same bytes, finished in the fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hash/algorithm.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// Not shared between threads. A failure of OpenSSL (an algorithm its
// configuration does not offer, a state it cannot make) is an error naming
// the digest and carrying OpenSSL's own reason: "Cannot start the SHA-256
// digest: unsupported (...)".
class MultiHasher {
public:
    static Result<MultiHasher> create(std::span<const HashAlgorithm> algorithms);
    MultiHasher(MultiHasher&&) noexcept;
    MultiHasher& operator=(MultiHasher&&) noexcept;
    MultiHasher(const MultiHasher&) = delete;
    MultiHasher& operator=(const MultiHasher&) = delete;
    ~MultiHasher();

    Status update(std::span<const std::byte> data);
    // One result per present state, in the fixed order. Consumes the hasher
    // (later calls answer an empty list).
    Result<std::vector<HashResult>> finalize();

    const std::vector<HashAlgorithm>& requested() const { return requested_; }
    std::uint64_t bytes_processed() const { return bytes_processed_; }

private:
    explicit MultiHasher(std::vector<HashAlgorithm> requested);

    struct States;
    std::unique_ptr<States> states_;
    std::vector<HashAlgorithm> requested_;
    std::uint64_t bytes_processed_ = 0;
};

}  // namespace korvel::hash_engine
