// The digest formats of ASC MHL hash lists, and the C4 ID.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace korvel::mhl {

// Every format a hash list may carry. The first six are the standard's, in
// the order its schema lists them (and so the order they are written in);
// SHA256 is not a standard format: Korvel keeps it in an entry's metadata.
enum class HashFormat { C4, MD5, SHA1, XXH128, XXH3, XXH64, SHA256 };

inline constexpr HashFormat ALL_HASH_FORMATS[] = {
    HashFormat::C4,   HashFormat::MD5,   HashFormat::SHA1,   HashFormat::XXH128,
    HashFormat::XXH3, HashFormat::XXH64, HashFormat::SHA256,
};

// Whether the standard's schema has an element for the format.
bool is_standard_format(HashFormat f);

// The element name ("c4", "md5", "sha1", "xxh128", "xxh3", "xxh64", "sha256").
std::string_view xml_name(HashFormat f);
// The format of an element name, compared without regard to ASCII case;
// "sha-256" is accepted for SHA256.
std::optional<HashFormat> format_from_xml_name(std::string_view name);

// The name in reports ("C4", "MD5", "SHA1", "XXH128", "XXH3", "XXH64", "SHA256").
std::string_view display_name(HashFormat f);

// Whether two digest texts of the format are the same digest: hex formats
// ignore ASCII case, C4 IDs (base58) are compared exactly.
bool same_digest(HashFormat f, std::string_view a, std::string_view b);

// The C4 ID of a SHA-512 digest (64 bytes): "c4" and the digest as a base58
// number, padded with '1' to 88 digits — 90 characters in all.
std::string c4_from_sha512(const unsigned char (&digest)[64]);
// The C4 ID of some bytes.
std::string c4_id(std::string_view bytes);
// The same of bytes given a piece at a time.
class C4Digest {
public:
    C4Digest();
    ~C4Digest();
    C4Digest(const C4Digest&) = delete;
    C4Digest& operator=(const C4Digest&) = delete;
    void update(std::string_view piece);
    // The ID of every piece given so far; empty when the digest cannot be
    // made (no memory for it).
    std::string id();

private:
    ::evp_md_ctx_st* ctx_;  // OpenSSL's EVP_MD_CTX
};
// Lowercase hex SHA-256 of some bytes.
std::string sha256_hex(std::string_view bytes);
// Whether a text has the shape of a C4 ID.
bool looks_like_c4(std::string_view text);

}  // namespace korvel::mhl
