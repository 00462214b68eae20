// The HTTP plumbing under both storages (S3 and WebDAV) over libcurl: one
// easy handle per request with the rules every request follows, the answer
// and the failure a status stands for, the streaming PUT with its stage
// time-outs, and the endpoints and paths requests are addressed by.
// Internal to cloud_sync.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_sync/storage.hpp"
#include "util/curl.hpp"
#include "util/result.hpp"

namespace korvel::cloud_sync::http {

using Clock = std::chrono::steady_clock;

// A received answer.
struct Response {
    long status = 0;
    std::string body;
    curl_off_t content_length = -1;

    bool ok() const { return status >= 200 && status < 300; }
};

// "HTTP 403 SignatureDoesNotMatch": the status and, for S3, its error code.
// A path the storage does not hold is NotFound, a request it forbids Refused.
Error status_error(const Response& r);

// One request on a fresh handle with the rules every request follows.
class Request {
public:
    Request(const Storage& storage, std::string url) : storage_(storage), url_(std::move(url)) {}

    // The handle, its options and headers set; `method` empty keeps GET.
    Status prepare(const char* method, std::vector<std::string> extra_headers = {});

    // Only after a successful prepare.
    curl::Easy& easy() { return *easy_; }

    // Runs the transfer; a transport failure or a time-out is a fault, any
    // received status is a response.
    Outcome<Response> perform();
    Response& response() { return response_; }

    // A small request body (PROPFIND) or none.
    Status send_body(const std::string& body);
    Status time_limit(Millis limit);

private:
    const Storage& storage_;
    std::string url_;
    std::optional<curl::Easy> easy_;
    curl::StringList header_list_;
    Response response_;
};

// A request that only needs its status (and the body of a refusal).
Outcome<Response> simple(const Storage& storage, std::string url, const char* method, Millis timeout,
                         std::vector<std::string> headers = {}, const std::string* body = nullptr,
                         bool no_body = false);

Status expect_ok(const Outcome<Response>& r);

// A transfer that ends once it has stalled for `stall`: no connection in
// that time, or no byte received for as long (in whole seconds).
Status limit_stall(curl::Easy& easy, Millis stall);

// One streaming PUT of `size` bytes from `fd` to `url`; `etag`, when given,
// gets the answer's ETag header.
std::expected<void, PutFailure> put_body(const Storage& storage, std::string url, int fd, std::uint64_t size,
                                         std::vector<char>& buffer, const Timeouts& timeouts, std::string* etag);

// The first field holding a control character: one that would add a line
// to a request's headers or cut its request line.
std::optional<std::string> control_character_refusal(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields);

struct ParsedEndpoint {
    std::string base;  // without trailing slashes
    std::string scheme;
    std::string host;
};

// An http or https address naming a host, without query or fragment;
// `kind` ("S3", "WebDAV") names it in the refusals.
Result<ParsedEndpoint> parse_endpoint(std::string_view kind, const std::string& endpoint);

// "a/b/c" from "/a//b/c/": the path's components joined by single slashes.
std::vector<std::string> components(std::string_view path);

// "/a/b" (or "/a/b/" for a folder, "/" for none) with every component
// percent-encoded.
std::string encoded_path(const std::vector<std::string>& parts, bool folder);

std::string percent_decode(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and "/" when
// `keep_slash`), as S3 signing wants it.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace korvel::cloud_sync::http
