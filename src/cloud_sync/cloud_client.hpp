// The one way Korvel talks to cloud storage: an S3-compatible bucket (path-
// style addresses, requests signed with AWS Signature Version 4) or a WebDAV
// server (Basic authentication), over libcurl.
//
// upload_file streams one local file to one remote path as a single PUT of
// known length (an S3 multipart upload above a part size), fed in 4 MiB pieces, with a time-out on every storage step
// and a size check of the stored object at the end. Remote paths are
// "/"-separated and resolved against the bucket's top or the WebDAV root.
//
// Transport rules: redirects are followed only to https; TLS peers are
// always verified; a WebDAV password is never sent over plain http except to
// this machine. No secret is ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/cloud_config.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace korvel::cloud_sync {

using Millis = std::chrono::milliseconds;

// The time-outs of the storage steps (tests shorten them).
struct Timeouts {
    Millis create_folder{30'000};
    Millis open_writer{30'000};
    Millis write_chunk{120'000};
    Millis finish{120'000};
    Millis stat{30'000};
    Millis remove{30'000};
    // The listing has no time-out of its own; a connection that cannot be
    // made, or a server that sends nothing for this long, still ends it.
    Millis list_stall{60'000};
};

// The largest piece handed to the storage per write, and the read buffer.
inline constexpr std::size_t kChunkSize = 4 * 1024 * 1024;

// S3 takes at most 5 GiB in one PUT: a larger file goes up as a multipart
// upload. Files above the part size go in parts of this size (more when
// 10,000 parts would not hold the file; S3 wants at least 5 MiB but the
// last), each part retried, the whole upload aborted when one fails for good.
inline constexpr std::uint64_t kS3PartSize = 64ull * 1024 * 1024;

class Storage;

class CloudClient {
public:
    // The provider's values are used as they are. Fails with the reason the
    // settings cannot be used (an empty bucket or region, an empty or
    // malformed endpoint, a WebDAV password over plain http to another
    // machine).
    // `s3_part_size` (tests make it small) is where S3 multipart uploads
    // begin; WebDAV always uploads in one PUT.
    static Result<CloudClient> create(const CloudProvider& provider, Timeouts timeouts = {},
                                      std::uint64_t s3_part_size = kS3PartSize);

    CloudClient(CloudClient&&) noexcept;
    CloudClient& operator=(CloudClient&&) noexcept;
    ~CloudClient();

    // Copies `local` to `remote`: the parent folder (outcome ignored), the
    // local file, what the remote path holds now, one streaming PUT, then the
    // stored object's length must equal the local size. Errors:
    //   "Failed to open local file {}" (the local path, quoted)
    //   the file system's error (size or read)
    //   "Timed out initializing cloud writer for {}" / "Failed to initialize cloud writer for {}"
    //   "Timed out uploading chunk to {}" / "Failed to upload chunk to {}"
    //   "Timed out finalizing upload for {}" / "Failed to finalize upload for {}"
    //   "Timed out verifying remote object {}" / "Failed to stat uploaded object {}"
    //   "Remote size mismatch for {}: local={} remote={}"
    // Before the writer opens, the stored object's metadata is read: only a
    // path that held nothing may be deleted after a failed write. A refused
    // piece or a failed finish deletes the remote path first when it held
    // nothing before (an aborted multipart upload is only aborted); a failed
    // check of the stored object deletes it always, since it then holds what
    // this upload stored. An object an earlier upload stored is never
    // deleted by an upload that did not replace it. A refusal carries the
    // storage's reason as its cause.
    Status upload_file(const std::filesystem::path& local, std::string_view remote) const;
    // The same for a file the caller holds open for reading (one reached
    // through a folder held open), read from its start; the steps and
    // errors as above, without the local open.
    Status upload_file(const UniqueFd& file, std::string_view remote) const;

    // Deletes `remote`, ignoring the outcome.
    void cleanup_partial_upload(std::string_view remote) const;

    // The names directly under `folder` (a path ending in "/"), the whole
    // listing read. Fails with the storage's reason.
    Result<std::vector<std::string>> list(std::string_view folder) const;

private:
    CloudClient(std::unique_ptr<Storage> storage, Timeouts timeouts);
    void make_parent(std::string_view remote) const;
    Status upload_open(int fd, std::string_view remote) const;

    std::unique_ptr<Storage> storage_;
    Timeouts timeouts_;
};

// The parent of a remote path: everything before its last component ("" for
// "name", "/" for "/name", "/a/b" for "/a/b/c").
std::string remote_parent(std::string_view remote);

}  // namespace korvel::cloud_sync
