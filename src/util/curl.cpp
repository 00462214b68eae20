/*
 * Runs libcurl transfers through handles that free themselves, and turns libcurl's codes into
 * Status values with readable text. A caller gets a handle from create(), sets options and TLS
 * rules on it, calls perform(), then reads code() and response_code() for the latest transfer.
 * Response bodies can be gathered with append_to_string. A StringList given to a handle must
 * outlive the transfer, because libcurl keeps only the pointer to it.
 */
#include "util/curl.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvel::curl {

void global_init() {
    static std::once_flag once;
    // curl_easy_init would otherwise do this set-up itself on first use, which is not guaranteed
    // to be thread-safe when several threads start together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The buffer lives on the heap because libcurl keeps its raw address: moving an Easy hands over
// the pointer, and the address stays valid.
Easy::Easy(CURL* handle) : handle_(handle), error_buffer_(std::make_unique<char[]>(CURL_ERROR_SIZE)) {
    error_buffer_[0] = '\0';
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_.get());
    // No signals from the resolver: transfers run on many threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

Result<Easy> Easy::create() {
    global_init();
    CURL* handle = curl_easy_init();
    if (!handle) return fail("Cannot create a libcurl handle");
    return Easy(handle);
}

// The source is left without handle or buffer, so afterwards it may only be destroyed or assigned
// to.
Easy::Easy(Easy&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      error_buffer_(std::move(other.error_buffer_)),
      code_(other.code_) {}

Easy& Easy::operator=(Easy&& other) noexcept {
    if (this != &other) {
        // The old handle goes before its error buffer is replaced, since libcurl may write there
        // until cleanup is done.
        if (handle_) curl_easy_cleanup(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        error_buffer_ = std::move(other.error_buffer_);
        code_ = other.code_;
    }
    return *this;
}

Easy::~Easy() {
    if (handle_) curl_easy_cleanup(handle_);
}

Status Easy::apply_tls(const Tls& tls) {
    KTRY(set(CURLOPT_SSL_VERIFYPEER, 1L));
    // The value 2 demands that the certificate names the host contacted.
    KTRY(set(CURLOPT_SSL_VERIFYHOST, 2L));
    if (tls.ca_file) KTRY(set(CURLOPT_CAINFO, tls.ca_file->c_str()));
    return ok();
}

Status Easy::follow_https_redirects(long limit) {
    KTRY(set(CURLOPT_FOLLOWLOCATION, 1L));
    KTRY(set(CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    KTRY(set(CURLOPT_MAXREDIRS, limit));
    return ok();
}

Status Easy::perform() {
    // Clears the text of an earlier run, so that it cannot be reported for a later failure that
    // brings no details.
    error_buffer_[0] = '\0';
    code_ = curl_easy_perform(handle_);
    // An HTTP 404 still counts as success here unless CURLOPT_FAILONERROR is set; the status has
    // to be read from response_code().
    if (code_ == CURLE_OK) return ok();
    std::string text = error_buffer_[0] ? std::string(error_buffer_.get()) : std::string(curl_easy_strerror(code_));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return fail(std::move(text));
}

long Easy::response_code() const {
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

StringList& StringList::operator=(StringList&& other) noexcept {
    if (this != &other) {
        if (list_) curl_slist_free_all(list_);
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

StringList::~StringList() {
    if (list_) curl_slist_free_all(list_);
}

Status StringList::append(const std::string& item) {
    // A failed append returns null and leaves the old list intact, so the result is checked before
    // it replaces list_; assigning it directly would leak the earlier items.
    curl_slist* grown = curl_slist_append(list_, item.c_str());
    if (!grown) return fail("Cannot grow a libcurl string list");
    list_ = grown;
    return ok();
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    // Any other count makes libcurl abort the transfer with a write error.
    return size * count;
}

std::string_view reason_phrase(long status) {
    struct Phrase {
        long code;
        std::string_view text;
    };
    static constexpr std::array<Phrase, 62> kPhrases{{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    }};
    for (const Phrase& p : kPhrases)
        if (p.code == status) return p.text;
    // An unlisted code such as 299 ends here; the texts found above are literals, so a returned
    // view never dangles.
    return {};
}

}  // namespace korvel::curl
