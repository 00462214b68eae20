// Drives that leave during the run: the destinations held by the run's
// DestinationSet, the source's card by its guard, and what the run does once
// one of them is gone.
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/ranges.h>

#include "files/folder.hpp"
#include "files/source_paths.hpp"
#include "store/coded_error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "volume/mount_guard.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/media_steps.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using job_store::TaskStatus;

namespace {

// The statuses that a lost drive turns into a failure. Verifying is among them because a copy that
// is not yet proved can no longer be read back there; a row in any other status keeps its record.
bool left_to_do(TaskStatus status) {
    return status == TaskStatus::Pending || status == TaskStatus::Copying || status == TaskStatus::Verifying;
}

}  // namespace

// Both overloads end the process when no set is held yet. A caller that may come before the
// opening asks opened_destinations instead, which answers null.
DestinationSet& OffloadWorkflow::destinations() { return opened_or_end(); }

const DestinationSet& OffloadWorkflow::destinations() const { return opened_or_end(); }

// The lock covers the look at the pointer, not the use of what is returned. The reference stays
// good only while something owns the set, so it must not be kept across set_destinations, which
// replaces the run's share of it.
DestinationSet& OffloadWorkflow::opened_or_end() const {
    std::lock_guard lock(destinations_mutex_);
    if (!destinations_) {
        // A step lent drives the run never opened (nor checked, nor holds):
        // a fault of its caller, not of a drive, so it is never answered.
        std::fputs(kDrivesNotOpenedText, stderr);
        std::fputc('\n', stderr);
        // abort does not promise to flush open streams, so the text is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
    return *destinations_;
}

// Null until a set was opened or given. The raw pointer does not keep the set alive.
const DestinationSet* OffloadWorkflow::opened_destinations() const {
    std::lock_guard lock(destinations_mutex_);
    return destinations_.get();
}

void OffloadWorkflow::set_destinations(std::shared_ptr<DestinationSet> destinations) {
    std::lock_guard lock(destinations_mutex_);
    destinations_ = std::move(destinations);
}

// The mutex is held through the whole opening, so a second caller waits and then finds the set
// made: no folder is opened twice. When the opening fails, as for nested folders, destinations_
// stays null and a later call tries again. A folder that merely cannot be opened is no failure
// here; it sits in the set as unusable.
Status OffloadWorkflow::open_destinations() {
    std::lock_guard lock(destinations_mutex_);
    if (!destinations_) destinations_ = KTRY(DestinationSet::open(config_.dest_paths, true, file_calls_));
    return ok();
}

// Once the guard is cleared, check_source answers ok, so the card's leaving no longer ends the run
// until open_run_drives sets a guard again.
void OffloadWorkflow::release_source() {
    stop_card_probes(notes_);
    notes_.set_source_drive(nullptr);
}

Status OffloadWorkflow::open_run_drives() {
    KTRY(open_destinations());
    // A guard already held is kept. Guarding the card is best effort: when its folder cannot be
    // opened or no guard can be made, the notes stay without one, the call still succeeds, and
    // check_source passes.
    if (!notes_.source_drive())
        if (auto card = files::Folder::open(config_.source_path, file_calls_))
            if (auto guard = volume::MountGuard::of(card->fd(), config_.source_path))
                notes_.set_source_drive(std::make_shared<const volume::MountGuard>(std::move(*guard)));
    return ok();
}

// Destination::check would answer an unusable destination with the reason it could not be opened.
// Such a destination passes here, so that a failure speaks of a drive that left during the run.
Status check_destination(const StepInput& in, const fs::path& root) {
    const Destination* d = in.drives.find(root);
    if (!d || !d->usable()) return ok();
    return d->check();
}

bool destination_lost(const StepInput& in, const fs::path& root) {
    const Destination* d = in.drives.find(root);
    return d && d->lost();
}

Status settle_lost_destinations(const StepInput& in, detail::JobTasks* tasks) {
    return settle_lost_destinations(in.config, in.drives, in.tasks, in.notes, tasks);
}

// Works in three steps: ask the drives, fail their tasks in one ledger call, then warn and settle.
// When the ledger call fails, nothing has been settled or warned about, so the next call takes up
// the same drives again.
Status settle_lost_destinations(const OffloadConfig& config, DestinationSet& destinations, TaskLedger& ledger,
                                RunNotes& notes, detail::JobTasks* tasks) {
    // Asked of the drives first: nothing waits on a drive while the
    // database is held.
    std::vector<const Destination*> newly_lost;
    // lost() comes last in the condition because it asks the drive itself; a settled destination
    // is not asked again.
    for (const fs::path& root : config.dest_paths)
        if (const Destination* d = destinations.find(root); d && !destinations.settled(*d) && d->lost())
            newly_lost.push_back(d);
    if (newly_lost.empty()) return ok();

    // Each drive's copies still to be made fail with its loss.
    std::vector<std::pair<const Destination*, std::size_t>> failed;
    // Runs parallel to `failed`: entry i of both belongs to the same destination.
    std::vector<Error> gone;
    for (const Destination* d : newly_lost) {
        failed.emplace_back(d, 0);
        gone.emplace_back(ErrorKind::NotFound, d->gone_text());
    }
    // The callback answers the error to fail a row with, or none to leave it alone. With drives A
    // and B newly lost, a pending row below B matches at i = 1, raises B's count to 1 and gets
    // gone[1]; a completed row below B, or a pending one on a drive still there, is left as it is.
    KTRY(ledger.fail_tasks_where(
        [&](const job_store::CheckpointRecord& row) -> std::optional<Error> {
            if (!left_to_do(row.status)) return std::nullopt;
            const Destination* d = destinations.holding(row.dest_path);
            for (std::size_t i = 0; i < failed.size(); ++i)
                if (failed[i].first == d) {
                    ++failed[i].second;
                    return gone[i];
                }
            return std::nullopt;
        },
        tasks));
    for (const auto& [d, count] : failed) {
        const std::string message = d->gone_text();
        notes.note_destination_failure(d->root(), Error(ErrorKind::NotFound, message));
        KLOG_WARN(kLogTarget, "{} ({} task(s) left there failed)", message, count);
        notes.warn({WarningKind::DriveLost, text::path_text(d->root()), Error(ErrorKind::NotFound, message)});
        // Settled last, after its tasks failed and its warning was given: from here on the test at
        // the top passes over this destination, which keeps the warning from being repeated.
        destinations.settle(*d);
    }
    return ok();
}

// A path that lies below no destination counts as not lost.
bool on_lost_destination(const StepInput& in, std::string_view dest_file) {
    const Destination* d = in.drives.holding(dest_file);
    return d && d->lost();
}

// An empty configuration has lost nothing, and without the first test the loop would fall through
// to true. An unusable destination is never lost, so a single one among the folders makes the
// answer false.
bool no_destination_left(const StepInput& in) {
    if (in.config.dest_paths.empty()) return false;
    for (const fs::path& root : in.config.dest_paths)
        if (!destination_lost(in, root)) return false;
    return true;
}

Status check_destinations_left(const StepInput& in) {
    if (!no_destination_left(in)) return ok();
    std::vector<std::string> texts;
    // Reading error() here relies on the test above: each folder was just found lost, and a lost
    // destination stays lost, so each check has an error to give.
    for (const fs::path& root : in.config.dest_paths)
        texts.push_back(check_destination(in, root).error().top_message());
    return fail(ErrorKind::NotFound, "{}", fmt::join(texts, "; "));
}

// Counts distinct source files, not rows. A clip that failed on two present drives counts once,
// one that failed on a present and a lost drive also once, and one that failed only on a lost
// drive not at all.
Result<std::uint64_t> count_failed_on_present_destinations(const StepInput& in) {
    // The drives are asked before the rows are read: a drive in trouble may
    // take long to answer, and the database is shared with the window.
    std::set<const Destination*> gone;
    for (std::size_t i = 0; i < in.drives.size(); ++i)
        if (in.drives.at(i).lost()) gone.insert(&in.drives.at(i));
    const std::vector<job_store::CheckpointRecord> rows = KTRY(in.tasks.tasks_with_status(TaskStatus::Failed));
    std::set<std::string, std::less<>> sources;
    for (const auto& row : rows) {
        // A failed row whose path no destination holds is still counted.
        if (const Destination* owner = in.drives.holding(row.dest_path); owner && gone.contains(owner)) continue;
        sources.insert(row.source_path);
    }
    return static_cast<std::uint64_t>(sources.size());
}

Status check_source(const StepInput& in) { return check_source(in.tasks, in.notes); }

// Passes when the run holds no guard for the source. Nothing records that the loss was handled, so
// each later call fails again while the card is away.
Status check_source(TaskLedger& ledger, const RunNotes& notes) {
    const auto& source = notes.source_drive();
    if (!source || source->still_there()) return ok();
    const std::string message = fmt::format("Source {} is no longer mounted", text::quoted(source->drive()));
    // Narrower than left_to_do: a task in Verifying is not failed when the card leaves. If the
    // ledger itself fails, that error is returned in place of the card's loss.
    KTRY(ledger.fail_tasks_where([&](const job_store::CheckpointRecord& row) -> std::optional<Error> {
        if (row.status != TaskStatus::Pending && row.status != TaskStatus::Copying) return std::nullopt;
        return Error(ErrorKind::NotFound, message);
    }));
    KLOG_WARN(kLogTarget, "{}", message);
    // The error log records the card's loss under its own code.
    return fail(
        Error(ErrorKind::NotFound, message, KorvelError::source_ejected(text::quoted(source->drive())).to_error()));
}

}  // namespace korvel::workflow
