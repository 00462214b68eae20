// The digest algorithms Korvel offers, their names (as stored, shown and
// typed by users) and the record of one file's digest, with their JSON.
//
// Results always come in the fixed order of HashAlgorithm, one per distinct
// requested algorithm, whatever order (and repetitions) the request had.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// The five algorithms, in the order every result list uses.
enum class HashAlgorithm : std::uint8_t { XXH64, XXH3, XXH128, SHA256, MD5 };

inline constexpr std::array<HashAlgorithm, 5> kAllAlgorithms = {HashAlgorithm::XXH64, HashAlgorithm::XXH3,
                                                                HashAlgorithm::XXH128, HashAlgorithm::SHA256,
                                                                HashAlgorithm::MD5};

// The serialized and log name: "XXH64", "XXH3", "XXH128", "SHA256", "MD5".
std::string_view name(HashAlgorithm algorithm);
// The name shown to the user: as name(), but "SHA-256" for SHA256.
std::string_view display_name(HashAlgorithm algorithm);
// The algorithm whose serialized name is exactly `text` (case matters).
std::optional<HashAlgorithm> from_name(std::string_view text);
// The loose reading of user-given names: the text upper-cased (full Unicode
// upper-casing) must be one of the five names or "SHA-256"; nothing is
// trimmed. Unknown names give none.
std::optional<HashAlgorithm> parse_algorithm(std::string_view text);
// The algorithms a request names, each read as parse_algorithm reads it, in
// order, repeats kept. A name Korvel does not offer refuses the whole list
// (kind Refused): "Unknown hash algorithm {quoted name}: Korvel offers XXH64,
// XXH3, XXH128, SHA256 (SHA-256) and MD5". It is never dropped or replaced.
Result<std::vector<HashAlgorithm>> parse_algorithm_names(std::span<const std::string> names);

json::OJson to_json(HashAlgorithm algorithm);

// Length of the digest text: 16 hex digits for XXH64 and XXH3, 32 for XXH128
// and MD5, 64 for SHA256.
std::size_t digest_hex_length(HashAlgorithm algorithm);

// One digest of one file; `hex_digest` is lowercase hex of fixed width
// (XXH128 high 64 bits first, the canonical big-endian form).
struct HashResult {
    HashAlgorithm algorithm = HashAlgorithm::XXH64;
    std::string hex_digest;

    bool operator==(const HashResult&) const = default;

    // {"algorithm": ..., "hexDigest": ...}
    json::OJson to_json() const;
    // That object (other keys skipped), or the array [algorithm, hexDigest].
    static Result<HashResult> from_json(const json::Json& value);
};

}  // namespace korvel::hash_engine

namespace korvel::json {
// The exact serialized names; anything else is an unknown variant.
template <>
struct Reader<hash_engine::HashAlgorithm> {
    static Result<hash_engine::HashAlgorithm> read(const Json& value);
};
}  // namespace korvel::json
