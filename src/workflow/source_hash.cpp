// Hashing the source before anything is copied.
#include <memory>

#include "hash/hash_engine.hpp"
#include "util/cancel.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/phases.hpp"
#include "workflow/read_ahead.hpp"
#include "workflow/reads.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace {

constexpr std::string_view kStage = "source verification";

// What reading one source file found, filled on a reader thread.
struct SourceRead {
    std::optional<std::string> changed_before;  // the check before hashing
    std::optional<Result<std::vector<hash_engine::HashResult>>> hashes;
    std::optional<std::string> changed_after;  // the check after hashing
};

// Starts the reads of the files up to index `last` not yet started.
void queue_reads(const std::vector<SourceFile>& files, std::size_t last, const hash_engine::HashConfig& hash_config,
                 ReadAhead& ahead, std::vector<std::shared_ptr<SourceRead>>& reads) {
    while (reads.size() <= last && reads.size() < files.size()) {
        const SourceFile& file = files[reads.size()];
        auto read = std::make_shared<SourceRead>();
        ahead.push([&file, read, &hash_config](const hash_engine::TransferControl& control) {
            read->changed_before = detail::source_change(file, kStage, control.files);
            if (read->changed_before) return;
            read->hashes = hash_engine::hash_file_with_control(file.path, hash_config, control);
            if (!*read->hashes) return;
            read->changed_after = detail::source_change(file, kStage, control.files);
            // The copy must read the card again, not these pages: a reader
            // that returns different bytes the second time then shows as a
            // mismatch at verification.
            detail::drop_cached_pages(file.path, control.files);
        });
        reads.push_back(std::move(read));
    }
}

}  // namespace

Result<ReferenceHashes> hash_source_files(const StepInput& in, const std::vector<SourceFile>& files,
                                          Clock::time_point start) {
    using Event = OffloadEvent;
    ReferenceHashes out;
    const std::uint64_t n = files.size();
    std::uint64_t total = 0;
    for (const SourceFile& f : files) total += f.size;
    std::uint64_t done_bytes = 0;

    const hash_engine::HashConfig hash_config{in.config.hash_algorithms, in.config.buffer_size};
    ReadAhead ahead(read_parallelism(in.config.source_path), in.cancel, in.pause, in.files);
    std::vector<std::shared_ptr<SourceRead>> reads;
    reads.reserve(files.size());

    // Files are read ahead of this loop, in its order; everything the step
    // records and reports happens here, file by file.
    auto queue_up_to = [&](std::size_t last) { queue_reads(files, last, hash_config, ahead, reads); };

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        if (in.cancel.is_cancelled()) return fail_cancelled();
        KTRY(in.check_paused());
        const std::string message = fmt::format("Hashing ({}/{}) {}...", i + 1, n, file.rel_path);

        queue_up_to(i + ahead.window());
        detail::Throttle throttle;
        ahead.wait(i, [&](std::uint64_t bytes) {
            if (!throttle.due()) return;
            in.emit(Event::JobProgress{i, n, done_bytes + bytes, total, OffloadPhase::SourceVerify,
                                       detail::elapsed_secs(start), message});
        });
        SourceRead& read = *reads[i];
        // A change, before or after hashing, fails the file.
        auto fail_changed = [&](const std::string& change) -> Status {
            in.notes.note_changed_source(file.rel_path);
            KTRY(mark_tasks_failed_for_source(in, file, change));
            in.notes.warn({WarningKind::SourceFileChanged, file.rel_path, Error(change)});
            done_bytes += file.size;
            return ok();
        };

        if (read.changed_before) {
            KTRY(fail_changed(*read.changed_before));
            continue;
        }
        Result<std::vector<hash_engine::HashResult>>& hashes = *read.hashes;
        if (!hashes) {
            if (is_cancellation(hashes.error())) return fail(hashes.error());
            const Warning failure{WarningKind::SourceUnreadable, file.rel_path, Error(hashes.error().top_message())};
            KTRY(mark_tasks_failed_for_source(in, file, failure.text()));
            in.notes.warn(failure);
            done_bytes += file.size;
            continue;
        }
        if (read.changed_after) {
            KTRY(fail_changed(*read.changed_after));
            continue;
        }

        done_bytes += file.size;
        in.emit(Event::SourceHashCompleted{file.rel_path, *hashes, i, n});
        in.emit(Event::JobProgress{i + 1, n, done_bytes, total, OffloadPhase::SourceVerify, detail::elapsed_secs(start),
                                   message});
        out.emplace(file.rel_path, std::move(*hashes));
    }
    return out;
}

}  // namespace korvel::workflow
