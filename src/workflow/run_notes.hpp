// What one offload run learns on the way, for its later steps and for its
// outcome: the first failure on each destination, the folders its copies
// created, the sources it found changed, what the scan left out of the
// card, its warnings (the cloud step's failed uploads and the proxies not
// made among them), and the run's own helpers that outlive a step (the
// source card's guard, the reads made ahead of the verification, the probes
// of the card's clips, a resume's progress frame).
//
// Invariants:
// - a destination's first failure is kept once: a later failure on that
//   destination never replaces it;
// - a created folder is listed once, in the order the copies made them;
// - a source noted as changed stays changed for the rest of the run: its
//   copies are never called verified, whatever they hold;
// - every warning of the run is recorded by `warn`, the one sender of
//   "warning" events, and kept in the order it was recorded; how far it
//   reaches (the window, the outcome, the job's status) is its kind's
//   alone (warning_reach).
//
// The notes belong to the run's own thread, but `warn` and the warnings'
// readers may be called from any thread (the probes' workers warn); the
// helpers they hold are shared with the workers that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"
#include "workflow/events.hpp"

namespace korvel::volume {
class MountGuard;
}

namespace korvel::workflow {

class VerifyAhead;
class CardProbes;

// An entry of the source that the scan leaves out though the card holds it
// (a FIFO, a socket, a device, a symbolic link that leads round in a loop),
// and why, as a run tells it: "a named pipe".
struct LeftOutEntry {
    std::filesystem::path path;
    std::string why;
};

// A failed upload of the cloud step: the local file (empty when the client
// could not be made) and its cause.
struct CloudFailure {
    std::string file;
    Error cause;
};

// What a warning of the run is about. The kind alone decides how far the
// warning reaches (warning_reach), and with it the words it is told in.
enum class WarningKind {
    // --- told to the window alone; what became of the copies is in their rows
    SpaceShort,          // "Space check: {error}"
    CopyFailed,          // "Copy failed for {subject}: {error}"
    PrimaryCopyFailed,   // "Primary copy failed for {subject}: {error}"
    CascadeFailed,       // "Cascade failed for {subject}: {error}"
    CopiesStopped,       // a destination stopped taking copies
    SourceFileChanged,   // a file of the card changed: its copies fail
    SourceUnreadable,    // "Failed to hash source {subject}: {error}"
    SourceReadUnstable,  // a file that read differently when copied again
    SourcePathMismatch,  // a resumed job's file outside its source folder
    SharedRelativePath,  // source files that map to one relative path
    Rehashing,           // a file without stored digests hashed from the card
    RetryLimit,          // copies past the retry limit, not retried
    StillFailed,         // copies still failed after their retry
    CardKept,            // the card is not released
    DriveMoved,          // a destination now on another drive than the job's
    NameNotListed,       // a copy its folder does not list
    GuardFailures,       // how many copies the final guard failed
    MediaNote,           // the clips' metadata, stills and proxies' own notes
    // --- listed with the run's outcome; the job ends "completed_with_errors"
    LeftOut,            // what the card holds that is not a file or a folder
    SourceTreeChanged,  // the card's tree changed: copying and verifying stop
    FolderNotMade,      // a folder of the card not made on a destination
    LeftUnproven,       // copies a resume found left copying or verifying
    ReadBackFailed,     // a copy a read-back failed; not told (its "fileVerified" told it)
    SealProblem,        // a file a seal could not read back
    HistoryChanged,     // a seal recorded a listed file as changed
    SealFailed,         // a destination's generation not written
    DriveLost,          // a destination whose drive left; listed after the others
    // --- listed with the run's outcome after those; the job's status stays
    CloudUnavailable,  // "Cloud sync failed to initialize: {error}"
    UploadFailed,      // "Cloud sync upload failed for {subject}: {error}"
    // --- listed among the proxies not made; the job's status stays
    ProxyMissing,
};

// One warning of a run: what it is about (its kind), the file, folder or
// drive it concerns (empty when none), and what went wrong.
struct Warning {
    WarningKind kind = WarningKind::MediaNote;
    std::string subject;
    Error error;

    // The words it is told in: its kind's wording of the subject and the
    // error's text, the error's text alone for most kinds.
    std::string text() const;
};

// Where a warning is listed at the run's end, besides the window.
enum class WarningList {
    None,     // nowhere: the window alone
    Run,      // the run's warnings: the job cannot end "completed"
    Drives,   // the same, listed after the run's own (a drive that left)
    Uploads,  // after those, the job's status as it is (a failed upload)
    Proxies,  // the proxies not made; the job's status as it is
};

// How far a warning of a kind reaches: whether the window is told it, and
// where it is listed. The one rule of which warnings make a job's status.
struct WarningReach {
    bool told = true;
    WarningList list = WarningList::None;
};
WarningReach warning_reach(WarningKind kind);

// Whether a warning of the kind keeps the job from ending "completed".
inline bool turns_status(WarningKind kind) {
    const WarningList list = warning_reach(kind).list;
    return list == WarningList::Run || list == WarningList::Drives;
}

// A resume's copy step told against the whole job: the files (and their
// bytes) already done before the step, and the job's totals; the step's
// narrowed runs add what they did.
struct ProgressFrame {
    std::uint64_t files_before = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
};

class RunNotes {
public:
    // --- failures per destination

    // Keeps `cause` as the first failure of the destination among `roots`
    // that holds `dest_file` (by the exact prefix "<root>/"), unless that
    // destination already has one.
    void note_copy_failure(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& dest_file,
                           const Error& cause);
    // The same for a destination root itself.
    void note_destination_failure(const std::filesystem::path& root, const Error& cause);
    // The first failure noted on one destination root.
    const Error* first_cause(const std::filesystem::path& root) const;
    // "First failure on {root}: {cause}" for each of `roots` with one, in
    // that order, joined by "; "; empty when none failed.
    std::string first_causes_text(const std::vector<std::filesystem::path>& roots) const;

    // --- what the copies made and found

    // Remembers the folders that writing `dest_file` below `dest_root` will
    // create (those `exists` does not find: the destination's held folder
    // is asked), for the sidecar clean-up.
    void note_created_folders(const std::filesystem::path& dest_root, const std::filesystem::path& dest_file,
                              const std::function<bool(const std::filesystem::path&)>& exists);
    // Folders below a destination root that this run's copies created.
    const std::vector<std::filesystem::path>& created_folders() const { return created_folders_; }
    // The file (rel_path) whose source this run found changed.
    void note_changed_source(const std::string& rel_path) { changed_sources_.insert(rel_path); }
    bool source_changed(const std::string& rel_path) const { return changed_sources_.contains(rel_path); }

    // --- what the outcome tells

    void note_left_out(LeftOutEntry entry) { left_out_.push_back(std::move(entry)); }
    const std::vector<LeftOutEntry>& left_out() const { return left_out_; }

    // --- warnings

    // Where `warn` tells the window (none: nowhere); the run's event channel.
    void tell_warnings_to(runtime::Sender<OffloadEvent> events);
    // Records a warning: sends it as a "warning" event when its kind is
    // told, and keeps it. Any thread may call it; warnings are kept (and
    // told) in the order of the calls.
    void warn(Warning warning);
    // The texts of the kept warnings that keep the job from ending
    // "completed": those of the run's steps in their order, then those of
    // the drives that left.
    std::vector<std::string> status_warnings() const;
    // The warnings the run's outcome lists: status_warnings, then the failed
    // uploads'.
    std::vector<std::string> outcome_warnings() const;
    // The failed uploads of the cloud step: the local file (empty when the
    // client could not be made) and the cause.
    std::vector<CloudFailure> cloud_failures() const;
    // The proxies the job asked for and did not get, as the window was told.
    std::vector<std::string> proxy_problems() const;

    // --- the run's helpers

    // The guard of the source's card (none when it could not be opened).
    const std::shared_ptr<const volume::MountGuard>& source_drive() const { return source_drive_; }
    void set_source_drive(std::shared_ptr<const volume::MountGuard> guard) { source_drive_ = std::move(guard); }
    // The copies read back while later files were being copied
    // (workflow/verify_ahead.hpp), for the verification that follows.
    VerifyAhead* verify_ahead() const { return verify_ahead_.get(); }
    void set_verify_ahead(std::shared_ptr<VerifyAhead> reads) { verify_ahead_ = std::move(reads); }
    // The probes of the card's clips while it is there.
    const std::shared_ptr<CardProbes>& card_probes() const { return card_probes_; }
    void set_card_probes(std::shared_ptr<CardProbes> probes) { card_probes_ = std::move(probes); }
    // A resume's copy step told against the whole job; none: a step tells
    // its own files.
    const std::shared_ptr<ProgressFrame>& frame() const { return frame_; }
    void set_frame(std::shared_ptr<ProgressFrame> frame) { frame_ = std::move(frame); }

    // --- the narrowed runs of one step (a copy or a guard on some
    // destinations only)

    // The notes a narrowed copy starts from: the card's guard, the
    // progress frame and the run's warnings (one record for the whole run).
    RunNotes for_narrowed_copy() const;
    // The notes a narrowed final guard starts from: the card's guard, the
    // changed sources, the first failures and the run's warnings.
    RunNotes for_narrowed_guard() const;
    // Takes in what a narrowed copy learnt: its first failures (where this
    // run has none), its created folders and its changed sources.
    void take_from_narrowed_copy(RunNotes&& part);

private:
    // The warnings of one run, shared by the notes of its narrowed steps.
    struct WarningLog {
        mutable std::mutex mutex;
        std::optional<runtime::Sender<OffloadEvent>> events;
        std::vector<Warning> kept;
    };
    // The texts of the kept warnings listed in `list`, in their order.
    std::vector<std::string> listed(WarningList list) const;

    std::vector<std::filesystem::path> created_folders_;
    std::set<std::string> changed_sources_;
    std::shared_ptr<VerifyAhead> verify_ahead_;
    std::map<std::filesystem::path, Error> first_causes_;
    std::shared_ptr<const volume::MountGuard> source_drive_;
    std::shared_ptr<WarningLog> warnings_ = std::make_shared<WarningLog>();
    std::vector<LeftOutEntry> left_out_;
    std::shared_ptr<ProgressFrame> frame_;
    std::shared_ptr<CardProbes> card_probes_;
};

}  // namespace korvel::workflow
