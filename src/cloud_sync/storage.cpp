// S3 and WebDAV over libcurl: the request plumbing shared by both (one easy
// handle per request, the transport rules, the streaming PUT with its
// stage time-outs) and the two protocols' addresses, folders, metadata,
// deletes and listings.
#include "cloud_sync/storage.hpp"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "util/curl.hpp"
#include "util/host.hpp"
#include "util/log.hpp"

namespace korvel::cloud_sync {

namespace {

using Clock = std::chrono::steady_clock;

// Responses are read into memory up to this size (listings, errors).
constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const std::size_t n = size * count;
    if (body->size() + n > kMaxResponseBytes) return 0;  // ends the transfer with a write error
    body->append(data, n);
    return n;
}

// A received answer.
struct Response {
    long status = 0;
    std::string body;
    curl_off_t content_length = -1;

    bool ok() const { return status >= 200 && status < 300; }
};

// "HTTP 403 SignatureDoesNotMatch": the status and, for S3, its error code.
// A path the storage does not hold is NotFound, a request it forbids Refused.
Error status_error(const Response& r) {
    std::string text = fmt::format("HTTP {}", r.status);
    if (auto code = xml_first_text(r.body, "Code"); code && !code->empty()) text += " " + *code;
    const ErrorKind kind = r.status == 404 || r.status == 410   ? ErrorKind::NotFound
                           : r.status == 401 || r.status == 403 ? ErrorKind::Refused
                                                                : ErrorKind::Other;
    return Error(kind, std::move(text));
}

// One request on a fresh handle with the rules every request follows.
class Request {
public:
    Request(const Storage& storage, std::string url) : storage_(storage), url_(std::move(url)) {}

    // The handle, its options and headers set; `method` empty keeps GET.
    Status prepare(const char* method, std::vector<std::string> extra_headers = {}) {
        curl::Easy easy = KTRY(curl::Easy::create());
        std::vector<std::string> headers = std::move(extra_headers);
        KTRY(storage_.authorize(easy, headers));
        // Bodies go out with their length; no waiting for "100 Continue".
        headers.emplace_back("Expect:");
        for (const std::string& line : headers) KTRY(header_list_.append(line));
        KTRY(easy.set(CURLOPT_URL, url_.c_str()));
        KTRY(easy.set(CURLOPT_PROTOCOLS_STR, "http,https"));
        KTRY(easy.follow_https_redirects());
        KTRY(easy.apply_tls({}));
        KTRY(easy.set(CURLOPT_USERAGENT, "Korvel"));
        KTRY(easy.set(CURLOPT_HTTPHEADER, header_list_.get()));
        KTRY(easy.set(CURLOPT_WRITEFUNCTION, &collect_body));
        KTRY(easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&response_.body)));
        if (method) KTRY(easy.set(CURLOPT_CUSTOMREQUEST, method));
        easy_ = std::move(easy);
        return ok();
    }

    // Only after a successful prepare.
    curl::Easy& easy() { return *easy_; }

    // Runs the transfer; a transport failure or a time-out is a fault, any
    // received status is a response.
    Outcome<Response> perform() {
        if (Status done = easy_->perform(); !done)
            return std::unexpected(StorageFault{easy_->code() == CURLE_OPERATION_TIMEDOUT, done.error()});
        response_.status = easy_->response_code();
        curl_easy_getinfo(easy_->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &response_.content_length);
        return std::move(response_);
    }
    Response& response() { return response_; }

    // A small request body (PROPFIND) or none.
    Status send_body(const std::string& body) {
        KTRY(easy_->set(CURLOPT_POSTFIELDS, body.c_str()));
        return easy_->set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    Status time_limit(Millis limit) {
        return easy_->set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, limit.count())));
    }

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
                         bool no_body = false) {
    Request request(storage, std::move(url));
    Status prepared = request.prepare(method, std::move(headers));
    if (prepared && body) prepared = request.send_body(*body);
    if (prepared && no_body) prepared = request.easy().set(CURLOPT_NOBODY, 1L);
    if (prepared) prepared = request.time_limit(timeout);
    if (!prepared) return std::unexpected(StorageFault{false, prepared.error()});
    return request.perform();
}

Status expect_ok(const Outcome<Response>& r) {
    if (!r) return fail(r.error().reason);
    if (!r->ok()) return fail(status_error(*r));
    return ok();
}

// The streaming body of one PUT: the local file read into the buffer one
// piece at a time and handed to libcurl from there, with the deadline of the
// stage the transfer is in.
struct PutState {
    int fd = -1;
    std::uint64_t size = 0;
    std::vector<char>* buffer = nullptr;
    std::size_t filled = 0;    // bytes of the current piece in the buffer
    std::size_t given = 0;     // of those, handed to libcurl
    std::uint64_t handed = 0;  // in all
    const Timeouts* timeouts = nullptr;
    CURL* handle = nullptr;

    PutStage stage = PutStage::Open;
    Clock::time_point deadline;
    bool timed_out = false;
    std::optional<Error> local_error;
    // The ETag header of the answer (an S3 part's proof), quotes kept.
    std::string etag;

    void enter(PutStage next, Millis limit) {
        stage = next;
        deadline = Clock::now() + limit;
    }
};

// Fills the buffer with the next piece: repeated reads until it holds a
// whole piece or the declared size is reached.
bool fill_piece(PutState& s) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, s.size - s.handed));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(s.fd, s.buffer->data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            s.local_error = errno_error(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
        s.local_error = Error(fmt::format("The file ended after {} of {} bytes", s.handed, s.size));
        return false;
    }
    s.filled = got;
    s.given = 0;
    return true;
}

std::size_t put_read(char* out, std::size_t size, std::size_t count, void* state) {
    auto& s = *static_cast<PutState*>(state);
    if (s.handed == s.size) return 0;
    if (s.given == s.filled) {
        if (!fill_piece(s)) return CURL_READFUNC_ABORT;
        // A piece's time starts once it is read: local reads are not timed.
        s.enter(PutStage::Chunk, s.timeouts->write_chunk);
    }
    const std::size_t n = std::min(size * count, s.filled - s.given);
    std::memcpy(out, s.buffer->data() + s.given, n);
    s.given += n;
    s.handed += n;
    if (s.handed == s.size) s.enter(PutStage::Finish, s.timeouts->finish);
    return n;
}

std::size_t put_header(char* data, std::size_t size, std::size_t count, void* state) {
    auto& s = *static_cast<PutState*>(state);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() > 5) {
        std::string name;
        for (char c : line.substr(0, 5)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "etag:") {
            line.remove_prefix(5);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
                line.remove_suffix(1);
            s.etag = std::string(line);
        }
    }
    return n;
}

int put_progress(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& s = *static_cast<PutState*>(state);
    if (s.stage == PutStage::Open) {
        // The request is on its way once the connection is ready; an empty
        // body then only waits for the storage's answer.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(s.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer > 0 && s.size == 0) s.enter(PutStage::Finish, s.timeouts->finish);
    }
    if (Clock::now() > s.deadline) {
        s.timed_out = true;
        return 1;
    }
    return 0;
}

// The first field holding a control character: one that would add a line
// to a request's headers or cut its request line.
std::optional<std::string> control_character_refusal(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
    for (const auto& [label, value] : fields)
        if (host::has_control_character(*value))
            return fmt::format("{} holds a control character (a line break or tab, for example); remove it", label);
    return std::nullopt;
}

struct ParsedEndpoint {
    std::string base;  // without trailing slashes
    std::string scheme;
    std::string host;
};

Result<ParsedEndpoint> parse_endpoint(std::string_view kind, const std::string& endpoint) {
    if (endpoint.empty()) return fail(ErrorKind::Refused, "{} endpoint is empty", kind);
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail("Cannot parse the {} endpoint", kind);
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0); code != CURLUE_OK)
        return fail(ErrorKind::Refused, "{} endpoint \"{}\" is not a valid URL: {}", kind, endpoint,
                    curl_url_strerror(code));
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    ParsedEndpoint parsed;
    parsed.scheme = part(CURLUPART_SCHEME);
    parsed.host = part(CURLUPART_HOST);
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return fail(ErrorKind::Refused, "{} endpoint \"{}\" must use http or https", kind, endpoint);
    if (parsed.host.empty()) return fail(ErrorKind::Refused, "{} endpoint \"{}\" names no host", kind, endpoint);
    if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty())
        return fail(ErrorKind::Refused, "{} endpoint \"{}\" must not carry a query or fragment", kind, endpoint);
    parsed.base = endpoint;
    while (parsed.base.ends_with('/')) parsed.base.pop_back();
    return parsed;
}

// "a/b/c" from "/a//b/c/": the path's components joined by single slashes.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t j = path.find('/', i);
        const std::size_t end = j == std::string_view::npos ? path.size() : j;
        if (end > i) out.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string encoded_path(const std::vector<std::string>& parts, bool folder) {
    std::string out;
    for (const std::string& p : parts) out += "/" + uri_encode(p, false);
    if (folder || out.empty()) out += "/";
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// One streaming PUT of `size` bytes from `fd` to `url`; `etag`, when given,
// gets the answer's ETag header.
std::expected<void, PutFailure> put_body(const Storage& storage, std::string url, int fd, std::uint64_t size,
                                         std::vector<char>& buffer, const Timeouts& timeouts, std::string* etag);

namespace {

// --- S3 (path-style: <endpoint>/<bucket>/<key>, Signature Version 4)

// Attempts of one part of a multipart upload before the upload is aborted.
constexpr int kPartAttempts = 3;
// The most parts S3 takes in one upload.
constexpr std::uint64_t kMaxParts = 10000;

class S3Storage final : public Storage {
public:
    S3Storage(const CloudProvider::S3& s3, std::string base, std::uint64_t part_size)
        : s3_(s3), base_(std::move(base)), part_size_(std::max<std::uint64_t>(1, part_size)) {}

    std::expected<void, PutFailure> put(std::string_view path, int fd, std::uint64_t size, std::vector<char>& buffer,
                                        const Timeouts& timeouts) const override {
        if (size <= part_size_) return Storage::put(path, fd, size, buffer, timeouts);
        return put_multipart(path, fd, size, buffer, timeouts);
    }

    std::string url_of(std::string_view path) const override {
        const bool folder = path.ends_with('/');
        return base_ + "/" + uri_encode(s3_.bucket, false) + key_path(path, folder);
    }

    Status authorize(curl::Easy& easy, std::vector<std::string>& headers) const override {
        if (s3_.access_key.empty() && s3_.secret_key.empty()) return ok();  // an anonymous bucket
        const std::string sigv4 = "aws:amz:" + s3_.region + ":s3";
        KTRY(easy.set(CURLOPT_AWS_SIGV4, sigv4.c_str()));
        KTRY(easy.set(CURLOPT_USERNAME, s3_.access_key.c_str()));
        KTRY(easy.set(CURLOPT_PASSWORD, s3_.secret_key.c_str()));
        // Bodies are streamed, so their digest is not part of the signature.
        headers.emplace_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
        return ok();
    }

    Status create_folder(std::string_view path, Millis timeout) const override {
        // An empty object named "<folder>/", as S3 consoles make them.
        Request request(*this, url_of(path));
        KTRY(request.prepare(nullptr));
        KTRY(request.easy().set(CURLOPT_UPLOAD, 1L));
        KTRY(request.easy().set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0)));
        KTRY(request.easy().set(
            CURLOPT_READFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; }));
        KTRY(request.time_limit(timeout));
        return expect_ok(request.perform());
    }

    Outcome<std::uint64_t> content_length(std::string_view path, Millis timeout) const override {
        auto r = simple(*this, url_of(path), nullptr, timeout, {}, nullptr, true);
        if (!r) return std::unexpected(r.error());
        if (!r->ok()) return std::unexpected(StorageFault{false, status_error(*r)});
        return r->content_length < 0 ? 0 : static_cast<std::uint64_t>(r->content_length);
    }

    Status remove(std::string_view path, Millis timeout) const override {
        return expect_ok(simple(*this, url_of(path), "DELETE", timeout));
    }

    Result<std::vector<std::string>> list(std::string_view folder, Millis stall) const override {
        std::string prefix;
        for (const std::string& p : components(folder)) prefix += p + "/";
        std::vector<std::string> names;
        std::string token;
        for (;;) {
            // libcurl signs the query as written, so it is written in the
            // canonical form: names sorted, values encoded.
            std::string query;
            if (!token.empty()) query += "continuation-token=" + uri_encode(token, false) + "&";
            query += "delimiter=%2F&list-type=2&prefix=" + uri_encode(prefix, false);
            Request request(*this, base_ + "/" + uri_encode(s3_.bucket, false) + "?" + query);
            KTRY(request.prepare(nullptr));
            KTRY(limit_stall(request.easy(), stall));
            auto r = request.perform();
            if (!r) return fail(r.error().reason);
            if (!r->ok()) return fail(status_error(*r));
            if (!xml_first_text(r->body, "ListBucketResult"))
                return fail("The bucket listing is not a ListBucketResult document");
            for (const std::string& key : xml_all_texts(r->body, "Key"))
                if (key.size() > prefix.size()) names.push_back(key.substr(prefix.size()));
            for (const std::string& sub : xml_all_texts(r->body, "Prefix"))
                if (sub.size() > prefix.size()) names.push_back(sub.substr(prefix.size()));
            if (xml_first_text(r->body, "IsTruncated").value_or("false") != "true") break;
            token = xml_first_text(r->body, "NextContinuationToken").value_or("");
            if (token.empty()) break;
        }
        return names;
    }

    static Status limit_stall(curl::Easy& easy, Millis stall) {
        KTRY(easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall.count())));
        KTRY(easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L));
        return easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<Millis::rep>(1, stall.count() / 1000)));
    }

private:
    static std::string key_path(std::string_view path, bool folder) {
        const auto parts = components(path);
        if (parts.empty()) return "/";
        return encoded_path(parts, folder);
    }

    // A multipart upload: initiate (the writer), the parts in order (the
    // chunks; each retried), complete (the finish). Any failure after the
    // start aborts the upload, so that no parts are left behind and no
    // object appears. libcurl signs the query as written, so each query is
    // written in canonical form (names sorted, values encoded).
    std::expected<void, PutFailure> put_multipart(std::string_view path, int fd, std::uint64_t size,
                                                  std::vector<char>& buffer, const Timeouts& timeouts) const {
        const std::string object = url_of(path);
        const std::string empty;
        auto started = simple(*this, object + "?uploads=", "POST", timeouts.open_writer, {}, &empty);
        if (!started)
            return std::unexpected(
                PutFailure{PutStage::Open, started.error().timed_out, false, started.error().reason});
        if (!started->ok()) return std::unexpected(PutFailure{PutStage::Open, false, false, status_error(*started)});
        const std::string upload_id = xml_first_text(started->body, "UploadId").value_or("");
        if (upload_id.empty())
            return std::unexpected(PutFailure{PutStage::Open, false, false, Error("The storage answered no UploadId")});
        const std::string id_query = "uploadId=" + uri_encode(upload_id, false);
        // An abort that is refused leaves the parts sent so far stored (and
        // billed) until someone aborts the upload on the storage itself.
        const auto abort = [&](PutFailure failure) -> std::expected<void, PutFailure> {
            if (Status aborted = expect_ok(simple(*this, object + "?" + id_query, "DELETE", timeouts.remove)); !aborted)
                KLOG_WARN(kLogTarget,
                          "Cannot abort the multipart upload {} of {}: {}; the parts sent so far stay on the storage",
                          upload_id, std::string(path), aborted.error().top_message());
            return std::unexpected(std::move(failure));
        };
        // Until the parts are put together the path is not written: a failure
        // leaves it as it was.
        const auto abort_untouched = [&](PutFailure failure) {
            failure.untouched = true;
            return abort(std::move(failure));
        };

        std::uint64_t part_size = part_size_;
        if ((size + part_size - 1) / part_size > kMaxParts) part_size = (size + kMaxParts - 1) / kMaxParts;
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        std::string manifest = "<CompleteMultipartUpload>";
        std::uint64_t sent = 0;
        for (std::uint64_t number = 1; sent < size; ++number) {
            const std::uint64_t length = std::min(part_size, size - sent);
            const std::string url = fmt::format("{}?partNumber={}&{}", object, number, id_query);
            std::string etag;
            std::optional<PutFailure> last;
            for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
                if (::lseek(fd, start + static_cast<off_t>(sent), SEEK_SET) < 0)
                    return abort_untouched(PutFailure{PutStage::Chunk, false, true, errno_error(errno)});
                auto done = put_body(*this, url, fd, length, buffer, timeouts, &etag);
                if (done) {
                    last.reset();
                    break;
                }
                last = std::move(done).error();
                if (last->local) break;  // the local file, not the storage: no retry helps
            }
            if (last) {
                // A part is always a chunk of the whole, whatever stage of its own request failed.
                last->stage = PutStage::Chunk;
                return abort_untouched(std::move(*last));
            }
            if (etag.empty())
                return abort_untouched(
                    PutFailure{PutStage::Chunk, false, false,
                               Error(fmt::format("The storage answered no ETag for part {}", number))});
            manifest += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number, etag);
            sent += length;
        }
        manifest += "</CompleteMultipartUpload>";

        auto completed = simple(*this, object + "?" + id_query, "POST", timeouts.finish,
                                {"Content-Type: application/xml"}, &manifest);
        // A completion that timed out may have put the object together; one
        // the storage refused has not.
        if (!completed) {
            PutFailure failure{PutStage::Finish, completed.error().timed_out, false, completed.error().reason};
            if (!failure.timed_out) return abort_untouched(std::move(failure));
            return abort(std::move(failure));
        }
        // S3 may answer 200 with an error document when the assembly fails.
        if (!completed->ok() || !xml_first_text(completed->body, "CompleteMultipartUploadResult"))
            return abort_untouched(PutFailure{PutStage::Finish, false, false, status_error(*completed)});
        return {};
    }

    CloudProvider::S3 s3_;
    std::string base_;
    std::uint64_t part_size_;
};

// --- WebDAV (<endpoint><root><path>, Basic authentication)

const std::string kPropfindLength =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/></D:prop></D:propfind>";
const std::string kPropfindType =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";

class WebDavStorage final : public Storage {
public:
    WebDavStorage(const CloudProvider::WebDav& dav, std::string base)
        : dav_(dav), base_(std::move(base)), root_(components(dav.root)) {}

    std::string url_of(std::string_view path) const override {
        std::vector<std::string> parts = root_;
        for (std::string& p : components(path)) parts.push_back(std::move(p));
        return base_ + encoded_path(parts, path.ends_with('/'));
    }

    Status authorize(curl::Easy& easy, std::vector<std::string>&) const override {
        if (dav_.username.empty() && dav_.password.empty()) return ok();
        KTRY(easy.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
        KTRY(easy.set(CURLOPT_USERNAME, dav_.username.c_str()));
        return easy.set(CURLOPT_PASSWORD, dav_.password.c_str());
    }

    // MKCOL of every folder from the root down; one that exists already
    // (405) is passed over.
    Status create_folder(std::string_view path, Millis timeout) const override {
        const auto until = Clock::now() + timeout;
        std::vector<std::string> parts = root_;
        for (std::string& p : components(path)) parts.push_back(std::move(p));
        Status last = ok();
        for (std::size_t n = 1; n <= parts.size(); ++n) {
            const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
            if (left.count() <= 0) return fail("Timed out creating folders");
            std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
            auto r = simple(*this, base_ + encoded_path(head, true), "MKCOL", left);
            if (!r) return fail(r.error().reason);
            last = (r->ok() || r->status == 405) ? ok() : Status(fail(status_error(*r)));
        }
        return last;
    }

    Outcome<std::uint64_t> content_length(std::string_view path, Millis timeout) const override {
        auto r = simple(*this, url_of(path), "PROPFIND", timeout,
                        {"Depth: 0", "Content-Type: application/xml; charset=utf-8"}, &kPropfindLength);
        if (!r) return std::unexpected(r.error());
        if (r->status != 207 && r->status != 200) return std::unexpected(StorageFault{false, status_error(*r)});
        const std::string text = xml_first_text(r->body, "getcontentlength").value_or("");
        std::uint64_t length = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return 0;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return length;
    }

    Status remove(std::string_view path, Millis timeout) const override {
        return expect_ok(simple(*this, url_of(path), "DELETE", timeout));
    }

    Result<std::vector<std::string>> list(std::string_view folder, Millis stall) const override {
        std::string path(folder);
        if (!path.ends_with('/')) path += '/';
        const std::string url = url_of(path);
        Request request(*this, url);
        KTRY(request.prepare("PROPFIND", {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}));
        KTRY(request.send_body(kPropfindType));
        KTRY(S3Storage::limit_stall(request.easy(), stall));
        auto r = request.perform();
        if (!r) return fail(r.error().reason);
        if (r->status != 207) return fail(status_error(*r));
        if (!xml_first_text(r->body, "multistatus")) return fail("The folder listing is not a multistatus document");

        // Entries are named by their address; the folder itself is one of them.
        const std::string own_path = percent_decode(url.substr(url.find('/', url.find("//") + 2)));
        std::vector<std::string> names;
        for (const std::string& href : xml_all_texts(r->body, "href")) {
            std::string p = percent_decode(href);
            if (const auto scheme = p.find("//"); scheme != std::string::npos && p.find(':') < scheme)
                p = p.substr(std::min(p.size(), p.find('/', scheme + 2)));
            if (p == own_path || p + "/" == own_path) continue;
            const auto parts = components(p);
            if (!parts.empty()) names.push_back(parts.back());
        }
        return names;
    }

private:
    CloudProvider::WebDav dav_;
    std::string base_;
    std::vector<std::string> root_;
};

void collect_texts(xmlNode* node, std::string_view name, std::vector<std::string>& out, bool first_only) {
    for (xmlNode* n = node; n; n = n->next) {
        if (first_only && !out.empty()) return;
        if (n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name)) {
            xmlChar* content = xmlNodeGetContent(n);
            out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
            if (first_only) return;
            continue;
        }
        collect_texts(n->children, name, out, first_only);
    }
}

std::vector<std::string> xml_texts(std::string_view xml, std::string_view name, bool first_only) {
    std::vector<std::string> out;
    if (xml.empty()) return out;
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return out;
    collect_texts(xmlDocGetRootElement(doc), name, out, first_only);
    xmlFreeDoc(doc);
    return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> xml_first_text(std::string_view xml, std::string_view name) {
    auto texts = xml_texts(xml, name, true);
    if (texts.empty()) return std::nullopt;
    return std::move(texts.front());
}

std::vector<std::string> xml_all_texts(std::string_view xml, std::string_view name) {
    return xml_texts(xml, name, false);
}

std::expected<void, PutFailure> Storage::put(std::string_view path, int fd, std::uint64_t size,
                                             std::vector<char>& buffer, const Timeouts& timeouts) const {
    return put_body(*this, url_of(path), fd, size, buffer, timeouts, nullptr);
}

std::expected<void, PutFailure> put_body(const Storage& storage, std::string url, int fd, std::uint64_t size,
                                         std::vector<char>& buffer, const Timeouts& timeouts, std::string* etag) {
    Request request(storage, std::move(url));
    PutState state;
    state.fd = fd;
    state.size = size;
    state.buffer = &buffer;
    state.timeouts = &timeouts;
    state.enter(PutStage::Open, timeouts.open_writer);

    Status prepared = request.prepare(nullptr);
    const auto set_up = [&]() -> Status {
        curl::Easy& easy = request.easy();
        state.handle = easy.get();
        KTRY(easy.set(CURLOPT_UPLOAD, 1L));
        KTRY(easy.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)));
        KTRY(easy.set(CURLOPT_READFUNCTION, &put_read));
        KTRY(easy.set(CURLOPT_READDATA, static_cast<void*>(&state)));
        KTRY(easy.set(CURLOPT_NOPROGRESS, 0L));
        KTRY(easy.set(CURLOPT_XFERINFOFUNCTION, &put_progress));
        KTRY(easy.set(CURLOPT_XFERINFODATA, static_cast<void*>(&state)));
        KTRY(easy.set(CURLOPT_HEADERFUNCTION, &put_header));
        KTRY(easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&state)));
        return easy.set(CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(std::max<Millis::rep>(1, timeouts.open_writer.count())));
    };
    if (prepared) prepared = set_up();
    if (!prepared) return std::unexpected(PutFailure{PutStage::Open, false, false, prepared.error()});

    const Status done = request.easy().perform();
    if (state.local_error) return std::unexpected(PutFailure{state.stage, false, true, *state.local_error});
    if (state.timed_out || request.easy().code() == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(PutFailure{state.stage, true, false, Error("timed out")});
    if (!done) return std::unexpected(PutFailure{state.stage, false, false, done.error()});

    Response& r = request.response();
    r.status = request.easy().response_code();
    if (r.ok()) {
        if (etag) *etag = std::move(state.etag);
        return {};
    }
    // Where the answer came: before any byte (the writer was refused),
    // during the body, or after it.
    const PutStage at = state.handed == 0 && size > 0 ? PutStage::Open
                        : state.handed < size         ? PutStage::Chunk
                                                      : PutStage::Finish;
    return std::unexpected(PutFailure{at, false, false, status_error(r)});
}

std::unique_ptr<Storage> make_s3_storage(const CloudProvider::S3& s3, Error* refusal, std::uint64_t part_size) {
    if (auto why = control_character_refusal({{"S3 endpoint", &s3.endpoint},
                                              {"S3 region", &s3.region},
                                              {"S3 bucket", &s3.bucket},
                                              {"S3 access key", &s3.access_key},
                                              {"S3 secret key", &s3.secret_key}})) {
        *refusal = Error(ErrorKind::Refused, std::move(*why));
        return nullptr;
    }
    auto endpoint = parse_endpoint("S3", s3.endpoint);
    if (!endpoint) {
        *refusal = endpoint.error();
        return nullptr;
    }
    if (s3.bucket.empty()) {
        *refusal = Error(ErrorKind::Refused, "S3 bucket is empty");
        return nullptr;
    }
    if (s3.bucket.find('/') != std::string::npos) {
        *refusal = Error(ErrorKind::Refused, fmt::format("S3 bucket \"{}\" is not a bucket name", s3.bucket));
        return nullptr;
    }
    if (s3.region.empty()) {
        *refusal = Error(ErrorKind::Refused, "S3 region is empty");
        return nullptr;
    }
    return std::make_unique<S3Storage>(s3, endpoint->base, part_size);
}

std::unique_ptr<Storage> make_webdav_storage(const CloudProvider::WebDav& dav, Error* refusal) {
    if (auto why = control_character_refusal({{"WebDAV endpoint", &dav.endpoint},
                                              {"WebDAV username", &dav.username},
                                              {"WebDAV password", &dav.password},
                                              {"WebDAV root", &dav.root}})) {
        *refusal = Error(ErrorKind::Refused, std::move(*why));
        return nullptr;
    }
    auto endpoint = parse_endpoint("WebDAV", dav.endpoint);
    if (!endpoint) {
        *refusal = endpoint.error();
        return nullptr;
    }
    // Basic authentication shows the password to anyone on the way; over
    // plain http it may only go to this machine.
    if (endpoint->scheme == "http" && !dav.password.empty() && !host::is_loopback(endpoint->host)) {
        *refusal = Error(
            ErrorKind::Refused,
            fmt::format("WebDAV endpoint \"{}\" uses plain http: a password goes to {} only over https (plain http "
                        "would send it in clear); use an https address such as https://{}/dav",
                        dav.endpoint, endpoint->host, endpoint->host));
        return nullptr;
    }
    return std::make_unique<WebDavStorage>(dav, endpoint->base);
}

}  // namespace korvel::cloud_sync
