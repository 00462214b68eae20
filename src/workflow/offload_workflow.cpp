/*
 * Lists a source folder as a sorted vector of regular files with their size and modification time,
 * and holds the run context from which the steps of an offload get their parts. A step works on a
 * StepInput, whose callbacks capture the context by reference, so the context must outlive every
 * StepInput built from it. The destinations have to be opened before the first StepInput is built,
 * because its constructor asks for them and the process ends when there are none. Events go out
 * through emit, which also records the phase last told, and check_paused is the gate that holds a
 * run while it is paused.
 */
#include "workflow/offload_workflow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "files/folder_walk.hpp"
#include "files/ignore.hpp"
#include "files/source_paths.hpp"
#include "hash/input_file.hpp"
#include "util/cancel.hpp"
#include "util/text.hpp"
#include "workflow/phases.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

namespace {

Error system_error(const std::error_code& ec) { return hash_engine::io_error(ec.value()); }

}  // namespace

// ---------------------------------------------------------------- snapshots

namespace {

// Shared by both reads, so a path and a destination file are refused alike when they turn out to
// be a folder, pipe or device.
Result<FileSnapshot> snapshot_of(const struct stat& st, const fs::path& path) {
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Refused, "Expected regular file: {}", text::quoted(path));
    FileSnapshot snap;
    snap.size = static_cast<std::uint64_t>(st.st_size);
    snap.modified =
        FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    return snap;
}

}  // namespace

Result<FileSnapshot> FileSnapshot::read(const copy_engine::DestFile& file) {
    // Without a held folder no call is made, so errno would still hold the result of something
    // unrelated; ENOENT stands in for it below.
    const std::optional<struct stat> st = file.root ? file.root->stat(file.rel) : std::nullopt;
    if (!st) {
        // errno is saved before the message is built, since formatting and quoting may allocate
        // and overwrite it.
        const int err = file.root ? errno : ENOENT;
        return fail(Error(fmt::format("Cannot stat file: {}", text::quoted(file.path)), hash_engine::io_error(err)));
    }
    return snapshot_of(*st, file.path);
}

Result<FileSnapshot> FileSnapshot::read(const fs::path& path, const std::shared_ptr<const files::FileCalls>& calls) {
    auto st = files::calls_or_system(calls).stat_path(path, false);
    if (!st) return fail(Error(fmt::format("Cannot stat file: {}", text::quoted(path)), std::move(st).error()));
    return snapshot_of(*st, path);
}

// Size is compared first and hides a time change: 100 then 120 bytes gives "size changed from 100
// to 120" whatever the times are.
std::optional<std::string> FileSnapshot::mismatch_detail(const FileSnapshot& earlier, const FileSnapshot& later) {
    if (earlier.size != later.size) return fmt::format("size changed from {} to {}", earlier.size, later.size);
    // A missing time on one side counts as no change here, whereas operator== would call the two
    // snapshots different.
    if (!earlier.modified || !later.modified) return std::nullopt;
    // Any difference counts, also a later snapshot with an older time.
    if (*earlier.modified == *later.modified) return std::nullopt;
    return std::string("modification time changed");
}

// ---------------------------------------------------------------- scan

std::vector<std::string_view> scan_ignore_patterns() {
    return {files::DEFAULT_IGNORE_PATTERNS.begin(), files::DEFAULT_IGNORE_PATTERNS.end()};
}

namespace {

// Why an entry of the source is not offloaded, when the card holds more
// there than an ordinary link (which the scan leaves out without a word).
// A link is followed through `calls`.
std::optional<std::string> left_out_because(const korvel::files::WalkEntry& entry,
                                            const korvel::files::FileCalls& calls) {
    switch (entry.type) {
        case fs::file_type::fifo: return "a named pipe";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block:
        case fs::file_type::character: return "a device";
        case fs::file_type::symlink: {
            // Only ELOOP gives a reason. A link that resolves, or one whose target is missing,
            // answers none and is left out silently.
            const auto followed = calls.stat_path(entry.path, false);
            if (!followed && followed.error().system_errno() == ELOOP)
                return "a symbolic link that leads round in a loop";
            return std::nullopt;
        }
        case fs::file_type::unknown: return "of a kind that is not a file";
        // Folders and regular files end here, so entering a folder is never reported as leaving
        // something out.
        default: return std::nullopt;
    }
}

}  // namespace

Result<std::vector<SourceFile>> scan_source_tree(const fs::path& root, std::vector<std::string>* folders,
                                                 std::vector<LeftOutEntry>* left_out,
                                                 std::shared_ptr<const korvel::files::FileCalls> calls) {
    const auto patterns = scan_ignore_patterns();
    std::vector<SourceFile> files;
    // Every failure ends the scan: an offload never leaves out a file it could not see.
    korvel::files::WalkOptions options;
    // Copied, not moved: the visitor below still uses `calls` for its own stats.
    options.files = calls;
    options.on_failure = [](const korvel::files::WalkFailure& f) -> Status {
        if (f.step == korvel::files::WalkFailure::Step::ListFolder)
            return fail(Error(fmt::format("Cannot read directory: {}", text::quoted(f.path)), system_error(f.error)));
        return fail(system_error(f.error));
    };
    // Folders are entered; links and special files are not offloaded.
    using korvel::files::Visit;
    KTRY(korvel::files::walk(
        root, patterns,
        [&](const korvel::files::WalkEntry& entry) -> Result<Visit> {
            if (entry.type == fs::file_type::directory && folders) folders->push_back(entry.rel_path);
            // Folders take this branch too: they are not listed as files, and Continue lets the
            // walk go on into them.
            if (entry.type != fs::file_type::regular) {
                if (left_out)
                    if (auto why = left_out_because(entry, korvel::files::calls_or_system(calls)))
                        left_out->push_back({entry.path, std::move(*why)});
                return Visit::Continue;
            }
            // A file that vanishes between the listing and this stat fails the whole scan.
            const struct stat st = KTRY(korvel::files::calls_or_system(calls).stat_path(entry.path, true));
            SourceFile file;
            file.rel_path = entry.rel_path;
            file.path = entry.path;
            file.size = static_cast<std::uint64_t>(st.st_size);
            // Size and time come from the same stat, so `size` and `snapshot->size` agree for
            // every scanned file.
            file.snapshot = FileSnapshot{file.size, FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                             static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
            files.push_back(std::move(file));
            return Visit::Continue;
        },
        options));

    // The order is by bytes, not by folder or alphabet: "a.txt" comes before "a/b" ('.' is 0x2E,
    // '/' is 0x2F), and "B" before "a". Entries with equal rel_path keep the order of the walk.
    std::stable_sort(files.begin(), files.end(),
                     [](const SourceFile& a, const SourceFile& b) { return a.rel_path < b.rel_path; });
    if (folders) std::sort(folders->begin(), folders->end());
    files.shrink_to_fit();  // kept for the whole run
    return files;
}

// A path is reported when its count reaches exactly 2, so three files under one path (counts 1, 2,
// 3) still give one entry. The map's keys are views into `files`, which spares a copy of each
// path.
std::vector<std::string> colliding_relative_paths(const std::vector<SourceFile>& files) {
    std::unordered_map<std::string_view, int> seen;
    std::vector<std::string> out;
    for (const auto& f : files)
        if (++seen[f.rel_path] == 2) out.push_back(f.rel_path);
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- workflow

OffloadWorkflow::OffloadWorkflow(OffloadConfig config, db::SharedConnection db, EventSender event_tx,
                                 CancelToken cancel_token, PauseToken pause_token)
    : config_(std::move(config)),
      db_(std::move(db)),
      event_tx_(std::move(event_tx)),
      cancel_token_(std::move(cancel_token)),
      pause_token_(std::move(pause_token)) {
    // Comes before the ledger, which takes its job id from the normalised configuration.
    normalize_config(config_);
    tasks_ = std::make_shared<TaskLedger>(db_, config_.job_id);
    notes_.tell_warnings_to(event_tx_);
}

// A destructor cannot hand on an error, so a failed last write is dropped; a caller that must know
// flushes earlier.
OffloadWorkflow::~OffloadWorkflow() { (void)tasks_->flush(); }

void OffloadWorkflow::set_cloud_access(std::shared_ptr<CredentialStore> credentials, cloud_sync::Timeouts timeouts) {
    credentials_ = std::move(credentials);
    cloud_timeouts_ = std::move(timeouts);
}

Result<std::vector<SourceFile>> scan_source(const StepInput& in, std::vector<std::string>* folders,
                                            std::vector<LeftOutEntry>* left_out) {
    return scan_source_tree(in.config.source_path, folders, left_out, in.files);
}

// The phase is read before the event is moved away, and stored before the send, so a receiver that
// asks told_phase sees at least this phase.
void OffloadWorkflow::emit(OffloadEvent event) const {
    if (const auto* changed = event.get_if<OffloadEvent::PhaseChanged>()) told_phase_.store(changed->phase);
    else if (const auto* progress = event.get_if<OffloadEvent::JobProgress>()) told_phase_.store(progress->phase);
    (void)event_tx_.send(std::move(event));
}

// Rows are flushed before the listener runs, so it can find the phase's outcomes in the database;
// it is called even when that flush fails.
void OffloadWorkflow::phase_ended(OffloadPhase phase) const {
    (void)tasks_->flush();  // a failure shows at the next use of the database
    if (on_phase_end_) on_phase_end_(phase);
    // What the phase held for each file of a card of many is freed by now:
    // it goes back to the system before the next phase builds its own.
    runtime::release_free_memory();
}

// Blocks the calling thread while paused. With 200 ms steps, a pause cleared after 250 ms is
// noticed at about 400 ms. If the flush fails, the error returns before "paused" is sent.
Status OffloadWorkflow::check_paused() const {
    if (pause_token_.is_paused()) {
        // A paused run has written all it knows.
        KTRY(tasks_->flush());
        emit(OffloadEvent::Paused{});
        for (;;) {
            // The pause is looked at before the cancellation: when both have changed during one
            // sleep, "resumed" is sent and the check after the loop then fails the run.
            if (!pause_token_.is_paused()) {
                emit(OffloadEvent::Resumed{});
                break;
            }
            if (cancel_token_.is_cancelled()) return fail_cancelled();
            std::this_thread::sleep_for(kPausePollInterval);
        }
    }
    if (cancel_token_.is_cancelled()) return fail_cancelled();
    return ok();
}

// ---------------------------------------------------------------- step input

StepInput::StepInput(OffloadWorkflow& wf)
    : config(wf.config()),
      drives(wf.destinations()),
      tasks(wf.tasks()),
      notes(wf.notes()),
      cancel(wf.cancel_token()),
      pause(wf.pause_token()),
      files(wf.file_calls()),
      emit([&wf](OffloadEvent event) { wf.emit(std::move(event)); }),
      check_paused([&wf] { return wf.check_paused(); }),
      told_phase([&wf] { return wf.told_phase(); }),
      phase_ended([&wf](OffloadPhase phase) { wf.phase_ended(phase); }),
      release_source([&wf] { wf.release_source(); }) {}

// Only the configuration and the notes are replaced. The copied callbacks still point at the
// original context, so events, pauses and phase ends remain those of the one run.
StepInput::StepInput(const StepInput& base, const OffloadConfig& narrower, RunNotes& own_notes)
    : config(narrower),
      drives(base.drives),
      tasks(base.tasks),
      notes(own_notes),
      cancel(base.cancel),
      pause(base.pause),
      files(base.files),
      emit(base.emit),
      check_paused(base.check_paused),
      told_phase(base.told_phase),
      phase_ended(base.phase_ended),
      release_source(base.release_source) {}

StepInput StepInput::narrowed(const OffloadConfig& narrower, RunNotes& own_notes) const {
    return StepInput(*this, narrower, own_notes);
}

}  // namespace korvel::workflow
