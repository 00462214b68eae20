/*
 * Checks the OpenSSL digest wrapper against known digests of "abc", through both of its outputs:
 * hex text and raw bytes. A digest is started, fed by updates and then finished, and the start is
 * asserted first because it can fail.
 */
#include "hash/openssl_digest.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::hash_engine {
namespace {

// The view borrows the text without copying it, so the text must outlive the call. The literals
// used here do.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The published digests of "abc", whole and fed in two pieces, each as hex
// and, for the SHA-512 of C4 IDs, as its 64 bytes.
TEST(OpenSslDigest, KnownDigestsWholeAndInPieces) {
    struct Case {
        OpenSslAlgorithm algorithm;
        const char* label;
        std::string_view hex;
    };
    const Case cases[] = {
        {OpenSslAlgorithm::SHA1, "SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {OpenSslAlgorithm::SHA256, "SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {OpenSslAlgorithm::SHA512, "SHA-512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {OpenSslAlgorithm::MD5, "MD5", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto whole = OpenSslDigest::start(c.algorithm, c.label);
        ASSERT_TRUE(whole) << whole.error().chain();
        ASSERT_TRUE(whole->update(bytes_of("abc")));
        EXPECT_EQ(whole->finish_hex().value(), c.hex);

        auto pieces = OpenSslDigest::start(c.algorithm, c.label);
        ASSERT_TRUE(pieces) << pieces.error().chain();
        ASSERT_TRUE(pieces->update(bytes_of("a")));
        // An empty update between two pieces must leave the digest unchanged.
        ASSERT_TRUE(pieces->update(bytes_of("")));
        ASSERT_TRUE(pieces->update(bytes_of("bc")));
        const std::vector<unsigned char> raw = pieces->finish().value();
        // Each raw byte becomes two hex digits, so 20 bytes of SHA-1 match 40 characters.
        ASSERT_EQ(raw.size() * 2, c.hex.size());
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char b : raw) {
            // The high half goes first: byte 0xA9 gives "a" and then "9".
            hex += kDigits[b >> 4];
            hex += kDigits[b & 0xF];
        }
        EXPECT_EQ(hex, c.hex);
    }
}

}  // namespace
}  // namespace korvel::hash_engine
