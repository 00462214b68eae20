/*
 * Feeds one byte stream to several digests at once. Creation makes a state for each requested
 * algorithm, an update passes the same bytes to every state present, and finalizing turns the
 * states into hex text and frees them. A state that is absent means its algorithm was not
 * requested, so the order of the checks in finalize() alone fixes the order of the results.
 */
#include "hash/multi_hasher.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <xxhash.h>

#include "hash/openssl_digest.hpp"

namespace korvel::hash_engine {

// The deleters of the xxHash states, which MultiHasher's states hold: so
// they have the linkage of that class, not the file's.
struct Xxh64Free {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};
struct Xxh3Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

namespace {

// An xxHash state, or the failure to allocate one.
template <class State, class Deleter>
Result<std::unique_ptr<State, Deleter>> xxh_state(State* created, HashAlgorithm algorithm) {
    if (!created) return fail("Cannot allocate the {} hashing state", name(algorithm));
    return std::unique_ptr<State, Deleter>(created);
}

}  // namespace

// XXH3 and XXH128 share one state type but hold separate states; each must be reset, updated and
// digested with the calls of its own width.
struct MultiHasher::States {
    std::unique_ptr<XXH64_state_t, Xxh64Free> xxh64;
    std::unique_ptr<XXH3_state_t, Xxh3Free> xxh3;
    std::unique_ptr<XXH3_state_t, Xxh3Free> xxh128;
    std::optional<OpenSslDigest> sha256;
    std::optional<OpenSslDigest> md5;
};

MultiHasher::MultiHasher(std::vector<HashAlgorithm> requested)
    : states_(std::make_unique<States>()), requested_(std::move(requested)) {}

// Asks per algorithm whether the request contains it, so repeats collapse: {MD5, XXH64, MD5} makes
// two states, while requested() still lists three entries. When a state cannot be made, the early
// return destroys `h` and with it the states made so far.
Result<MultiHasher> MultiHasher::create(std::span<const HashAlgorithm> algorithms) {
    MultiHasher h(std::vector<HashAlgorithm>(algorithms.begin(), algorithms.end()));
    States& s = *h.states_;
    auto wants = [&](HashAlgorithm a) {
        return std::find(h.requested_.begin(), h.requested_.end(), a) != h.requested_.end();
    };
    if (wants(HashAlgorithm::XXH64)) {
        s.xxh64 = KTRY(xxh_state<XXH64_state_t, Xxh64Free>(XXH64_createState(), HashAlgorithm::XXH64));
        // A newly created xxHash state is not ready for input until it is reset; the seed 0 is
        // part of the digest's definition, and another seed would give different digests.
        XXH64_reset(s.xxh64.get(), 0);
    }
    if (wants(HashAlgorithm::XXH3)) {
        s.xxh3 = KTRY(xxh_state<XXH3_state_t, Xxh3Free>(XXH3_createState(), HashAlgorithm::XXH3));
        XXH3_64bits_reset(s.xxh3.get());
    }
    if (wants(HashAlgorithm::XXH128)) {
        s.xxh128 = KTRY(xxh_state<XXH3_state_t, Xxh3Free>(XXH3_createState(), HashAlgorithm::XXH128));
        XXH3_128bits_reset(s.xxh128.get());
    }
    if (wants(HashAlgorithm::SHA256))
        s.sha256 =
            KTRY(OpenSslDigest::start(OpenSslAlgorithm::SHA256, std::string(display_name(HashAlgorithm::SHA256))));
    if (wants(HashAlgorithm::MD5))
        s.md5 = KTRY(OpenSslDigest::start(OpenSslAlgorithm::MD5, std::string(display_name(HashAlgorithm::MD5))));
    return h;
}

// Defaulted here rather than in the header because destroying the states needs the complete States
// type.
MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;
MultiHasher::~MultiHasher() = default;

// After an error the states no longer agree: if SHA-256 fails, the xxHash states have had this
// chunk and MD5 has not. The hasher must then be abandoned, not fed again.
Status MultiHasher::update(std::span<const std::byte> data) {
    bytes_processed_ += data.size();
    if (!states_ || data.empty()) return ok();
    const void* p = data.data();
    const std::size_t n = data.size();
    if (states_->xxh64) XXH64_update(states_->xxh64.get(), p, n);
    if (states_->xxh3) XXH3_64bits_update(states_->xxh3.get(), p, n);
    if (states_->xxh128) XXH3_128bits_update(states_->xxh128.get(), p, n);
    if (states_->sha256) KTRY(states_->sha256->update(data));
    if (states_->md5) KTRY(states_->md5->update(data));
    return ok();
}

Result<std::vector<HashResult>> MultiHasher::finalize() {
    std::vector<HashResult> out;
    if (!states_) return out;
    // Taking the states out first frees them on every exit, so a failed OpenSSL finish uses up the
    // hasher just as a success does.
    const std::unique_ptr<States> s = std::move(states_);
    // Zero-padded to the fixed width: a digest of 0xab becomes fourteen zeros and "ab".
    if (s->xxh64) out.push_back({HashAlgorithm::XXH64, fmt::format("{:016x}", XXH64_digest(s->xxh64.get()))});
    if (s->xxh3) out.push_back({HashAlgorithm::XXH3, fmt::format("{:016x}", XXH3_64bits_digest(s->xxh3.get()))});
    if (s->xxh128) {
        const XXH128_hash_t h = XXH3_128bits_digest(s->xxh128.get());
        // Each half is padded on its own; high 1 and low 2 give "0000000000000001" followed by
        // "0000000000000002".
        out.push_back({HashAlgorithm::XXH128, fmt::format("{:016x}{:016x}", h.high64, h.low64)});
    }
    if (s->sha256) out.push_back({HashAlgorithm::SHA256, KTRY(s->sha256->finish_hex())});
    if (s->md5) out.push_back({HashAlgorithm::MD5, KTRY(s->md5->finish_hex())});
    return out;
}

}  // namespace korvel::hash_engine
