/*
 * Carries storage requests over libcurl and sorts their failures so that the client can tell a
 * timeout, a local read error and a refusal apart. A Request is prepared first, then given a body
 * or limits, and performed once. Small requests go through simple under one total time limit.
 * Uploads go through put_body, where the libcurl callbacks share one PutState that moves from Open
 * through Chunk to Finish, with a fresh deadline at each step. The remaining functions check
 * endpoints and split, encode or decode remote paths.
 */
#include "cloud_sync/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cloud_sync/xml_text.hpp"
#include "util/host.hpp"

namespace korvel::cloud_sync {

// The default PUT: one streaming request to the path's address.
std::expected<void, PutFailure> Storage::put(std::string_view path, int fd, std::uint64_t size,
                                             std::vector<char>& buffer, const Timeouts& timeouts) const {
    return http::put_body(*this, url_of(path), fd, size, buffer, timeouts, nullptr);
}

namespace http {
namespace {

// Responses are read into memory up to this size (listings, errors).
constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;

// Frees the URL handle on every early return of parse_endpoint.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl calls this for each piece of an answer and treats any return but n as a failure, so an
// oversized answer fails whole instead of being cut short.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const std::size_t n = size * count;
    if (body->size() + n > kMaxResponseBytes) return 0;  // ends the transfer with a write error
    body->append(data, n);
    return n;
}

// The streaming body of one PUT: the local file read into the buffer one
// piece at a time and handed to libcurl from there, with the deadline of the
// stage the transfer is in.
struct PutState {
    int fd = -1;
    // The length announced to the storage; a file that grows during the upload is still sent only
    // up to here.
    std::uint64_t size = 0;
    // Borrowed from the caller. It must hold at least kChunkSize bytes, because fill_piece fills
    // up to that many without checking.
    std::vector<char>* buffer = nullptr;
    std::size_t filled = 0;    // bytes of the current piece in the buffer
    std::size_t given = 0;     // of those, handed to libcurl
    std::uint64_t handed = 0;  // in all
    const Timeouts* timeouts = nullptr;
    CURL* handle = nullptr;

    PutStage stage = PutStage::Open;
    Clock::time_point deadline;
    // Set by put_progress, because a transfer ended by a callback does not finish with libcurl's
    // own timeout code.
    bool timed_out = false;
    // put_read can only tell libcurl to abort, so the real reason of a failed local read waits
    // here for put_body.
    std::optional<Error> local_error;
    // The ETag header of the answer (an S3 part's proof), quotes kept.
    std::string etag;

    // Each piece enters Chunk again, so the limit holds per piece and not for the whole body: a 10
    // MiB file gets three Chunk deadlines, for 4, 4 and 2 MiB.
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
        // A file that shrank may still yield a short piece, which is sent; the next call then
        // reads nothing and fails below. With 10 MiB declared and 6 MiB left, the pieces are 4 and
        // 2 MiB, then the error.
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

// Hands libcurl the next bytes of the body. A new piece is read only once the current one is used
// up, so the buffer is never overwritten while bytes in it are still owed.
std::size_t put_read(char* out, std::size_t size, std::size_t count, void* state) {
    auto& s = *static_cast<PutState*>(state);
    // Zero tells libcurl that the body is complete. An empty file ends here at once, without
    // fill_piece taking it for a truncated one.
    if (s.handed == s.size) return 0;
    if (s.given == s.filled) {
        if (!fill_piece(s)) return CURL_READFUNC_ABORT;
        // A piece's time starts once it is read: local reads are not timed.
        s.enter(PutStage::Chunk, s.timeouts->write_chunk);
    }
    // libcurl's own buffer may be smaller than a piece: offered 64 KiB at a time, a 4 MiB piece
    // takes 64 calls.
    const std::size_t n = std::min(size * count, s.filled - s.given);
    std::memcpy(out, s.buffer->data() + s.given, n);
    s.given += n;
    s.handed += n;
    // Switched as the last byte is handed over, since no later read is needed for the wait on the
    // storage's answer to begin.
    if (s.handed == s.size) s.enter(PutStage::Finish, s.timeouts->finish);
    return n;
}

// Sees each header line of the answer and keeps the ETag. Header names are compared in lower case
// because HTTP ignores their case; returning less than n would end the transfer.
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

// libcurl calls this regularly, even when no data moves, which is what lets a stalled stage run
// into its deadline. A non-zero return aborts the transfer.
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

}  // namespace

// Builds an error such as "HTTP 403 AccessDenied", the second part only when the body holds a Code
// element.
Error status_error(const Response& r) {
    std::string text = fmt::format("HTTP {}", r.status);
    if (auto code = xml_first_text(r.body, "Code"); code && !code->empty()) text += " " + *code;
    // held_before takes NotFound as proof that the path was empty, which permits deleting it after
    // a failed write. Mapping another status to NotFound could therefore cost a stored object.
    const ErrorKind kind = r.status == 404 || r.status == 410   ? ErrorKind::NotFound
                           : r.status == 401 || r.status == 403 ? ErrorKind::Refused
                                                                : ErrorKind::Other;
    return Error(kind, std::move(text));
}

// Sets up what all requests share. The handle is stored only at the end, so after a failure easy()
// must not be used; simple and put_body check the status first.
Status Request::prepare(const char* method, std::vector<std::string> extra_headers) {
    curl::Easy easy = KTRY(curl::Easy::create());
    std::vector<std::string> headers = std::move(extra_headers);
    // Authorization runs before the header list is built, while the headers can still be changed.
    KTRY(storage_.authorize(easy, headers));
    // Bodies go out with their length; no waiting for "100 Continue".
    headers.emplace_back("Expect:");
    for (const std::string& line : headers) KTRY(header_list_.append(line));
    KTRY(easy.set(CURLOPT_URL, url_.c_str()));
    KTRY(easy.set(CURLOPT_PROTOCOLS_STR, "http,https"));
    KTRY(easy.follow_https_redirects());
    KTRY(easy.apply_tls({}));
    KTRY(easy.set(CURLOPT_USERAGENT, "Korvel"));
    // libcurl keeps only the pointer, so the list is a member and outlives the transfer.
    KTRY(easy.set(CURLOPT_HTTPHEADER, header_list_.get()));
    KTRY(easy.set(CURLOPT_WRITEFUNCTION, &collect_body));
    KTRY(easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&response_.body)));
    // Without a method libcurl picks it from the other options; put_body relies on this, as
    // CURLOPT_UPLOAD makes the request a PUT.
    if (method) KTRY(easy.set(CURLOPT_CUSTOMREQUEST, method));
    easy_ = std::move(easy);
    return ok();
}

// Fails only when the transfer itself does; a 404 comes back as a response for the caller to
// judge. The response is moved out, so a request is performed once.
Outcome<Response> Request::perform() {
    if (Status done = easy_->perform(); !done)
        return std::unexpected(StorageFault{easy_->code() == CURLE_OPERATION_TIMEDOUT, done.error()});
    response_.status = easy_->response_code();
    // libcurl gives -1 when the answer states no length.
    curl_easy_getinfo(easy_->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &response_.content_length);
    return std::move(response_);
}

// libcurl does not copy the body, so the string must live until perform returns. The explicit size
// lets it hold zero bytes.
Status Request::send_body(const std::string& body) {
    KTRY(easy_->set(CURLOPT_POSTFIELDS, body.c_str()));
    return easy_->set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

Status Request::time_limit(Millis limit) {
    // Zero would mean no limit to libcurl, hence at least 1 ms.
    return easy_->set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, limit.count())));
}

// Each step runs only if those before it succeeded, so the first failure is the one reported, and
// never as a timeout.
Outcome<Response> simple(const Storage& storage, std::string url, const char* method, Millis timeout,
                         std::vector<std::string> headers, const std::string* body, bool no_body) {
    Request request(storage, std::move(url));
    Status prepared = request.prepare(method, std::move(headers));
    if (prepared && body) prepared = request.send_body(*body);
    // Needed for HEAD: the method name alone would leave libcurl waiting for a body that never
    // comes.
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

// Bounds silence, not total time: a long listing may run on while data arrives.
Status limit_stall(curl::Easy& easy, Millis stall) {
    KTRY(easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall.count())));
    KTRY(easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L));
    // libcurl counts this in whole seconds: 60,000 ms gives 60, 1,500 gives 1, and anything
    // shorter is raised to 1, since 0 would switch the check off.
    return easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<Millis::rep>(1, stall.count() / 1000)));
}

std::expected<void, PutFailure> put_body(const Storage& storage, std::string url, int fd, std::uint64_t size,
                                         std::vector<char>& buffer, const Timeouts& timeouts, std::string* etag) {
    Request request(storage, std::move(url));
    PutState state;
    state.fd = fd;
    state.size = size;
    state.buffer = &buffer;
    state.timeouts = &timeouts;
    // Must come before the transfer, or the first progress call would compare against an unset
    // deadline.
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
    // Checked first, because an aborted read also makes the transfer fail and would otherwise be
    // reported as the storage's fault.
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
    // A 403 after 4 of 10 MiB counts as Chunk. For an empty file it counts as Finish, since
    // nothing was left to send.
    return std::unexpected(PutFailure{at, false, false, status_error(r)});
}

// Reports the first offending field by its label, without repeating the value. The pointers must
// not be null.
std::optional<std::string> control_character_refusal(
    std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
    for (const auto& [label, value] : fields)
        if (host::has_control_character(*value))
            return fmt::format("{} holds a control character (a line break or tab, for example); remove it", label);
    return std::nullopt;
}

// Accepts an http or https address with a host and no query or fragment, since request paths are
// appended to its base.
Result<ParsedEndpoint> parse_endpoint(std::string_view kind, const std::string& endpoint) {
    if (endpoint.empty()) return fail(ErrorKind::Refused, "{} endpoint is empty", kind);
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail("Cannot parse the {} endpoint", kind);
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0); code != CURLUE_OK)
        return fail(ErrorKind::Refused, "{} endpoint \"{}\" is not a valid URL: {}", kind, endpoint,
                    curl_url_strerror(code));
    // Gives an empty string for a part that is absent; what libcurl returns is its own allocation
    // and goes back through curl_free.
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
    // Keeps the caller's spelling but drops trailing slashes, so a path from encoded_path, which
    // starts with one, can follow directly.
    parsed.base = endpoint;
    while (parsed.base.ends_with('/')) parsed.base.pop_back();
    return parsed;
}

// Skips empty components: "/a//b/" gives "a" and "b".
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

// Encodes each component by itself, so a slash inside one becomes %2F. "a b" and "c" as a folder
// give "/a%20b/c/"; no components give "/".
std::string encoded_path(const std::vector<std::string>& parts, bool folder) {
    std::string out;
    for (const std::string& p : parts) out += "/" + uri_encode(p, false);
    if (folder || out.empty()) out += "/";
    return out;
}

// Copies malformed escapes unchanged: "%41%zz" becomes "A%zz". A plus sign stays a plus sign.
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

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The upper-case digits matter, as AWS
// request signing requires them.
std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace http
}  // namespace korvel::cloud_sync
