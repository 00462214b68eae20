// One streaming digest computed by OpenSSL (EVP, SHA-NI where the CPU has
// it): the SHA-256 and MD5 of the hasher (hash/multi_hasher.hpp), and the
// SHA-1 and SHA-512 that ASC MHL histories carry beside them (a C4 ID is a
// SHA-512). Korvel's one use of OpenSSL's digests over file contents.
//
// A failure of OpenSSL (an algorithm its configuration does not offer, a
// state it cannot make) is an error naming the digest by its label and
// carrying OpenSSL's own reason: "Cannot start the SHA-256 digest:
// unsupported (...)", "Cannot update the ...", "Cannot finish the ...".
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "util/result.hpp"

namespace korvel::hash_engine {

enum class OpenSslAlgorithm { SHA1, SHA256, SHA512, MD5 };

class OpenSslDigest {
public:
    // `label`: the digest's name in failures ("SHA-256").
    static Result<OpenSslDigest> start(OpenSslAlgorithm algorithm, std::string label);
    OpenSslDigest(OpenSslDigest&&) noexcept = default;
    OpenSslDigest& operator=(OpenSslDigest&&) noexcept = default;
    OpenSslDigest(const OpenSslDigest&) = delete;
    OpenSslDigest& operator=(const OpenSslDigest&) = delete;
    ~OpenSslDigest() = default;

    Status update(std::span<const std::byte> data);
    // The digest's bytes, once.
    Result<std::vector<unsigned char>> finish();
    // The same as lowercase hex.
    Result<std::string> finish_hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    OpenSslDigest(std::unique_ptr<EVP_MD_CTX, Free> ctx, std::string label)
        : ctx_(std::move(ctx)), label_(std::move(label)) {}

    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    std::string label_;
};

}  // namespace korvel::hash_engine
