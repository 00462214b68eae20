// The storage behind a CloudClient: S3 (cloud_sync/s3_storage.cpp) or
// WebDAV (cloud_sync/webdav_storage.cpp) requests over the HTTP plumbing of
// cloud_sync/http.hpp. Internal to cloud_sync; CloudClient is the public
// face.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_sync/cloud_client.hpp"
#include "util/curl.hpp"

namespace korvel::cloud_sync {

// The log target of the whole module.
inline constexpr const char* kLogTarget = "korvel::cloud_sync";

// Where a streaming PUT stopped.
enum class PutStage {
    Open,    // before the request was on its way
    Chunk,   // while the body was being sent
    Finish,  // after the last byte, waiting for the storage's answer
};

// A storage step that failed: refused (with the storage's reason) or out
// of time.
struct StorageFault {
    bool timed_out = false;
    Error reason;
};
template <class T>
using Outcome = std::expected<T, StorageFault>;

struct PutFailure {
    PutStage stage = PutStage::Open;
    bool timed_out = false;
    // A local read failed (or the file ended early): no storage fault.
    bool local = false;
    Error reason;
    // The storage never wrote the path: a multipart upload aborted before
    // its parts were put together (the path keeps whatever it held).
    bool untouched = false;
};

class Storage {
public:
    virtual ~Storage() = default;

    // A folder at `path` (ending in "/"), with the folders above it.
    virtual Status create_folder(std::string_view path, Millis timeout) const = 0;
    // `size` bytes read from `fd` (from its current offset) stored at
    // `path`: one PUT, handed over in pieces of at most kChunkSize through
    // `buffer`, each piece and each stage under its own time-out. S3 sends
    // a large file as a multipart upload instead, aborted (its answer
    // checked and a refusal logged) when any step fails before it is put
    // together.
    virtual std::expected<void, PutFailure> put(std::string_view path, int fd, std::uint64_t size,
                                                std::vector<char>& buffer, const Timeouts& timeouts) const;
    // The stored object's length; 0 when the storage reports none.
    virtual Outcome<std::uint64_t> content_length(std::string_view path, Millis timeout) const = 0;
    virtual Status remove(std::string_view path, Millis timeout) const = 0;
    // The names directly under `folder`.
    virtual Result<std::vector<std::string>> list(std::string_view folder, Millis stall) const = 0;

    // The full address of a remote path.
    virtual std::string url_of(std::string_view path) const = 0;
    // Authentication and protocol headers of every request.
    virtual Status authorize(curl::Easy& easy, std::vector<std::string>& headers) const = 0;
};

// The storages of the two providers; none, with `*refusal` set, for settings
// no request could be made with (an endpoint that is no http or https
// address, a control character in a field, an empty bucket or region, a
// password to go over plain http to another machine).
std::unique_ptr<Storage> make_s3_storage(const CloudProvider::S3& s3, Error* refusal, std::uint64_t part_size);
std::unique_ptr<Storage> make_webdav_storage(const CloudProvider::WebDav& dav, Error* refusal);

}  // namespace korvel::cloud_sync
