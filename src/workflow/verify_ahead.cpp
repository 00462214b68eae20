#include "workflow/verify_ahead.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "workflow/offload_workflow.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

std::optional<FileIdentity> FileIdentity::of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

Result<std::vector<hash_engine::HashResult>> hash_stable_for_verify(const fs::path& path,
                                                                    const hash_engine::HashConfig& config,
                                                                    const hash_engine::TransferControl& control) {
    const FileSnapshot before = KTRY(FileSnapshot::read(path));
    std::vector<hash_engine::HashResult> hashes = KTRY(hash_engine::hash_file_with_control(path, config, control));
    const FileSnapshot after = KTRY(FileSnapshot::read(path));
    if (auto change = FileSnapshot::mismatch_detail(before, after))
        return fail("File changed during verification: {}", *change);
    return hashes;
}

VerifyAhead::VerifyAhead(hash_engine::HashConfig config, std::size_t parallel, CancelToken cancel, PauseToken pause)
    : config_(std::move(config)),
      parallel_(std::max<std::size_t>(parallel, 1)),
      cancel_(std::move(cancel)),
      pause_(std::move(pause)) {}

ReadAhead& VerifyAhead::lane_for(const fs::path& dest) {
    struct stat st {};
    const dev_t device = ::stat(dest.c_str(), &st) == 0 ? st.st_dev : dev_t{0};
    auto& lane = lanes_[device];
    if (!lane) lane = std::make_unique<ReadAhead>(std::min(parallel_, read_parallelism(dest)), cancel_, pause_);
    return *lane;
}

void VerifyAhead::read(const fs::path& dest) {
    Entry entry;
    entry.out = std::make_shared<Outcome>();
    entry.lane = &lane_for(dest);
    entry.ticket =
        entry.lane->push([dest, config = config_, out = entry.out](const hash_engine::TransferControl& control) {
            const std::optional<FileIdentity> before = FileIdentity::of(dest);
            detail::drop_cached_pages(dest);  // the medium's bytes, not the cache's
            out->hashes = hash_stable_for_verify(dest, config, control);
            const std::optional<FileIdentity> after = FileIdentity::of(dest);
            if (before && after && *before == *after) out->identity = after;
        });
    entries_.insert_or_assign(dest, std::move(entry));
}

std::optional<Result<VerifyAhead::Digests>> VerifyAhead::take(const fs::path& dest,
                                                              const std::function<void(std::uint64_t)>& progress) {
    const auto it = entries_.find(dest);
    if (it == entries_.end()) return std::nullopt;
    const Entry entry = std::move(it->second);
    entries_.erase(it);
    entry.lane->wait(entry.ticket, progress);
    Outcome& out = *entry.out;
    // A read that was cancelled, or of a file that has been touched since,
    // proves nothing about the file as it is now.
    if (!out.hashes || !out.identity) return std::nullopt;
    if (!*out.hashes && is_cancellation(out.hashes->error())) return std::nullopt;
    const std::optional<FileIdentity> now = FileIdentity::of(dest);
    if (!now || *now != *out.identity) return std::nullopt;
    return std::move(*out.hashes);
}

}  // namespace korvel::workflow
