// Reading every copy back and comparing it with the file's reference digests.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "files/file_calls.hpp"
#include "files/source_paths.hpp"
#include "hash/hash_engine.hpp"
#include "util/cancel.hpp"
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
#include "workflow/read_ahead.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"
#include "workflow/verify_ahead.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using job_store::TaskStatus;

namespace {

// A copy of a file whose source changed during the run proves nothing about
// the file as it is now, whatever it holds.
constexpr const char* kSourceChanged = "Source changed during the offload";
using Digests = std::vector<HashResult>;

// Where a file's expected digests came from, or why there are none.
struct Reference {
    enum class Kind { Found, MissingSource, Unhashable };
    Kind kind = Kind::Found;
    Digests hashes;
    std::string error;  // Unhashable: why
};

// The reference map, then the digests stored with the file's tasks, then a
// fresh hash of the source while it is still there. An entry without any
// digest proves nothing and is passed over like a missing one.
Result<Reference> find_reference(const StepInput& in, const SourceFile& file, const ReferenceHashes& reference,
                                 bool announce_rehash) {
    if (const auto it = reference.find(file.rel_path); it != reference.end() && !it->second.empty())
        return Reference{Reference::Kind::Found, it->second, {}};
    if (auto stored = KTRY(load_hash_from_db(in, file)))
        return Reference{Reference::Kind::Found, std::move(*stored), {}};

    if (!files::calls_or_system(in.files).stat_path(file.path, false))
        return Reference{Reference::Kind::MissingSource, {}, {}};
    if (announce_rehash)
        in.notes.warn({WarningKind::Rehashing, file.rel_path,
                       Error(fmt::format("No cached hash for {}, computing from source...", file.rel_path))});
    hash_engine::TransferControl control;
    control.cancel = in.cancel.shared_flag();
    control.pause = in.pause.shared_flag();
    control.files = in.files;
    auto hashes =
        hash_engine::hash_file_with_control(file.path,
                                            hash_engine::HashConfig{in.config.hash_algorithms, in.config.buffer_size},
                                            control);
    if (!hashes) {
        if (is_cancellation(hashes.error())) return fail(hashes.error());
        return Reference{Reference::Kind::Unhashable, {}, hashes.error().top_message()};
    }
    return Reference{Reference::Kind::Found, std::move(*hashes), {}};
}

// A destination file's task as the verification sees it.
struct DestTask {
    fs::path file;                          // the row's dest_path, or root/rel_path without a row
    detail::JobTasks::Row* task = nullptr;  // none: the file is verified, nothing recorded
};

DestTask lookup_dest_task(detail::JobTasks& tasks, const SourceFile& file, const fs::path& root) {
    DestTask out;
    out.task = tasks.on_dest(source_text(file), root);
    out.file = out.task ? fs::path(out.task->dest_path) : source_paths::dest_file(root, file.rel_path);
    return out;
}

// Whether the copy of `t` was recorded failed: a failure stands, and no
// read-back turns it into a copy.
bool failed_copy(const DestTask& t) { return t.task && t.task->status == TaskStatus::Failed; }

// The destination file `file` as the destination that holds it reaches it
// (through its held folder).
copy_engine::DestFile dest_file_of(const StepInput& in, const fs::path& file) {
    if (const Destination* d = in.drives.holding(text::path_text(file))) return d->file(file);
    copy_engine::DestFile none;
    none.path = file;
    return none;
}

// Whether a copy is there, asked through its destination's held folder.
bool file_exists(const StepInput& in, const fs::path& file) {
    const Destination* d = in.drives.holding(text::path_text(file));
    // As its held folder reaches it (none once the drive is let go).
    if (!d || !d->usable() || !d->identity()) return false;
    const std::optional<std::string> rel = d->relative(file);
    return rel && d->folder()->stat(*rel).has_value();
}

// The destination reads of one verification call, started ahead of its loop.
// Each device holding destinations has readers of its own, so the drives
// read side by side and a slow one never holds up a fast one; destinations
// on one device share its readers (one, where it reads a file at a time),
// so that device reads them in turn.
class DestReads {
public:
    static constexpr std::size_t kCachedReaders = 4;

    // `roots`: the destinations the loop reads, by index.
    // `prefetched`: copies already being read back since the copy step, or
    // none.
    // `reference`: the digests the reads are compared with; reads that need
    // not come from the medium hash only what the comparison needs of them.
    DestReads(const StepInput& in, bool from_medium, const std::vector<fs::path>& roots, VerifyAhead* prefetched,
              const ReferenceHashes* reference = nullptr)
        : in_(in),
          from_medium_(from_medium),
          prefetched_(from_medium ? prefetched : nullptr),
          reference_(from_medium ? nullptr : reference) {
        // Each root's device, and the readers its medium allows.
        std::vector<std::pair<std::optional<dev_t>, std::size_t>> devices;
        for (const fs::path& root : roots) {
            const Destination* d = in.drives.find(root);
            const std::optional<struct stat> st = d && d->usable() ? d->folder()->stat("") : std::nullopt;
            const std::optional<dev_t> device = st ? std::optional<dev_t>(st->st_dev) : std::nullopt;
            const std::size_t parallel = read_parallelism(root);
            std::size_t lane = devices.size();
            for (std::size_t k = 0; k < devices.size(); ++k)
                if (device && devices[k].first == device) lane = k;
            if (lane == devices.size()) devices.emplace_back(device, parallel);
            else devices[lane].second = std::min(devices[lane].second, parallel);
            root_lane_.push_back(lane);
        }
        if (devices.empty()) devices.emplace_back(std::nullopt, 1);
        // The devices that read many files at once share the readers one
        // device would have, so the run holds no more buffers than before.
        // A read the page cache may answer (the final guard's) costs the
        // drive nothing: even a drive that reads a file at a time gets a
        // few readers then, and the guard of a card of many small files is
        // not held to one core.
        for (const auto& [device, parallel] : devices) {
            std::size_t share = parallel > 1 ? std::max<std::size_t>(2, parallel / devices.size()) : 1;
            if (!from_medium) share = std::max(share, kCachedReaders);
            lanes_.push_back(std::make_unique<ReadAhead>(share, in.cancel, in.pause, in.files));
        }
    }

    std::size_t planned() const { return planned_; }
    // Whether the copy `path` was read back before this call, while the
    // files were still being copied.
    bool read_before(const fs::path& path) const { return prefetched_ && prefetched_->has(path); }
    // Whether the reads come from the medium (a read-back), not the cache.
    bool from_medium() const { return from_medium_; }
    // How far ahead of the loop to plan: every device's window.
    std::size_t window() const {
        std::size_t sum = 0;
        for (const auto& lane : lanes_) sum += lane->window();
        return sum;
    }

    // Plans the next item: a read of `path` on the destination `root` (its
    // index), or none when the loop will not hash this item.
    // An item read back ahead, or not hashed, keeps nothing here: its
    // copy's path comes with its take, so a card of many small files'
    // copies cost nothing until they are taken.
    void plan(std::optional<fs::path> path, std::string_view rel, std::size_t root) {
        const std::size_t index = planned_++;
        if (path && !(prefetched_ && prefetched_->has(*path))) {
            Item& item = items_[index];
            item.path = std::move(*path);
            item.out = std::make_shared<std::optional<Result<Digests>>>();
            item.lane = lanes_[root < root_lane_.size() ? root_lane_[root] : 0].get();
            item.ticket = item.lane->push(
                [this, path = item.path, out = item.out, algorithms = algorithms_for(rel)](
                    const hash_engine::TransferControl& control) { *out = read(path, algorithms, control); });
        }
    }

    // The digests of item `index`, whose file is `path`: the read started
    // ahead when it was of this very file, otherwise a read now.
    // `stalled` is called once when the loop stands still for it (the read
    // has not ended at the first look, or is made now).
    Result<Digests> take(std::size_t index, const fs::path& path, std::string_view rel,
                         const std::function<void(std::uint64_t)>& progress, const std::function<void()>& stalled) {
        // Taken once: its path and result go now, or the items of a card of
        // many small files would hold every copy's path to the end.
        Item item;
        if (const auto it = items_.find(index); it != items_.end()) {
            item = std::move(it->second);
            items_.erase(it);
        }
        if (prefetched_ && prefetched_->has(path)) {
            if (auto early = prefetched_->take(path, progress, stalled)) return std::move(*early);
        }
        if (item.ticket && item.path == path) {
            item.lane->wait(*item.ticket, progress, stalled);
            return std::move(**item.out);
        }
        stalled();
        hash_engine::TransferControl control;
        control.cancel = in_.cancel.shared_flag();
        control.pause = in_.pause.shared_flag();
        control.files = in_.files;
        control.progress = [&](std::uint64_t done, std::uint64_t) { progress(done); };
        return read(path, algorithms_for(rel), control);
    }

private:
    struct Item {
        ReadAhead* lane = nullptr;
        std::optional<std::size_t> ticket;
        fs::path path;
        std::shared_ptr<std::optional<Result<Digests>>> out;
    };

    // A verification proves a copy with every algorithm of the job. A read
    // that only looks for change since then (the final guard) needs one
    // digest the comparison will use, and takes the quickest.
    std::vector<HashAlgorithm> algorithms_for(std::string_view rel) const {
        const std::vector<HashAlgorithm>& all = in_.config.hash_algorithms;
        if (!reference_) return all;
        const auto it = reference_->find(std::string(rel));
        if (it == reference_->end()) return all;
        for (const HashAlgorithm quick : {HashAlgorithm::XXH3, HashAlgorithm::XXH128, HashAlgorithm::XXH64,
                                          HashAlgorithm::MD5, HashAlgorithm::SHA256})
            for (const HashResult& want : it->second)
                if (want.algorithm == quick) return {quick};
        return all;
    }

    Result<Digests> read(const fs::path& path, const std::vector<HashAlgorithm>& algorithms,
                         const hash_engine::TransferControl& control) const {
        // A copy is proven by the drive's bytes, never by pages still cached
        // from writing it (or from reading it earlier); it is read through
        // its destination's held folder.
        return hash_stable_for_verify(dest_file_of(in_, path),
                                      hash_engine::HashConfig{algorithms, in_.config.buffer_size}, control,
                                      from_medium_);
    }

    const StepInput in_;
    const bool from_medium_;
    VerifyAhead* prefetched_;
    const ReferenceHashes* reference_;
    // The planned reads not yet taken, by item.
    std::unordered_map<std::size_t, Item> items_;
    std::size_t planned_ = 0;
    std::vector<std::size_t> root_lane_;  // per root index: its device's readers
    // Last: their workers stop before the items go.
    std::vector<std::unique_ptr<ReadAhead>> lanes_;
};

}  // namespace

std::optional<std::string> reference_mismatch(const Digests& reference, const Digests& computed) {
    bool compared = false;
    for (const HashResult& want : reference) {
        const auto got = std::find_if(computed.begin(), computed.end(),
                                      [&](const HashResult& h) { return h.algorithm == want.algorithm; });
        if (got == computed.end()) continue;
        compared = true;
        if (got->hex_digest != want.hex_digest)
            return fmt::format("{}: expected {} got {}", hash_engine::display_name(want.algorithm), want.hex_digest,
                               got->hex_digest);
    }
    if (!compared) return std::string("no common hash algorithm");
    return std::nullopt;
}

Result<std::uint64_t> verify_single_dest(const StepInput& in, const std::vector<SourceFile>& files,
                                         const fs::path& dest_root, const ReferenceHashes& reference,
                                         Clock::time_point start) {
    return verify_dests_in_turn(in, files, {dest_root}, reference, start);
}

namespace detail {

// The steps of one copy's read-back, with the engine's own parts at hand.
struct VerifySteps {
    // What a verification call has counted so far.
    struct Tally {
        std::uint64_t failures = 0;
        std::uint64_t copies = 0;  // copies settled: read back, or passed over with their outcome
        std::uint64_t bytes = 0;   // their bytes
        // Whether the call's figures are told yet (see tell), and whether
        // the call tells none at all.
        bool telling = false;
        bool quiet = false;

        // Each copy of the call is settled once, whatever its outcome.
        void settle(std::uint64_t size) {
            ++copies;
            bytes += size;
        }
    };
    // Where one read stands in its loop, for its progress.
    struct At {
        std::size_t item = 0;
        std::uint64_t files = 0;
        std::uint64_t total = 0;  // the files' bytes, each file once
        OffloadWorkflow::Clock::time_point start;
        std::string message;
        // The copies of each file the call reads (all its destinations,
        // read together or in turn).
        std::uint64_t copies = 1;
    };

    // The call's figures in files' worth: the copies settled and their
    // bytes, with `reading` bytes of the copy under way, over the copies of
    // a file. They grow with every copy whichever order the copies are
    // read in, and reach the call's files and bytes with its last copy.
    // Nothing is told before the call first reads for itself (a copy not
    // read back before it, or one it waits for): the copies proven while
    // the files were being copied are taken at once, and are in the
    // phase's first figures rather than in a rate of its own.
    static void tell(const StepInput& in, const At& at, const Tally& tally, std::uint64_t reading,
                     std::optional<std::string> message);
    static void begin_telling(const StepInput& in, const At& at, Tally& tally);

    // Records a verification outcome and keeps the loaded row in step (a
    // file verified without a task row records nothing), and the run's list
    // of mismatched copies with it: `mismatch_of` is the file whose copy
    // read back different, none for any other outcome.
    static Status record_task_failed(const StepInput& in, const DestTask& t, std::string_view message,
                                     const SourceFile* mismatch_of = nullptr);
    static Status record_task_status(const StepInput& in, const DestTask& t, job_store::TaskStatus status);
    static Status no_reference_in_turn(const StepInput& in, const SourceFile& file, const Reference& ref,
                                       JobTasks& tasks, Tally& tally);
    static Result<bool> settle_in_turn(const StepInput& in, const SourceFile& file, const DestTask& t,
                                       const fs::path& root, Tally& tally);
    // `standing`: the copy was proven before and stays as it was recorded
    // when it reads back the same (nothing is written for it).
    static Status record_read(const StepInput& in, const SourceFile& file, const DestTask& t, const Reference& ref,
                              Result<Digests>& hashes, std::string_view read_error, std::string_view mismatch_prefix,
                              std::vector<std::string>* failure_list, Tally& tally, bool standing = false);
    static Result<Digests> take_read(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                     const DestTask& t, Tally& tally);
    static Status read_back_in_turn(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                    const DestTask& t, const fs::path& root, const Reference& ref, Tally& tally);
    static Status no_reference_everywhere(const StepInput& in, const SourceFile& file, const Reference& ref,
                                          std::size_t copies, JobTasks& tasks, std::vector<std::string>& failure_list,
                                          Tally& tally);
    // One copy settled or read back, in turn or everywhere.
    static Status copy_in_turn(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                               const DestTask& t, const fs::path& root, const Reference& ref, Tally& tally);
    static Status copy_everywhere(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                  const DestTask& t, const fs::path& root, const Reference& ref,
                                  std::vector<std::string>& failure_list, Tally& tally);
    static Result<bool> settle_everywhere(const StepInput& in, const SourceFile& file, const DestTask& t,
                                          const fs::path& root, std::vector<std::string>& failure_list, Tally& tally);
    static Status read_back_everywhere(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                       const DestTask& t, const fs::path& root, const Reference& ref,
                                       std::vector<std::string>& failure_list, Tally& tally);
};

Status VerifySteps::record_task_failed(const StepInput& in, const DestTask& t, std::string_view message,
                                       const SourceFile* mismatch_of) {
    // The row itself is written with the run's batch.
    return in.tasks.record_failed(t.task, Error(std::string(message)),
                                  mismatch_of ? std::optional(source_text(*mismatch_of)) : std::nullopt);
}

Status VerifySteps::record_task_status(const StepInput& in, const DestTask& t, job_store::TaskStatus status) {
    return in.tasks.record_status(t.task, status);
}

Status VerifySteps::no_reference_in_turn(const StepInput& in, const SourceFile& file, const Reference& ref,
                                         JobTasks& tasks, Tally& tally) {
    ++tally.failures;
    if (ref.kind == Reference::Kind::MissingSource) {
        const std::string message = fmt::format("No hash available for {} (source ejected)", file.rel_path);
        KTRY(mark_tasks_failed_for_source(in, file, message));
        tasks.mark_failed(source_text(file));
        KLOG_WARN(kLogTarget, "{}", message);
    } else {
        KLOG_WARN(kLogTarget, "Cannot hash source {}: {}", file.rel_path, ref.error);
    }
    return ok();
}

// A copy the turn does not read back (skipped, on a drive that left, of a
// changed source, missing), recorded; true when it was one.
Result<bool> VerifySteps::settle_in_turn(const StepInput& in, const SourceFile& file, const DestTask& t,
                                         const fs::path& root, Tally& tally) {
    if (t.task && t.task->status == TaskStatus::Skipped) return true;
    const std::string dest_text = text::path_text(t.file);
    // Nothing is read back from a drive that left: the path now leads
    // elsewhere.
    if (Status there = check_destination(in, root); !there) {
        ++tally.failures;
        const std::string gone = there.error().top_message();
        if (t.task && t.task->status != TaskStatus::Failed) KTRY(record_task_failed(in, t, gone));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, gone});
        return true;
    }
    if (in.notes.source_changed(file.rel_path)) {
        ++tally.failures;
        if (t.task && t.task->status != TaskStatus::Failed) KTRY(record_task_failed(in, t, kSourceChanged));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, kSourceChanged});
        return true;
    }
    // A copy that failed is never read back: whatever its name leads to is
    // not this copy (on a drive that folds names, another copy of the job).
    if (!failed_copy(t) && file_exists(in, t.file)) return false;
    ++tally.failures;
    // A copy that failed keeps its own cause (this file's, not the drive's
    // first); a missing file whose copy had succeeded is the finding.
    const Error* first = in.notes.first_cause(root);
    if (t.task && t.task->status == TaskStatus::Failed && (!t.task->error.empty() || first)) {
        const std::string own = !t.task->error.empty() ? t.task->error.str() : first->top_message();
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, fmt::format("Not copied: {}", own)});
    } else {
        KTRY(record_task_failed(in, t, "Verify failed: file not found after copy"));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, "File not found after copy"});
    }
    return true;
}

// The outcome of one read-back: a read error, a mismatch with the
// reference, or the copy proven.
Status VerifySteps::record_read(const StepInput& in, const SourceFile& file, const DestTask& t, const Reference& ref,
                                Result<Digests>& hashes, std::string_view read_error, std::string_view mismatch_prefix,
                                std::vector<std::string>* failure_list, Tally& tally, bool standing) {
    const std::string dest_text = text::path_text(t.file);
    if (!hashes) {
        if (is_cancellation(hashes.error())) return fail(hashes.error());
        ++tally.failures;
        const std::string detail = fmt::format("{}: {}", read_error, hashes.error().top_message());
        if (failure_list) failure_list->push_back(fmt::format("{}: {}", detail, text::quoted(t.file)));
        KTRY(record_task_failed(in, t, detail));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, detail});
    } else if (auto mismatch = reference_mismatch(ref.hashes, *hashes)) {
        ++tally.failures;
        if (failure_list)
            failure_list->push_back(
                fmt::format("Hash mismatch: {} -> {}: {}", file.rel_path, text::quoted(t.file), *mismatch));
        KTRY(record_task_failed(in, t, fmt::format("{}: {}", mismatch_prefix, *mismatch), &file));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, *mismatch});
    } else {
        if (!standing) KTRY(record_task_status(in, t, job_store::TaskStatus::Completed));
        in.emit(Event::FileVerified{file.rel_path, dest_text, true, std::nullopt});
    }
    return ok();
}

void VerifySteps::tell(const StepInput& in, const At& at, const Tally& tally, std::uint64_t reading,
                       std::optional<std::string> message) {
    if (!tally.telling || tally.quiet) return;
    in.emit(Event::JobProgress{tally.copies / at.copies, at.files, (tally.bytes + reading) / at.copies, at.total,
                               OffloadPhase::Verifying, elapsed_secs(at.start), std::move(message)});
}

void VerifySteps::begin_telling(const StepInput& in, const At& at, Tally& tally) {
    if (std::exchange(tally.telling, true)) return;
    tell(in, at, tally, 0, at.message);
}

// The read-back of `t`, taken from `reads`, with its progress at most every
// 2 s on the way.
Result<Digests> VerifySteps::take_read(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                       const DestTask& t, Tally& tally) {
    if (!reads.read_before(t.file)) begin_telling(in, at, tally);
    // A run that stands still has written what it knows, and tells where
    // it stands.
    Status written = ok();
    bool flushed = false;
    Throttle throttle;
    auto read = reads.take(
        at.item, t.file, file.rel_path,
        [&](std::uint64_t done) {
            if (throttle.due()) tell(in, at, tally, done, at.message);
        },
        [&] {
            if (std::exchange(flushed, true)) return;
            written = in.tasks.flush();
            begin_telling(in, at, tally);
        });
    KTRY(std::move(written));
    return read;
}

Status VerifySteps::read_back_in_turn(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                      const DestTask& t, const fs::path& root, const Reference& ref, Tally& tally) {
    KTRY(record_task_status(in, t, job_store::TaskStatus::Verifying));
    auto hashes = take_read(in, reads, at, file, t, tally);
    // A read that ended after its drive left is not kept, whatever it gave
    // (a lazily unmounted drive still answers the reads under way): the
    // copy fails with the drive, as every copy left there.
    if (!hashes && is_cancellation(hashes.error())) return fail(hashes.error());
    if (!check_destination(in, root)) KTRY(settle_in_turn(in, file, t, root, tally));
    else KTRY(record_read(in, file, t, ref, hashes, "Hash error", "Verify mismatch", nullptr, tally));
    tally.settle(file.size);
    tell(in, at, tally, 0, at.message);
    return ok();
}

// A copy the verification does not read back (skipped, on a drive that
// left, of a changed source, missing), recorded; true when it was one.
Result<bool> VerifySteps::settle_everywhere(const StepInput& in, const SourceFile& file, const DestTask& t,
                                            const fs::path& root, std::vector<std::string>& failure_list,
                                            Tally& tally) {
    if (t.task && t.task->status == TaskStatus::Skipped) return true;
    const std::string dest_text = text::path_text(t.file);
    // A destination whose drive left was finished when it left; its
    // failures are counted where they happened.
    if (Status there = check_destination(in, root); !there) {
        if (t.task && t.task->status != TaskStatus::Failed) {
            ++tally.failures;
            KTRY(record_task_failed(in, t, there.error().top_message()));
            failure_list.push_back(fmt::format("{}: {}", there.error().top_message(), text::quoted(t.file)));
        }
        return true;
    }
    if (in.notes.source_changed(file.rel_path)) {
        ++tally.failures;
        failure_list.push_back(fmt::format("{}: {} -> {}", kSourceChanged, file.rel_path, text::quoted(t.file)));
        if (t.task && t.task->status != TaskStatus::Failed) KTRY(record_task_failed(in, t, kSourceChanged));
        in.emit(Event::FileVerified{file.rel_path, dest_text, false, kSourceChanged});
        return true;
    }
    if (!failed_copy(t) && file_exists(in, t.file)) return false;
    ++tally.failures;
    failure_list.push_back(fmt::format("Missing: {}", text::quoted(t.file)));
    if (t.task && t.task->status != TaskStatus::Failed)
        KTRY(record_task_failed(in, t, "Verify failed: file not found after copy"));
    std::optional<std::string> cause;
    if (t.task && t.task->status == TaskStatus::Failed) {
        if (!t.task->error.empty()) cause = t.task->error.str();
        else if (const Error* first = in.notes.first_cause(root)) cause = first->top_message();
    }
    in.emit(Event::FileVerified{file.rel_path, dest_text, false,
                                cause ? fmt::format("Not copied: {}", *cause) : "File not found after copy"});
    return true;
}

Status VerifySteps::read_back_everywhere(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                         const DestTask& t, const fs::path& root, const Reference& ref,
                                         std::vector<std::string>& failure_list, Tally& tally) {
    // A look for change (the final guard) at a copy already proven from its
    // medium leaves its row as the proof left it unless it finds a change:
    // a run cut off meanwhile still has the copy's proof, and a card of
    // many files is spared a row write per copy.
    const bool standing = !reads.from_medium() && t.task && t.task->status == TaskStatus::Completed;
    if (!standing) KTRY(record_task_status(in, t, job_store::TaskStatus::Verifying));
    auto hashes = take_read(in, reads, at, file, t, tally);
    // As in the read-back in turn: a read that ended after its drive left
    // is not kept.
    if (!hashes && is_cancellation(hashes.error())) return fail(hashes.error());
    if (!check_destination(in, root)) KTRY(settle_everywhere(in, file, t, root, failure_list, tally));
    else
        KTRY(record_read(in, file, t, ref, hashes, "Verify read failed", "Verify failed", &failure_list, tally,
                         standing));
    tally.settle(file.size);
    return ok();
}

// A file without a reference fails on every destination: its copies
// prove nothing.
Status VerifySteps::no_reference_everywhere(const StepInput& in, const SourceFile& file, const Reference& ref,
                                            std::size_t copies, JobTasks& tasks, std::vector<std::string>& failure_list,
                                            Tally& tally) {
    tally.failures += copies;
    if (ref.kind == Reference::Kind::MissingSource) {
        const std::string message = fmt::format("No hash available for {} (source ejected, no DB hash)", file.rel_path);
        KTRY(mark_tasks_failed_for_source(in, file, message));
        tasks.mark_failed(source_text(file));
        failure_list.push_back(message);
    } else {
        failure_list.push_back(fmt::format("Cannot hash source {}: {}", file.rel_path, ref.error));
    }
    for (std::size_t k = 0; k < copies; ++k) tally.settle(file.size);
    return ok();
}

Status VerifySteps::copy_in_turn(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                 const DestTask& t, const fs::path& root, const Reference& ref, Tally& tally) {
    if (!KTRY(settle_in_turn(in, file, t, root, tally)))
        return read_back_in_turn(in, reads, at, file, t, root, ref, tally);
    tally.settle(file.size);
    return ok();
}

Status VerifySteps::copy_everywhere(const StepInput& in, DestReads& reads, const At& at, const SourceFile& file,
                                    const DestTask& t, const fs::path& root, const Reference& ref,
                                    std::vector<std::string>& failure_list, Tally& tally) {
    if (!KTRY(settle_everywhere(in, file, t, root, failure_list, tally)))
        return read_back_everywhere(in, reads, at, file, t, root, ref, failure_list, tally);
    tally.settle(file.size);
    return ok();
}

}  // namespace detail

using detail::VerifySteps;

namespace {

// How one read-back goes through its copies: destination after destination
// (`in_turn`: each copy recorded and told as it is read, a copy missing told
// rather than listed), or file by file on every destination, each failure
// listed in `failures`.
struct ReadBackWay {
    bool in_turn = false;
    bool from_medium = true;
    bool tell_figures = true;
    std::vector<std::string>* failures = nullptr;
};

// The one read-back loop: every copy of `files` on `roots`, each compared
// with the reference; answers the copies that failed.
Result<std::uint64_t> read_back(const StepInput& in, const std::vector<SourceFile>& files,
                                const std::vector<fs::path>& roots, const ReferenceHashes& reference,
                                Clock::time_point start, const ReadBackWay& way) {
    const std::uint64_t n = files.size();
    const std::size_t d = roots.size();
    std::uint64_t total = 0;
    for (const SourceFile& f : files) total += f.size;

    // Every way out of the step has written what it recorded.
    const WrittenOnExit written(in.tasks);
    // The reads are planned file by file across the destinations, each
    // destination's on its own device's readers: read in turn, the second
    // destination's copies are hashed while the first is still being read.
    DestReads reads(in, way.from_medium, roots, in.notes.verify_ahead(), &reference);
    detail::JobTasks tasks = KTRY(in.tasks.load_rows());
    const std::size_t items = files.size() * d;
    auto plan_up_to = [&](std::size_t last) {
        while (reads.planned() <= last && reads.planned() < items) {
            const std::size_t item = reads.planned();
            const DestTask t = lookup_dest_task(tasks, files[item / d], roots[item % d]);
            // A copy that is not there fails its read, which the loop then
            // never takes: it finds the copy missing first.
            const bool hashed = !(t.task && t.task->status == TaskStatus::Skipped) && !failed_copy(t);
            reads.plan(hashed ? std::optional<fs::path>(t.file) : std::nullopt, files[item / d].rel_path, item % d);
        }
    };

    // Read in turn, the figures tell the destinations' turns as one pass
    // over the files.
    VerifySteps::Tally tally;
    tally.quiet = !way.tell_figures;
    const VerifySteps::At each_file{0, n, total, start, std::string(), std::max<std::uint64_t>(d, 1)};
    Reference ref;
    for (std::size_t step = 0; step < items; ++step) {
        const std::size_t i = way.in_turn ? step % files.size() : step / d;
        const std::size_t k = way.in_turn ? step / files.size() : step % d;
        const SourceFile& file = files[i];
        VerifySteps::At at = each_file;
        at.item = i * d + k;
        if (way.in_turn || k == 0) {
            KTRY(in.check_paused());
            plan_up_to(at.item + reads.window());
            ref = KTRY(find_reference(in, file, reference, !way.in_turn));
            if (ref.kind != Reference::Kind::Found) {
                if (way.in_turn) {
                    KTRY(VerifySteps::no_reference_in_turn(in, file, ref, tasks, tally));
                    tally.settle(file.size);
                } else {
                    KTRY(VerifySteps::no_reference_everywhere(in, file, ref, d, tasks, *way.failures, tally));
                    step += d - 1;  // the file's other copies with it
                }
                continue;
            }
        }
        if (!way.in_turn) {
            if (in.cancel.is_cancelled()) return fail_cancelled();
            plan_up_to(at.item + reads.window());
        }
        const DestTask t = lookup_dest_task(tasks, file, roots[k]);
        if (way.in_turn) {
            at.message = fmt::format("Verifying ({}/{}) {}...", i + 1, n, file.rel_path);
            KTRY(VerifySteps::copy_in_turn(in, reads, at, file, t, roots[k], ref, tally));
        } else {
            at.message = fmt::format("Verifying ({}/{}) {}...", tally.copies + 1, items, file.rel_path);
            KTRY(VerifySteps::copy_everywhere(in, reads, at, file, t, roots[k], ref, *way.failures, tally));
            if (k + 1 == d) VerifySteps::tell(in, each_file, tally, 0, std::nullopt);
        }
    }
    // The last figures always go, whatever the call read.
    tally.telling = true;
    VerifySteps::tell(in, each_file, tally, 0, std::nullopt);
    KTRY(in.tasks.flush());
    return tally.failures;
}

}  // namespace

Result<std::uint64_t> verify_dests_in_turn(const StepInput& in, const std::vector<SourceFile>& files,
                                           const std::vector<fs::path>& roots, const ReferenceHashes& reference,
                                           Clock::time_point start) {
    return read_back(in, files, roots, reference, start, ReadBackWay{true, true, true, nullptr});
}

Result<std::uint64_t> verify_destinations(const StepInput& in, const std::vector<SourceFile>& files,
                                          const ReferenceHashes& reference, std::vector<std::string>& failure_list,
                                          Clock::time_point start, bool from_medium, bool tell_figures) {
    return read_back(in, files, in.config.dest_paths, reference, start,
                     ReadBackWay{false, from_medium, tell_figures, &failure_list});
}

}  // namespace korvel::workflow
