// The finishing steps built here: sealing each destination whose copies all
// held with an ASC MHL generation (the first one's listing the proxies made
// there too), and removing the AppleDouble sidecars of this job's copies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "files/source_paths.hpp"
#include "mhl/history.hpp"
#include "store/task_queries.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/job_records.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;

namespace {

constexpr const char* kLogTarget = "korvel::workflow";

mhl::TimePoint modification_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::chrono::system_clock::now();
    return mhl::TimePoint(std::chrono::duration_cast<mhl::TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes `path` when it is a regular file (never a link or a folder);
// answers whether it did.
bool remove_sidecar(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
        KLOG_WARN(kLogTarget, "Cannot remove AppleDouble sidecar {}: {}", text::quoted(path),
                  ec ? ec.message() : std::string("not removed"));
        return false;
    }
    return true;
}

fs::path sidecar_of(const fs::path& path) {
    fs::path name = path.filename();
    return path.parent_path() / ("._" + name.native());
}

// The digests of a file Korvel wrote itself beside the copies (a proxy),
// read back from the drive: the file is synchronised and its pages dropped
// first, so the read is of the medium and not of what was cached while it
// was written.
Result<std::vector<hash_engine::HashResult>> read_back_digests(const fs::path& path,
                                                               const hash_engine::HashConfig& config) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(hash_engine::io_error(errno));
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err == 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (err != 0) return fail(hash_engine::io_error(err));
    return hash_engine::hash_file_sync(path, config);
}

// The destination root that holds `dest_file`: the longest root it lies
// below, or none.
const fs::path* owning_root(const std::vector<fs::path>& roots, std::string_view dest_file) {
    const fs::path* best = nullptr;
    std::size_t best_len = 0;
    for (const fs::path& root : roots) {
        const std::string prefix = source_paths::dest_prefix(root);
        if (dest_file.size() > prefix.size() && dest_file.starts_with(prefix) && prefix.size() >= best_len) {
            best = &root;
            best_len = prefix.size();
        }
    }
    return best;
}

// The proxies this job made on `root` (as its tasks record them), listed
// with their digests read back from the drive, their size and time. A proxy
// that cannot be read back is left out and its problem added to `problems`.
void list_proxies(const OffloadWorkflow& wf, const fs::path& root, mhl::FileHashMap& hashes,
                  mhl::FileMetadataMap& metadata, std::vector<std::string>& problems) {
    std::vector<std::string> proxies;
    {
        auto guard = wf.lock_db();
        if (guard)
            if (auto listed = job_store::proxy_paths(**guard, wf.config.job_id)) proxies = std::move(*listed);
    }
    const hash_engine::HashConfig read{wf.config.hash_algorithms, wf.config.buffer_size};
    for (const std::string& text : proxies) {
        const fs::path proxy(text);
        const std::string listed = source_paths::relative_path(root, proxy);
        // Only what lies on this destination, and was not taken by a copy.
        if (listed.empty() || listed == text::path_text(proxy) || metadata.contains(listed)) continue;
        struct stat st {};
        if (::stat(proxy.c_str(), &st) != 0) continue;  // removed since: nothing to list
        auto digests = read_back_digests(proxy, read);
        if (!digests) {
            problems.push_back(fmt::format("The proxy {} could not be read back for the ASC MHL history: {}",
                                           text::quoted(proxy), digests.error().top_message()));
            continue;
        }
        hashes[listed] = std::move(*digests);
        metadata[listed] = mhl::FileFacts{static_cast<std::uint64_t>(st.st_size), modification_time(proxy)};
    }
}

}  // namespace

Result<std::vector<fs::path>> OffloadWorkflow::destinations_without_failures() const {
    std::set<fs::path> failed;
    {
        auto guard = KTRY(lock_db());
        for (const auto& row : KTRY(job_store::get_all_tasks(*guard, config.job_id)))
            if (row.status == "failed")
                if (const fs::path* root = owning_root(config.dest_paths, row.dest_path)) failed.insert(*root);
    }
    std::vector<fs::path> clean;
    for (const fs::path& root : config.dest_paths)
        if (!failed.contains(root) && !destination_lost(root)) clean.push_back(root);
    return clean;
}

Result<std::vector<fs::path>> OffloadWorkflow::seal_mhl(const std::vector<SourceFile>& files,
                                                        const ReferenceHashes& reference,
                                                        std::vector<std::string>& warnings,
                                                        const std::vector<fs::path>& roots) const {
    std::vector<fs::path> manifests;
    detail::JobTasks tasks;
    std::set<std::string, std::less<>> proven_skips;
    {
        auto guard = KTRY(lock_db());
        tasks = KTRY(detail::JobTasks::load(*guard, config.job_id));
        proven_skips = KTRY(proven_skip_destinations(*guard, config.job_id));
    }
    for (const fs::path& root : roots) {
        mhl::FileHashMap hashes;
        mhl::FileMetadataMap metadata;
        for (const SourceFile& file : files) {
            const detail::JobTasks::Row* task = tasks.on_dest(source_text(file), root);
            // Only copies this job made and proved are sealed, and those it
            // left in place because their content was proven identical to
            // the source: a file the user chose to skip, one the job could
            // not copy or has no record of is not claimed by this generation.
            if (!task) continue;
            const bool proven_skip = task->status == "skipped" && proven_skips.contains(task->dest_path);
            if (task->status != "completed" && !proven_skip) continue;

            // The manifest names the file as it lies on this destination
            // (a kept-both copy under its own name), so the history can be
            // checked against the drive.
            const fs::path dest(task->dest_path);
            std::string listed = source_paths::relative_path(root, dest);
            if (listed.empty() || listed == text::path_text(dest)) listed = file.rel_path;

            if (const auto it = reference.find(file.rel_path); it != reference.end()) hashes[listed] = it->second;
            metadata[listed] = mhl::FileFacts{file.size, modification_time(dest)};
        }
        // The proxies Korvel made beside the first destination's copies are
        // part of what it leaves there, so its history covers them too.
        if (root == config.dest_paths.front()) {
            std::vector<std::string> problems;
            list_proxies(*this, root, hashes, metadata, problems);
            for (std::string& p : problems) add_run_warning(std::move(p), warnings);
        }

        // A drive that left is not sealed: its history would be written
        // wherever its path now leads.
        if (destination_lost(root)) continue;
        mhl::MhlHistory history = KTRY(mhl::load_or_create_history(root));
        std::vector<std::string> changed;
        auto manifest = mhl::create_generation(history, mhl::MhlConfig::defaults(), mhl::MhlProcessType::Transfer,
                                               hashes, metadata, &changed);
        if (manifest) {
            manifests.push_back(std::move(*manifest));
            // An overwrite of a file the history already lists: the standard
            // has no state for a replacement, so the history now fails that
            // file for every reader, and the run says so.
            for (const std::string& rel : changed) {
                std::string problem = fmt::format(
                    "{} replaced a file listed in this destination's ASC MHL history; the history now records it "
                    "as changed",
                    text::path_text(root / rel));
                emit(Event::Warning{problem});
                warnings.push_back(std::move(problem));
            }
        } else {
            std::string problem =
                fmt::format("MHL failed for {}: {}", text::quoted(root), manifest.error().top_message());
            emit(Event::Warning{problem});
            warnings.push_back(std::move(problem));
        }
    }
    return manifests;
}

std::uint64_t OffloadWorkflow::cleanup_appledouble_sidecars_in_destinations() const {
    if (config.dest_paths.empty()) return 0;

    // The files this job wrote: its completed copies. Everything else on the
    // destinations belongs to someone else and is left alone.
    std::vector<fs::path> written;
    {
        auto guard = lock_db();
        if (!guard) {
            KLOG_WARN(kLogTarget, "Cannot list this job's copies for AppleDouble cleanup: {}",
                      guard.error().top_message());
        } else if (auto tasks = job_store::get_all_tasks(**guard, config.job_id)) {
            for (const auto& t : *tasks)
                if (t.status == "completed") written.emplace_back(t.dest_path);
        } else {
            KLOG_WARN(kLogTarget, "Cannot list this job's copies for AppleDouble cleanup: {}",
                      tasks.error().top_message());
        }
    }

    std::set<fs::path> candidates;
    for (const fs::path& f : written) candidates.insert(sidecar_of(f));
    for (const fs::path& folder : notes_.created_folders) candidates.insert(sidecar_of(folder));

    std::uint64_t removed = 0;
    for (const fs::path& sidecar : candidates) {
        // Where a drive left, its paths now lead elsewhere: nothing is touched.
        if (on_lost_destination(text::path_text(sidecar))) continue;
        if (remove_sidecar(sidecar)) ++removed;
    }
    return removed;
}

}  // namespace korvel::workflow
