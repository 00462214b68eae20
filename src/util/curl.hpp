// libcurl with RAII: one easy handle per transfer, string lists for headers
// and recipients, the process-wide initialisation, the TLS rules every
// transfer of the program follows, and the reason phrases of HTTP statuses
// (libcurl reports only the code).
//
// TLS: peers are always verified (certificate chain and host name) against
// the system's CA store. A CA file can be named instead, which is how tests
// trust their own local servers; nothing here turns verification off.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace korvel::curl {

// curl_global_init, once per process (thread-safe; every Easy calls it).
void global_init();

// The CA bundle a transfer trusts: none is the system's store.
struct Tls {
    std::optional<std::filesystem::path> ca_file;
};

// One easy handle with its error buffer attached.
class Easy {
public:
    // Fails with "Cannot create a libcurl handle".
    static Result<Easy> create();

    Easy(Easy&& other) noexcept;
    Easy& operator=(Easy&& other) noexcept;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy();

    CURL* get() const { return handle_; }

    // curl_easy_setopt; a refused option fails with libcurl's text for it
    // ("Cannot set libcurl option {}: {}").
    template <class T>
    Status set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(handle_, option, value);
        if (code != CURLE_OK)
            return fail("Cannot set libcurl option {}: {}", static_cast<int>(option), curl_easy_strerror(code));
        return ok();
    }

    // Peer and host verification on, and the CA file when one is named.
    Status apply_tls(const Tls& tls);

    // Redirects followed (at most `limit` of them), and only to https: a
    // transfer never drops from TLS to plain http on a server's word.
    Status follow_https_redirects(long limit = 5);

    // Runs the transfer. The failure text is libcurl's detailed message
    // when it gave one, else its text for the code; code() tells which.
    Status perform();
    CURLcode code() const { return code_; }

    // The last response code (HTTP status, SMTP reply), 0 when none.
    long response_code() const;

private:
    explicit Easy(CURL* handle);

    CURL* handle_ = nullptr;
    std::unique_ptr<char[]> error_buffer_;
    CURLcode code_ = CURLE_OK;
};

// A curl_slist, freed with its owner.
class StringList {
public:
    StringList() = default;
    StringList(StringList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    StringList& operator=(StringList&& other) noexcept;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList();

    // Fails only when out of memory.
    Status append(const std::string& item);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// The write callback that appends the received bytes to the std::string
// given as CURLOPT_WRITEDATA.
size_t append_to_string(char* data, size_t size, size_t count, void* target);

// The reason phrase of an HTTP status code ("Not Found" for 404); empty for
// a code the table does not know.
std::string_view reason_phrase(long status);

}  // namespace korvel::curl
