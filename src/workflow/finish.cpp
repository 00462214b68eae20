// The finishing steps built here: sealing each destination whose copies all
// held with an ASC MHL generation that lists every file of the job there
// (the first one's listing the proxies made there too), recording each
// generation with the job, and removing the AppleDouble sidecars of this
// job's copies.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "files/folder.hpp"
#include "files/source_paths.hpp"
#include "hash/hash_engine.hpp"
#include "hash/input_file.hpp"
#include "mhl/history.hpp"
#include "store/seal_records.hpp"
#include "store/task_queries.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using job_store::TaskStatus;

namespace {

// The copy's modification time, asked through its destination's folder.
mhl::TimePoint modification_time(const Destination& d, const fs::path& path) {
    const auto rel = d.relative(path);
    const std::optional<struct stat> st = rel && d.usable() ? d.folder()->stat(*rel) : std::nullopt;
    if (!st) return std::chrono::system_clock::now();
    return mhl::TimePoint(std::chrono::duration_cast<mhl::TimePoint::duration>(
        std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
}

// Removes the sidecars `names` from the folder `parent` of a destination
// where they are regular files (never a link or a folder): the folder is
// opened and listed once, and only the names it holds are looked at.
// Answers how many it removed.
std::uint64_t remove_sidecars(const Destination& d, const std::string& parent, const std::set<std::string>& names) {
    auto folder = d.folder()->open_folder(parent, false);
    if (!folder) return 0;
    auto listed = folder->list();
    if (!listed) return 0;
    std::uint64_t removed = 0;
    for (const std::string& name : *listed) {
        if (!names.contains(name)) continue;
        const std::optional<struct stat> st = folder->stat(name, true);
        if (!st || !S_ISREG(st->st_mode)) continue;
        auto gone = folder->remove_file(name);
        if (!gone || !*gone) {
            KLOG_WARN(kLogTarget, "Cannot remove AppleDouble sidecar {}: {}",
                      text::quoted(d.root() / fs::path(parent) / name),
                      gone ? std::string("not removed") : gone.error().top_message());
            continue;
        }
        ++removed;
    }
    return removed;
}

fs::path sidecar_of(const fs::path& path) {
    fs::path name = path.filename();
    return path.parent_path() / ("._" + name.native());
}

// The digests of a file Korvel wrote itself beside the copies (a proxy),
// read back from the drive through its destination's folder: the file is
// synchronised and its pages dropped first, so the read is of the medium and
// not of what was cached while it was written.
Result<std::vector<hash_engine::HashResult>> read_back_digests(const Destination& d, const std::string& rel,
                                                               const hash_engine::HashConfig& config) {
    auto fd = d.folder()->open_file(rel, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return fail(std::move(fd).error());
    const hash_engine::InputFile input =
        KTRY(hash_engine::InputFile::adopt(fd->release(), d.root() / rel, d.folder()->shared_calls()));
    if (const int err = input.calls().sync_file(input.fd(), input.path())) return fail(hash_engine::io_error(err));
    (void)input.calls().drop_cached(input.fd(), input.path());
    d.before_read_back(input.fd());
    return hash_engine::hash_open_file(input, config, hash_engine::TransferControl{});
}

// The destination root that holds `dest_file`: the longest root it lies
// below, or none.
const fs::path* root_holding(const std::vector<fs::path>& roots, std::string_view dest_file) {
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

// What one destination's generation lists, gathered file by file. Most
// digests are the run's reference digests, listed without a copy (a card of
// many files would otherwise hold each of them again per destination); those
// read from the drive for the seal are kept here.
class SealListing {
public:
    explicit SealListing(std::size_t files) { files_.reserve(files); }

    // A copy of the job, listed with the reference digests `hashes` (which
    // outlive the listing), or, without any, taken but not listed.
    void add(std::string path, const std::vector<hash_engine::HashResult>* hashes, mhl::FileFacts facts) {
        if (hashes) files_.push_back(mhl::ListedFile{std::move(path), *hashes, facts});
        else unlisted_.push_back(std::move(path));
    }
    // A file listed with digests read for the seal.
    void add_read(std::string path, std::vector<hash_engine::HashResult> hashes, mhl::FileFacts facts) {
        files_.push_back(mhl::ListedFile{std::move(path), read_.emplace_back(std::move(hashes)), facts});
    }
    // Sorts what was given so far by path, for taken(): of files given with
    // one path, the last stays last.
    void sort_taken() {
        std::stable_sort(files_.begin(), files_.end(),
                         [](const mhl::ListedFile& a, const mhl::ListedFile& b) { return a.path < b.path; });
        std::sort(unlisted_.begin(), unlisted_.end());
    }
    // Whether a copy given before the last sort_taken() has path `path`.
    bool taken(std::string_view path) const {
        const auto before = [](const mhl::ListedFile& f, std::string_view p) { return f.path < p; };
        const auto at = std::lower_bound(files_.begin(), files_.end(), path, before);
        return (at != files_.end() && at->path == path) || std::binary_search(unlisted_.begin(), unlisted_.end(), path);
    }

    // The files listed, in byte order of their paths, each once (as given
    // last), as the generation lists them.
    std::vector<mhl::ListedFile> take() {
        sort_taken();
        auto kept = files_.begin();
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (std::next(it) != files_.end() && std::next(it)->path == it->path) continue;
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        files_.erase(kept, files_.end());
        return std::move(files_);
    }

private:
    std::vector<mhl::ListedFile> files_;
    std::vector<std::string> unlisted_;
    std::deque<std::vector<hash_engine::HashResult>> read_;  // where its entries stay while it grows
};

// The proxies this job made on `d` (as its tasks record them), listed with
// their digests read back from the drive, their size and time. A proxy that
// cannot be read back is left out and its problem added to `problems`.
void list_proxies(const StepInput& in, const Destination& d, SealListing& listing, std::vector<std::string>& problems) {
    std::vector<std::string> proxies;
    if (auto listed = in.tasks.proxy_paths(); listed && *listed) proxies = std::move(**listed);
    if (proxies.empty()) return;
    const hash_engine::HashConfig read{in.config.hash_algorithms, in.config.buffer_size};
    listing.sort_taken();
    for (const std::string& text : proxies) {
        const fs::path proxy(text);
        const std::string listed = source_paths::relative_path(d.root(), proxy);
        const std::optional<std::string> rel = d.relative(proxy);
        // Only what lies on this destination, and was not taken by a copy.
        if (!rel || listed.empty() || listed == text::path_text(proxy) || listing.taken(listed)) continue;
        const std::optional<struct stat> st = d.folder()->stat(*rel, true);
        if (!st) continue;  // removed since: nothing to list
        auto digests = read_back_digests(d, *rel, read);
        if (!digests) {
            problems.push_back(fmt::format("The proxy {} could not be read back for the ASC MHL history: {}",
                                           text::quoted(proxy), digests.error().top_message()));
            continue;
        }
        listing.add_read(listed, std::move(*digests),
                         mhl::FileFacts{static_cast<std::uint64_t>(st->st_size), modification_time(d, proxy)});
    }
}

}  // namespace

Result<std::vector<fs::path>> destinations_without_failures(const StepInput& in) {
    std::set<fs::path> failed;
    for (const auto& row : KTRY(in.tasks.tasks_with_status(TaskStatus::Failed)))
        if (const fs::path* root = root_holding(in.config.dest_paths, row.dest_path)) failed.insert(*root);
    std::vector<fs::path> clean;
    for (const fs::path& root : in.config.dest_paths)
        if (!failed.contains(root) && !destination_lost(in, root)) clean.push_back(root);
    return clean;
}

namespace {

Result<EndAccount> read_end_account(const StepInput& in, const std::vector<fs::path>& manifests) {
    EndAccount end;
    end.status = KTRY(in.tasks.job_status());
    std::vector<std::string> prefixes;
    for (const fs::path& root : in.config.dest_paths) prefixes.push_back(source_paths::dest_prefix(root));
    // The rows a page at a time: the window's calls are answered between the
    // pages of a card of many files.
    job_store::DestinationTally tally(in.config.job_id, prefixes);
    KTRY(in.tasks.for_each_task([&](job_store::CheckpointRecord&& t) -> Status {
        tally.add(t);
        return ok();
    }));
    const std::vector<job_store::JobProgress> counted = KTRY(tally.totals());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const fs::path& root = in.config.dest_paths[i];
        const std::string& prefix = prefixes[i];
        const job_store::JobProgress& p = counted[i];
        Event::DestinationEnd d;
        d.path = text::path_text(root);
        d.total_copies = p.total_tasks;
        d.completed_copies = p.completed_tasks;
        d.failed_copies = p.failed_tasks;
        d.pending_copies = p.pending_tasks;
        d.total_bytes = p.total_bytes;
        d.completed_bytes = p.done_bytes;
        d.sealed = std::any_of(manifests.begin(), manifests.end(),
                               [&](const fs::path& m) { return text::path_text(m).starts_with(prefix); });
        end.destinations.push_back(std::move(d));
    }
    return end;
}

}  // namespace

EndAccount end_account(const StepInput& in, JobStatus written, const std::vector<fs::path>& manifests) {
    auto end = read_end_account(in, manifests);
    if (end) return std::move(*end);
    KLOG_WARN(kLogTarget, "Cannot read the end of job {}: {}", in.config.job_id, end.error().top_message());
    return EndAccount{written, {}};
}

namespace {

// The completed copies of the job on each usable drive still there, by
// destination and folder (below its root): their names and rows.
using ListedCopies = std::map<const Destination*,
                              std::map<std::string, std::vector<std::pair<std::string, job_store::CheckpointRecord>>>>;

Result<ListedCopies> completed_copies_by_folder(const StepInput& in) {
    ListedCopies out;
    // A page of rows at a time: the window's calls are answered between the
    // pages of a card of many files.
    KTRY(in.tasks.for_each_task([&](job_store::CheckpointRecord&& row) -> Status {
        if (row.status != TaskStatus::Completed) return ok();
        const Destination* d = in.drives.holding(row.dest_path);
        if (!d || !d->usable() || d->lost()) return ok();
        const std::optional<std::string> rel = d->relative(fs::path(row.dest_path));
        if (!rel) return ok();
        const auto [parent, name] = files::split_last(*rel);
        std::string name_text(name);
        out[d][std::string(parent)].emplace_back(std::move(name_text), std::move(row));
        return ok();
    }));
    return out;
}

}  // namespace

Result<std::uint64_t> prove_copies_listed(const StepInput& in) {
    const ListedCopies copies = KTRY(completed_copies_by_folder(in));
    std::vector<std::pair<const job_store::CheckpointRecord*, Error>> missing;
    for (const auto& [d, folders] : copies)
        for (const auto& [parent, names] : folders) {
            std::set<std::string, std::less<>> listed;
            if (auto folder = d->folder()->open_folder(parent, false))
                if (auto entries = folder->list()) listed.insert(entries->begin(), entries->end());
            // A drive that left meanwhile is finished with its own text.
            if (d->lost()) break;
            for (const auto& [name, row] : names)
                if (!listed.contains(name))
                    missing.emplace_back(&row, Error(ErrorKind::NotFound,
                                                     fmt::format("{} is not in its folder on {}",
                                                                 text::quoted(row.dest_path), d->drive_text())));
        }
    if (missing.empty()) return std::uint64_t{0};
    std::vector<std::pair<std::string_view, Error>> failures;
    for (const auto& [row, why] : missing) failures.emplace_back(row->id, why);
    KTRY(in.tasks.fail_tasks(failures));
    for (const auto& [row, why] : missing) {
        in.notes.warn({WarningKind::NameNotListed, row->dest_path, why});
        in.notes.note_copy_failure(in.config.dest_paths, fs::path(row->dest_path), why);
    }
    return static_cast<std::uint64_t>(missing.size());
}

namespace {

// What sealing one destination came to, told by the run's thread once every
// destination is done: its warnings in the order they arose.
struct Seal {
    std::optional<fs::path> manifest;
    std::optional<mhl::MhlChainEntry> chained;  // the generation's line in the chain
    std::uint64_t listed = 0;                   // the files it lists
    std::vector<std::string> problems;          // proxies and skipped files that could not be read
    std::vector<std::string> changed;           // listed files the history now records as changed
    std::optional<std::string> failure;         // the generation could not be written
    std::optional<Error> error;                 // its history could not be read: the step fails
};

// A file the user chose to skip stays part of the destination as the drive
// holds it: listed with the digests of its bytes there, read back from the
// medium like every other digest of the seal. One that cannot be read is
// left out, and its problem told.
void list_kept_file(const StepInput& in, const Destination& d, const fs::path& dest, std::string listed,
                    SealListing& listing, std::vector<std::string>& problems) {
    const std::optional<std::string> rel = d.relative(dest);
    const std::optional<struct stat> st = rel ? d.folder()->stat(*rel, true) : std::nullopt;
    const hash_engine::HashConfig read{in.config.hash_algorithms, in.config.buffer_size};
    auto digests =
        st ? read_back_digests(d, *rel, read)
           : Result<std::vector<hash_engine::HashResult>>(fail(ErrorKind::NotFound, "the file is not there"));
    if (!digests) {
        problems.push_back(fmt::format("The skipped file {} could not be read back for the ASC MHL history: {}",
                                       text::quoted(dest), digests.error().top_message()));
        return;
    }
    listing.add_read(std::move(listed), std::move(*digests),
                     mhl::FileFacts{static_cast<std::uint64_t>(st->st_size), modification_time(d, dest)});
}

Seal seal_destination(const StepInput& in, const std::vector<SourceFile>& files, const ReferenceHashes& reference,
                      const detail::JobTasks& tasks, const std::set<std::string, std::less<>>& proven_skips,
                      const fs::path& root, const Destination& d) {
    Seal seal;
    SealListing listing(files.size());
    const std::string prefix = source_paths::dest_prefix(root);
    for (const SourceFile& file : files) {
        const detail::JobTasks::Row* task = tasks.on_dest_prefix(source_text(file), prefix);
        // Every file of the job on this destination is sealed: the copies
        // this job made and proved, those it left in place because their
        // content was proven identical to the source, and those the user
        // chose to keep as the drive holds them. One the job could not copy
        // or has no record of is not claimed by this generation.
        if (!task) continue;
        const bool skipped = task->status == TaskStatus::Skipped;
        const bool proven_skip = skipped && proven_skips.contains(task->dest_path);
        if (task->status != TaskStatus::Completed && !skipped) continue;

        // The manifest names the file as it lies on this destination
        // (a kept-both copy under its own name), so the history can be
        // checked against the drive.
        const fs::path dest(task->dest_path);
        std::string listed = source_paths::relative_path(root, dest);
        if (listed.empty() || listed == text::path_text(dest)) listed = file.rel_path;

        if (skipped && !proven_skip) {
            list_kept_file(in, d, dest, std::move(listed), listing, seal.problems);
            continue;
        }
        const auto it = reference.find(file.rel_path);
        listing.add(std::move(listed), it != reference.end() ? &it->second : nullptr,
                    mhl::FileFacts{file.size, modification_time(d, dest)});
    }
    // The proxies Korvel made beside the first destination's copies are
    // part of what it leaves there, so its history covers them too.
    if (root == in.config.dest_paths.front()) list_proxies(in, d, listing, seal.problems);

    // A drive that left is not sealed; one still there is sealed through
    // its held folder alone.
    if (d.lost()) return seal;
    auto history = mhl::load_or_create_history(d.folder(), root);
    if (!history) {
        seal.error = std::move(history).error();
        return seal;
    }
    std::vector<mhl::ListedFile> listed = listing.take();
    const std::size_t count = listed.size();
    auto manifest = mhl::create_generation(*history, mhl::MhlConfig::defaults(), mhl::MhlProcessType::Transfer,
                                           std::move(listed), &seal.changed);
    // A seal that ended after its drive left is no seal of that drive:
    // the run finishes the destination with the drive's text.
    if (d.lost()) {
        seal.changed.clear();
        return seal;
    }
    if (manifest) {
        seal.manifest = std::move(*manifest);
        if (!history->chain.empty()) seal.chained = history->chain.back();
        seal.listed = count;
    } else {
        seal.failure = fmt::format("MHL failed for {}: {}", text::quoted(root), manifest.error().top_message());
    }
    return seal;
}

// The generation a destination now carries, recorded with the job.
Status record_seal(const StepInput& in, const fs::path& root, const Seal& seal) {
    if (!seal.chained) return ok();
    job_store::JobSeal record;
    record.dest_root = text::path_text(root);
    record.manifest_name = seal.chained->path;
    record.manifest_digest = seal.chained->hash;
    record.sequence_nr = seal.chained->sequence_nr;
    record.file_count = seal.listed;
    return in.tasks.record_seal(record);
}

}  // namespace

// Each destination is its own drive: they are sealed side by side, each on
// a thread of its own, and what they came to is told in their order.
Result<std::vector<fs::path>> seal_mhl(const StepInput& in, const std::vector<SourceFile>& files,
                                       const ReferenceHashes& reference, const std::vector<fs::path>& roots) {
    detail::JobTasks tasks = KTRY(in.tasks.load_rows());
    const std::set<std::string, std::less<>> proven_skips = KTRY(in.tasks.proven_skip_destinations());
    std::vector<const Destination*> sealed;
    for (const fs::path& root : roots) {
        const Destination* d = in.drives.find(root);
        sealed.push_back(d && d->usable() ? d : nullptr);
    }
    std::vector<Seal> seals(roots.size());
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (!sealed[i]) continue;
            auto work = [&, i] {
                seals[i] = seal_destination(in, files, reference, tasks, proven_skips, roots[i], *sealed[i]);
            };
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                work();  // no thread to be had: sealed here
            }
        }
    }
    std::vector<fs::path> manifests;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        Seal& seal = seals[i];
        for (std::string& p : seal.problems)
            in.notes.warn({WarningKind::SealProblem, text::path_text(roots[i]), Error(std::move(p))});
        if (seal.error) return fail(std::move(*seal.error));
        if (seal.manifest) {
            KTRY(record_seal(in, roots[i], seal));
            manifests.push_back(std::move(*seal.manifest));
            // An overwrite of a file the history already lists: the standard
            // has no state for a replacement, so the history now fails that
            // file for every reader, and the run says so.
            for (const std::string& rel : seal.changed) {
                const std::string replaced = text::path_text(roots[i] / rel);
                in.notes.warn(
                    {WarningKind::HistoryChanged, replaced,
                     Error(fmt::format("{} replaced a file listed in this destination's ASC MHL history; the history "
                                       "now records it as changed",
                                       replaced))});
            }
        } else if (seal.failure) {
            in.notes.warn({WarningKind::SealFailed, text::path_text(roots[i]), Error(std::move(*seal.failure))});
        }
    }
    return manifests;
}

std::uint64_t cleanup_appledouble_sidecars_in_destinations(const StepInput& in) {
    if (in.config.dest_paths.empty()) return 0;

    // The files this job wrote: its completed copies. Everything else on the
    // destinations belongs to someone else and is left alone.
    std::vector<std::string> written;
    const Status listed = in.tasks.for_each_task([&](job_store::CheckpointRecord&& t) -> Status {
        if (t.status == TaskStatus::Completed) written.push_back(std::move(t.dest_path));
        return ok();
    });
    if (!listed) {
        KLOG_WARN(kLogTarget, "Cannot list this job's copies for AppleDouble cleanup: {}",
                  listed.error().top_message());
        written.clear();
    }

    // By destination and folder: a card of many files has far fewer folders
    // than files, and most hold no sidecar at all.
    std::map<const Destination*, std::map<std::string, std::set<std::string>>> candidates;
    auto candidate = [&](const fs::path& sidecar) {
        // Where a drive left nothing is touched.
        const Destination* d = in.drives.holding(text::path_text(sidecar));
        if (!d || d->lost() || !d->usable()) return;
        const std::optional<std::string> rel = d->relative(sidecar);
        if (!rel) return;
        const auto [parent, name] = files::split_last(*rel);
        candidates[d][std::string(parent)].emplace(name);
    };
    for (const std::string& f : written) candidate(sidecar_of(fs::path(f)));
    for (const fs::path& folder : in.notes.created_folders()) candidate(sidecar_of(folder));

    std::uint64_t removed = 0;
    for (const auto& [d, folders] : candidates) {
        if (d->lost()) continue;
        for (const auto& [parent, names] : folders) removed += remove_sidecars(*d, parent, names);
    }
    return removed;
}

}  // namespace korvel::workflow
