/*
 * Turns format names and digest bytes into the text that hash lists carry, and compares such text.
 * Name lookup runs through the same table that yields the names, so parsing and writing stay in
 * step. Both C4 paths, one-shot and piecewise, end in the same base58 conversion of a SHA-512
 * digest, so equal bytes give equal IDs whichever way they were fed.
 */
#include "mhl/format.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace korvel::mhl {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first: 0x3a becomes "3a".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
    return out;
}

}  // namespace

bool is_standard_format(HashFormat f) { return f != HashFormat::SHA256; }

std::string_view xml_name(HashFormat f) {
    switch (f) {
        case HashFormat::C4: return "c4";
        case HashFormat::MD5: return "md5";
        case HashFormat::SHA1: return "sha1";
        case HashFormat::XXH128: return "xxh128";
        case HashFormat::XXH3: return "xxh3";
        case HashFormat::XXH64: return "xxh64";
        case HashFormat::SHA256: return "sha256";
    }
    return "";
}

std::optional<HashFormat> format_from_xml_name(std::string_view name) {
    for (HashFormat f : ALL_HASH_FORMATS)
        if (iequals(name, xml_name(f))) return f;
    if (iequals(name, "sha-256")) return HashFormat::SHA256;
    return std::nullopt;
}

std::string_view display_name(HashFormat f) {
    switch (f) {
        case HashFormat::C4: return "C4";
        case HashFormat::MD5: return "MD5";
        case HashFormat::SHA1: return "SHA1";
        case HashFormat::XXH128: return "XXH128";
        case HashFormat::XXH3: return "XXH3";
        case HashFormat::XXH64: return "XXH64";
        case HashFormat::SHA256: return "SHA256";
    }
    return "";
}

bool same_digest(HashFormat f, std::string_view a, std::string_view b) {
    // Case carries value in base58: 'A' is digit 9 and 'a' is digit 33, so folding would equate
    // different digests.
    if (f == HashFormat::C4) return a == b;
    return iequals(a, b);
}

std::string c4_from_sha512(const unsigned char (&digest)[64]) {
    // Repeated division of the 512-bit big-endian number by 58.
    std::array<unsigned char, 64> n;
    std::memcpy(n.data(), digest, 64);
    std::string digits;  // least significant first
    std::size_t start = 0;
    // Each pass divides the whole number by 58 in place and yields one digit; `start` skips
    // leading bytes that have become zero. A final byte of 58 with zeros before it gives '1', then
    // '2', which reads "21" once reversed. An all-zero digest still takes one pass.
    while (start < n.size()) {
        unsigned rem = 0;
        for (std::size_t i = start; i < n.size(); ++i) {
            // The remainder is at most 57, so this is at most 57 * 256 + 255 = 14847, and the
            // quotient by 58 never exceeds 255 and fits the byte.
            const unsigned cur = rem * 256 + n[i];
            n[i] = static_cast<unsigned char>(cur / 58);
            rem = cur % 58;
        }
        digits.push_back(kBase58[rem]);
        while (start < n.size() && n[start] == 0) ++start;
    }
    while (digits.size() < 88) digits.push_back('1');
    std::reverse(digits.begin(), digits.end());
    return "c4" + digits;
}

std::string c4_id(std::string_view bytes) {
    unsigned char d[64];
    SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return c4_from_sha512(d);
}

C4Digest::C4Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr);
}

C4Digest::~C4Digest() { EVP_MD_CTX_free(ctx_); }

void C4Digest::update(std::string_view piece) {
    if (ctx_) EVP_DigestUpdate(ctx_, piece.data(), piece.size());
}

// Finalises a copy of the context, because finalising ends a context's use: the running one can
// take more pieces and be asked again.
std::string C4Digest::id() {
    unsigned char d[64] = {};
    unsigned int n = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    const bool done = ctx_ && copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, d, &n) == 1;
    EVP_MD_CTX_free(copy);
    return done && n == sizeof d ? c4_from_sha512(d) : std::string();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return hex(d, sizeof d);
}

bool looks_like_c4(std::string_view text) {
    // The length test comes first and also makes skipping the two prefix characters below valid.
    if (text.size() != 90 || !text.starts_with("c4")) return false;
    return std::all_of(text.begin() + 2, text.end(), [](char c) { return kBase58.find(c) != std::string_view::npos; });
}

}  // namespace korvel::mhl
