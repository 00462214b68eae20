// What one offload run learns on the way, for its later steps and for its
// outcome: the first failure on each destination, the folders its copies
// created, the sources it found changed, what the scan left out of the
// card, the cloud step's failed uploads, and the run's own helpers that
// outlive a step (the source card's guard, the reads made ahead of the
// verification, the probes of the card's clips, a resume's progress frame).
//
// Invariants:
// - a destination's first failure is kept once: a later failure on that
//   destination never replaces it;
// - a created folder is listed once, in the order the copies made them;
// - a source noted as changed stays changed for the rest of the run: its
//   copies are never called verified, whatever they hold.
//
// The notes belong to the run's own thread; the helpers they hold are
// shared with the workers that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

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
    // A failed upload and its warning (told with the run's warnings without
    // making the job's status).
    void note_cloud_failure(CloudFailure failure, std::string warning);
    const std::vector<CloudFailure>& cloud_failures() const { return cloud_failures_; }
    const std::vector<std::string>& cloud_warnings() const { return cloud_warnings_; }
    // A proxy the job asked for and did not get, as the window was told it
    // (told with the run's outcome without making the job's status).
    void note_proxy_problem(std::string problem) { proxy_problems_.push_back(std::move(problem)); }
    const std::vector<std::string>& proxy_problems() const { return proxy_problems_; }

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

    // The notes a narrowed copy starts from: the card's guard and the
    // progress frame.
    RunNotes for_narrowed_copy() const;
    // The notes a narrowed final guard starts from: the card's guard, the
    // changed sources and the first failures.
    RunNotes for_narrowed_guard() const;
    // Takes in what a narrowed copy learnt: its first failures (where this
    // run has none), its created folders and its changed sources.
    void take_from_narrowed_copy(RunNotes&& part);

private:
    std::vector<std::filesystem::path> created_folders_;
    std::set<std::string> changed_sources_;
    std::shared_ptr<VerifyAhead> verify_ahead_;
    std::map<std::filesystem::path, Error> first_causes_;
    std::shared_ptr<const volume::MountGuard> source_drive_;
    std::vector<CloudFailure> cloud_failures_;
    std::vector<std::string> cloud_warnings_;
    std::vector<std::string> proxy_problems_;
    std::vector<LeftOutEntry> left_out_;
    std::shared_ptr<ProgressFrame> frame_;
    std::shared_ptr<CardProbes> card_probes_;
};

}  // namespace korvel::workflow
