/*
 * Wraps an OpenSSL digest context through start, any number of updates and one finish. Each step
 * checks for OpenSSL's success value 1 and otherwise builds an error from the step, the label and
 * the reason queued on this thread.
 */
#include "hash/openssl_digest.hpp"

#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace korvel::hash_engine {
namespace {

// OpenSSL's reason for the failure it has just reported on this thread
// ("unsupported (Global default library context, Algorithm (SHA256 : 93),
// Properties ())"): the earliest queued error, with its detail when it has
// one. The thread's queue is emptied, so no later call reads a stale reason.
std::string openssl_reason() {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long first = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    std::string reason;
    if (first == 0) {
        reason = "no reason given";
    } else {
        // Null when OpenSSL has no text for the code; the number in hex then stands in.
        const char* text = ERR_reason_error_string(first);
        reason = text ? text : fmt::format("error {:#x}", first);
        // The detail is printable text only when the flag says so.
        if (data && *data && (flags & ERR_TXT_STRING)) reason += fmt::format(" ({})", data);
    }
    // Comes last because `data` points into the error queue's storage and has to be copied into
    // `reason` first.
    ERR_clear_error();
    return reason;
}

// Call it right after the failure on the same thread, since it reads and empties that thread's
// error queue.
Error openssl_error(std::string_view what, std::string_view label) {
    return Error(fmt::format("{} the {} digest: {}", what, label, openssl_reason()));
}

const EVP_MD* message_digest(OpenSslAlgorithm algorithm) {
    switch (algorithm) {
        case OpenSslAlgorithm::SHA1: return EVP_sha1();
        case OpenSslAlgorithm::SHA256: return EVP_sha256();
        case OpenSslAlgorithm::SHA512: return EVP_sha512();
        case OpenSslAlgorithm::MD5: return EVP_md5();
    }
    // Reached only by a value outside the enum; initializing a new context with a null digest
    // fails, so start() reports an error.
    return nullptr;
}

}  // namespace

// Defined here so that the header needs only the declaration of EVP_MD_CTX.
void OpenSslDigest::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Result<OpenSslDigest> OpenSslDigest::start(OpenSslAlgorithm algorithm, std::string label) {
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), message_digest(algorithm), nullptr) != 1)
        return fail(openssl_error("Cannot start", label));
    return OpenSslDigest(std::move(ctx), std::move(label));
}

Status OpenSslDigest::update(std::span<const std::byte> data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
        return fail(openssl_error("Cannot update", label_));
    return ok();
}

Result<std::vector<unsigned char>> OpenSslDigest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // `len` receives the digest's real length, such as 32 for SHA-256 or 16 for MD5, and only that
    // part of `out` is copied.
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return fail(openssl_error("Cannot finish", label_));
    return std::vector<unsigned char>(out, out + len);
}

Result<std::string> OpenSslDigest::finish_hex() {
    const std::vector<unsigned char> digest = KTRY(finish());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High half of the byte first: 0xA7 becomes "a7", and 32 bytes become 64 digits.
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return hex;
}

}  // namespace korvel::hash_engine
