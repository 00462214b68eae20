// CloudClient: the upload of one file in its fixed order of steps, the
// delete of a partial object, and the listing.
#include "cloud_sync/cloud_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cloud_sync/storage.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::cloud_sync {

std::string remote_parent(std::string_view remote) {
    const std::size_t slash = remote.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    return std::string(remote.substr(0, slash));
}

Result<CloudClient> CloudClient::create(const CloudProvider& provider, Timeouts timeouts, std::uint64_t s3_part_size) {
    Error refusal;
    std::unique_ptr<Storage> storage =
        provider.is_s3() ? make_s3_storage(std::get<CloudProvider::S3>(provider.target), &refusal, s3_part_size)
                         : make_webdav_storage(std::get<CloudProvider::WebDav>(provider.target), &refusal);
    if (!storage) return fail(std::move(refusal));
    return CloudClient(std::move(storage), timeouts);
}

CloudClient::CloudClient(std::unique_ptr<Storage> storage, Timeouts timeouts)
    : storage_(std::move(storage)), timeouts_(timeouts) {}
CloudClient::CloudClient(CloudClient&&) noexcept = default;
CloudClient& CloudClient::operator=(CloudClient&&) noexcept = default;
CloudClient::~CloudClient() = default;

namespace {

// What the remote path held before an upload: a failed upload deletes only
// what it put there itself, never an object an earlier upload stored.
enum class HeldBefore { Nothing, Something, Unknown };

HeldBefore held_before(const Storage& storage, std::string_view remote, Millis timeout) {
    auto length = storage.content_length(remote, timeout);
    if (length) return HeldBefore::Something;
    if (!length.error().timed_out && length.error().reason.is(ErrorKind::NotFound)) return HeldBefore::Nothing;
    return HeldBefore::Unknown;
}

}  // namespace

void CloudClient::make_parent(std::string_view remote) const {
    // A storage that refuses or ignores folders does not stop the upload.
    if (std::string parent = remote_parent(remote); !parent.empty() && parent != "/") {
        if (!parent.ends_with('/')) parent += '/';
        (void)storage_->create_folder(parent, timeouts_.create_folder);
    }
}

Status CloudClient::upload_file(const std::filesystem::path& local, std::string_view remote) const {
    // 1. The parent folder.
    make_parent(remote);
    // 2. The local file.
    UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        const int err = errno;
        return fail(kind_of_errno(err), "Failed to open local file {}", text::quoted(local));
    }
    return upload_open(file.get(), remote);
}

Status CloudClient::upload_file(const UniqueFd& file, std::string_view remote) const {
    make_parent(remote);
    return upload_open(file.get(), remote);
}

Status CloudClient::upload_open(int fd, std::string_view remote) const {
    const std::string target(remote);
    // 3. Its size.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // Only a path known to have been empty may be cleared after a failed
    // write: an object stored there before (a good copy of an earlier run)
    // is never deleted by an upload that did not replace it.
    const bool path_was_empty = held_before(*storage_, target, timeouts_.stat) == HeldBefore::Nothing;
    const auto clear_partial = [&](const PutFailure& f) {
        if (path_was_empty && !f.untouched) cleanup_partial_upload(target);
    };

    // 4. to 6. One streaming PUT: the writer, the pieces, the finish.
    std::vector<char> buffer(kChunkSize);
    if (auto put = storage_->put(target, fd, size, buffer, timeouts_); !put) {
        const PutFailure& f = put.error();
        if (f.local) return fail(f.reason);
        switch (f.stage) {
            case PutStage::Open:
                if (f.timed_out) return fail("Timed out initializing cloud writer for {}", target);
                return fail(f.reason.context(fmt::format("Failed to initialize cloud writer for {}", target)));
            case PutStage::Chunk:
                // A stalled piece leaves the remote path as the storage has it.
                if (f.timed_out) return fail("Timed out uploading chunk to {}", target);
                clear_partial(f);
                return fail(f.reason.context(fmt::format("Failed to upload chunk to {}", target)));
            case PutStage::Finish:
                clear_partial(f);
                if (f.timed_out) return fail("Timed out finalizing upload for {}", target);
                return fail(f.reason.context(fmt::format("Failed to finalize upload for {}", target)));
        }
    }

    // 7. The stored object must hold exactly the local size. From here on
    // the path holds what this upload stored.
    auto length = storage_->content_length(target, timeouts_.stat);
    if (!length) {
        cleanup_partial_upload(target);
        if (length.error().timed_out) return fail("Timed out verifying remote object {}", target);
        return fail(length.error().reason.context(fmt::format("Failed to stat uploaded object {}", target)));
    }
    if (*length != size) {
        cleanup_partial_upload(target);
        return fail("Remote size mismatch for {}: local={} remote={}", target, size, *length);
    }

    KLOG_INFO(kLogTarget, "Successfully uploaded {} ({} bytes)", target, size);
    return ok();
}

void CloudClient::cleanup_partial_upload(std::string_view remote) const {
    (void)storage_->remove(remote, timeouts_.remove);
}

Result<std::vector<std::string>> CloudClient::list(std::string_view folder) const {
    return storage_->list(folder, timeouts_.list_stall);
}

}  // namespace korvel::cloud_sync
