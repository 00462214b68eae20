// S3 storage (path-style: <endpoint>/<bucket>/<key>, Signature Version 4):
// addresses, folders, the multipart upload of large files, metadata,
// deletes and listings, over the HTTP plumbing of cloud_sync/http.hpp.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "cloud_sync/http.hpp"
#include "cloud_sync/storage.hpp"
#include "cloud_sync/xml_text.hpp"
#include "util/log.hpp"

namespace korvel::cloud_sync {
namespace {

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
        return base_ + "/" + http::uri_encode(s3_.bucket, false) + key_path(path, folder);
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
        http::Request request(*this, url_of(path));
        KTRY(request.prepare(nullptr));
        KTRY(request.easy().set(CURLOPT_UPLOAD, 1L));
        KTRY(request.easy().set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0)));
        KTRY(request.easy().set(
            CURLOPT_READFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; }));
        KTRY(request.time_limit(timeout));
        return http::expect_ok(request.perform());
    }

    Outcome<std::uint64_t> content_length(std::string_view path, Millis timeout) const override {
        auto r = http::simple(*this, url_of(path), nullptr, timeout, {}, nullptr, true);
        if (!r) return std::unexpected(r.error());
        if (!r->ok()) return std::unexpected(StorageFault{false, http::status_error(*r)});
        return r->content_length < 0 ? 0 : static_cast<std::uint64_t>(r->content_length);
    }

    Status remove(std::string_view path, Millis timeout) const override {
        return http::expect_ok(http::simple(*this, url_of(path), "DELETE", timeout));
    }

    Result<std::vector<std::string>> list(std::string_view folder, Millis stall) const override {
        std::string prefix;
        for (const std::string& p : http::components(folder)) prefix += p + "/";
        std::vector<std::string> names;
        std::string token;
        for (;;) {
            // libcurl signs the query as written, so it is written in the
            // canonical form: names sorted, values encoded.
            std::string query;
            if (!token.empty()) query += "continuation-token=" + http::uri_encode(token, false) + "&";
            query += "delimiter=%2F&list-type=2&prefix=" + http::uri_encode(prefix, false);
            http::Request request(*this, base_ + "/" + http::uri_encode(s3_.bucket, false) + "?" + query);
            KTRY(request.prepare(nullptr));
            KTRY(http::limit_stall(request.easy(), stall));
            auto r = request.perform();
            if (!r) return fail(r.error().reason);
            if (!r->ok()) return fail(http::status_error(*r));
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

private:
    static std::string key_path(std::string_view path, bool folder) {
        const auto parts = http::components(path);
        if (parts.empty()) return "/";
        return http::encoded_path(parts, folder);
    }

    // Aborts the multipart upload `upload_id` (at `upload`) of `path`. An
    // abort that is refused leaves the parts sent so far stored (and billed)
    // until someone aborts the upload on the storage itself.
    void abort_upload(const std::string& upload, std::string_view upload_id, std::string_view path,
                      Millis timeout) const {
        if (Status aborted = http::expect_ok(http::simple(*this, upload, "DELETE", timeout)); !aborted)
            KLOG_WARN(kLogTarget,
                      "Cannot abort the multipart upload {} of {}: {}; the parts sent so far stay on the storage",
                      upload_id, std::string(path), aborted.error().top_message());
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
        auto started = http::simple(*this, object + "?uploads=", "POST", timeouts.open_writer, {}, &empty);
        if (!started)
            return std::unexpected(
                PutFailure{PutStage::Open, started.error().timed_out, false, started.error().reason});
        if (!started->ok())
            return std::unexpected(PutFailure{PutStage::Open, false, false, http::status_error(*started)});
        const std::string upload_id = xml_first_text(started->body, "UploadId").value_or("");
        if (upload_id.empty())
            return std::unexpected(PutFailure{PutStage::Open, false, false, Error("The storage answered no UploadId")});
        const std::string id_query = "uploadId=" + http::uri_encode(upload_id, false);
        const auto abort = [&](PutFailure failure) -> std::expected<void, PutFailure> {
            abort_upload(object + "?" + id_query, upload_id, path, timeouts.remove);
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
                auto done = http::put_body(*this, url, fd, length, buffer, timeouts, &etag);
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

        auto completed = http::simple(*this, object + "?" + id_query, "POST", timeouts.finish,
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
            return abort_untouched(PutFailure{PutStage::Finish, false, false, http::status_error(*completed)});
        return {};
    }

    CloudProvider::S3 s3_;
    std::string base_;
    std::uint64_t part_size_;
};

}  // namespace

std::unique_ptr<Storage> make_s3_storage(const CloudProvider::S3& s3, Error* refusal, std::uint64_t part_size) {
    if (auto why = http::control_character_refusal({{"S3 endpoint", &s3.endpoint},
                                                    {"S3 region", &s3.region},
                                                    {"S3 bucket", &s3.bucket},
                                                    {"S3 access key", &s3.access_key},
                                                    {"S3 secret key", &s3.secret_key}})) {
        *refusal = Error(ErrorKind::Refused, std::move(*why));
        return nullptr;
    }
    auto endpoint = http::parse_endpoint("S3", s3.endpoint);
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

}  // namespace korvel::cloud_sync
