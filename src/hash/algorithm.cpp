/*
 * Converts hash algorithms and their results to and from text and JSON. name() holds the one
 * spelling that to_json writes and from_name matches exactly, and the JSON reader accepts nothing
 * else. parse_algorithm is the lenient way in: it ignores case and takes "SHA-256" too, then ends
 * in from_name. A new algorithm or a changed spelling therefore touches name(), digest_hex_length
 * and the name lists in both error messages.
 */
#include "hash/algorithm.hpp"

#include <utility>

#include "util/text.hpp"

namespace korvel::hash_engine {

std::string_view name(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::XXH64: return "XXH64";
        case HashAlgorithm::XXH3: return "XXH3";
        case HashAlgorithm::XXH128: return "XXH128";
        case HashAlgorithm::SHA256: return "SHA256";
        case HashAlgorithm::MD5: return "MD5";
    }
    // Reached only by a value that is none of the enumerators; digest_hex_length falls back to the
    // matching 16.
    return "XXH64";
}

// For showing only: from_name, and so the JSON reader, does not know the spelling "SHA-256".
std::string_view display_name(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::SHA256 ? std::string_view("SHA-256") : name(algorithm);
}

std::optional<HashAlgorithm> from_name(std::string_view text) {
    // An algorithm absent from kAllAlgorithms cannot be read back, even when name() has a text for
    // it.
    for (HashAlgorithm a : kAllAlgorithms)
        if (name(a) == text) return a;
    return std::nullopt;
}

std::optional<HashAlgorithm> parse_algorithm(std::string_view text) {
    // Upper-case the text. Every accepted name is ASCII, so beyond ASCII only
    // the characters whose full upper-case form is an ASCII letter matter:
    // U+017F (long s -> "S") and U+0131 (dotless i -> "I"). Any other
    // non-ASCII character keeps the text from matching.
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
            continue;
        }
        // Both characters take two bytes in UTF-8, so a lone lead byte at the end of the text
        // skips this block and fails below.
        if (i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC5 && d == 0xBF) {
                upper.push_back('S');
                // Steps over the second byte, which would otherwise be read as a character of its
                // own and refuse the text.
                ++i;
                continue;
            }
            if (c == 0xC4 && d == 0xB1) {
                upper.push_back('I');
                ++i;
                continue;
            }
        }
        return std::nullopt;
    }
    // Compared after upper-casing, so "sha-256" is accepted as well.
    if (upper == "SHA-256") return HashAlgorithm::SHA256;
    return from_name(upper);
}

// Order and repeats are kept, and an empty list gives an empty result; the first unknown name
// fails the whole list.
Result<std::vector<HashAlgorithm>> parse_algorithm_names(std::span<const std::string> names) {
    std::vector<HashAlgorithm> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        const auto a = parse_algorithm(n);
        if (!a)
            return fail(ErrorKind::Refused,
                        "Unknown hash algorithm {}: Korvel offers XXH64, XXH3, XXH128, SHA256 (SHA-256) and MD5",
                        text::quoted(n));
        out.push_back(*a);
    }
    return out;
}

json::OJson to_json(HashAlgorithm algorithm) { return std::string(name(algorithm)); }

// Two hex digits for each digest byte: SHA256 has 32 bytes, hence 64.
std::size_t digest_hex_length(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::XXH64:
        case HashAlgorithm::XXH3: return 16;
        case HashAlgorithm::XXH128:
        case HashAlgorithm::MD5: return 32;
        case HashAlgorithm::SHA256: return 64;
    }
    return 16;
}

json::OJson HashResult::to_json() const {
    json::OJson out = json::OJson::object();
    out["algorithm"] = std::string(name(algorithm));
    out["hexDigest"] = hex_digest;
    return out;
}

Result<HashResult> HashResult::from_json(const json::Json& value) {
    if (value.is_array()) {
        // Checked before the elements are read, so both indexes below exist. The order is fixed:
        // algorithm, then digest.
        if (value.size() != 2) return fail(json::invalid_length(value.size(), "struct HashResult with 2 elements"));
        auto algorithm = json::read<HashAlgorithm>(value[0]);
        if (!algorithm) return fail(json::at_index(algorithm.error(), 0));
        auto digest = json::read<std::string>(value[1]);
        if (!digest) return fail(json::at_index(digest.error(), 1));
        return HashResult{*algorithm, std::move(*digest)};
    }
    // The object form must use the same keys as to_json writes.
    auto f = KTRY(json::Fields::of(value, "struct HashResult"));
    HashResult r;
    r.algorithm = KTRY(f.req<HashAlgorithm>("algorithm"));
    r.hex_digest = KTRY(f.req<std::string>("hexDigest"));
    return r;
}

}  // namespace korvel::hash_engine

namespace korvel::json {

Result<hash_engine::HashAlgorithm> Reader<hash_engine::HashAlgorithm>::read(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "enum HashAlgorithm"));
    const auto& text = value.get_ref<const std::string&>();
    if (auto a = hash_engine::from_name(text)) return *a;
    return fail(unknown_variant(text, {"XXH64", "XXH3", "XXH128", "SHA256", "MD5"}));
}

}  // namespace korvel::json
