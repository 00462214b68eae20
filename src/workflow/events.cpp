/*
 * Turns a run's events into the JSON objects the interface receives. An envelope puts the job's id
 * beside the event's own object; that object starts with a "type" looked up by the variant's
 * index, and std::visit then picks the Writer overload that adds the variant's keys to it. Nothing
 * here changes an event or keeps state between calls. The key names and type names are what the
 * receiver reads, so renaming one changes the interface, and the table of type names has to follow
 * the order of the variant's alternatives.
 */
#include "workflow/events.hpp"

namespace korvel::workflow {

namespace {

using json::OJson;
using E = OffloadEvent;

// No hashes give an empty array, not null.
OJson hashes_json(const E::HashList& hashes) {
    OJson a = OJson::array();
    for (const auto& h : hashes) a.push_back(h.to_json());
    return a;
}

// Writes the figures as the run filled them in; nothing here checks that completed, failed and
// pending copies add up to the total.
OJson destination_json(const E::DestinationEnd& d) {
    OJson j = OJson::object();
    j["path"] = d.path;
    j["totalCopies"] = d.total_copies;
    j["completedCopies"] = d.completed_copies;
    j["failedCopies"] = d.failed_copies;
    j["pendingCopies"] = d.pending_copies;
    j["totalBytes"] = d.total_bytes;
    j["completedBytes"] = d.completed_bytes;
    j["sealed"] = d.sealed;
    return j;
}

// One writer per variant: the "type" first, then the variant's keys.
struct Writer {
    // The caller's object, which must outlive the writer. The const operators can still fill it,
    // since constness does not reach through a reference. There is no catch-all overload, so a new
    // alternative without a writer of its own does not compile.
    OJson& j;

    void operator()(const E::PhaseChanged& e) const {
        j["phase"] = to_string(e.phase);
        j["message"] = e.message;
        // Left out altogether when absent, unlike mismatchDetail below, which is then null.
        if (e.name) j["name"] = *e.name;
    }
    void operator()(const E::SourceHashCompleted& e) const {
        j["relPath"] = e.rel_path;
        j["hashes"] = hashes_json(e.hashes);
        j["fileIndex"] = e.file_index;
        j["totalFiles"] = e.total_files;
    }
    void operator()(const E::FileCopyStarted& e) const {
        j["relPath"] = e.rel_path;
        j["fileSize"] = e.file_size;
        j["destCount"] = e.dest_count;
    }
    void operator()(const E::FileCopyCompleted& e) const {
        j["relPath"] = e.rel_path;
        j["fileSize"] = e.file_size;
        j["hashes"] = hashes_json(e.hashes);
        j["fileIndex"] = e.file_index;
        j["totalFiles"] = e.total_files;
    }
    void operator()(const E::FileVerified& e) const {
        j["relPath"] = e.rel_path;
        j["destPath"] = e.dest_path;
        j["verified"] = e.verified;
        // The key is present in both cases, as the text or as null. Both branches are wrapped in
        // OJson because the conditional needs one common type.
        j["mismatchDetail"] = e.mismatch_detail ? OJson(*e.mismatch_detail) : OJson(nullptr);
    }
    void operator()(const E::ProxyTranscodeStarted& e) const {
        j["relPath"] = e.rel_path;
        j["fileIndex"] = e.file_index;
        j["totalFiles"] = e.total_files;
    }
    void operator()(const E::ProxyTranscodeCompleted& e) const {
        j["relPath"] = e.rel_path;
        j["proxyPath"] = e.proxy_path;
        j["fileIndex"] = e.file_index;
        j["totalFiles"] = e.total_files;
    }
    void operator()(const E::JobProgress& e) const {
        j["completedFiles"] = e.completed_files;
        j["totalFiles"] = e.total_files;
        j["completedBytes"] = e.completed_bytes;
        j["totalBytes"] = e.total_bytes;
        j["phase"] = to_string(e.phase);
        j["elapsedSecs"] = e.elapsed_secs;
        if (e.message) j["message"] = *e.message;
    }
    void operator()(const E::Warning& e) const { j["message"] = e.message; }
    void operator()(const E::Complete& e) const {
        j["totalFiles"] = e.total_files;
        j["totalBytes"] = e.total_bytes;
        j["durationSecs"] = e.duration_secs;
        j["mhlPaths"] = e.mhl_paths;
        j["failedFiles"] = e.failed_files;
        j["completedFiles"] = e.completed_files;
        j["completedBytes"] = e.completed_bytes;
        j["status"] = e.status;
        // Starts as an array so that a run without destinations still writes [] under the key.
        OJson destinations = OJson::array();
        for (const E::DestinationEnd& d : e.destinations) destinations.push_back(destination_json(d));
        j["destinations"] = std::move(destinations);
    }
    void operator()(const E::Error& e) const { j["message"] = e.message; }
    void operator()(const E::FileSkipped& e) const {
        j["relPath"] = e.rel_path;
        j["reason"] = e.reason;
    }
    void operator()(const E::DuplicateConflict& e) const {
        j["relPath"] = e.rel_path;
        j["sourceHash"] = e.source_hash;
        j["destHash"] = e.dest_hash;
    }
    // These three carry nothing beyond their type, so a pause is written as {"type": "paused"}.
    // The empty bodies are still needed, because std::visit must be able to call the writer for
    // every alternative.
    void operator()(const E::Paused&) const {}
    void operator()(const E::Resumed&) const {}
    void operator()(const E::Terminated&) const {}
    void operator()(const E::SourceReleased& e) const { j["sourcePath"] = e.source_path; }
};

// Indexed by the variant's index, so the order must be that of OffloadEvent::Variant: PhaseChanged
// is 0, JobProgress is 7. A new alternative needs its name at the same place here.
constexpr std::string_view kTypeNames[] = {
    "phaseChanged",
    "sourceHashCompleted",
    "fileCopyStarted",
    "fileCopyCompleted",
    "fileVerified",
    "proxyTranscodeStarted",
    "proxyTranscodeCompleted",
    "jobProgress",
    "warning",
    "complete",
    "error",
    "fileSkipped",
    "duplicateConflict",
    "paused",
    "resumed",
    "terminated",
    "sourceReleased",
};
// Catches a missing or surplus name, but not two swapped ones: those would compile and label
// events wrongly.
static_assert(std::size(kTypeNames) == std::variant_size_v<OffloadEvent::Variant>);

}  // namespace

std::string_view to_string(OffloadPhase phase) {
    switch (phase) {
        case OffloadPhase::PreFlight: return "PreFlight";
        case OffloadPhase::SourceVerify: return "SourceVerify";
        case OffloadPhase::Copying: return "Copying";
        case OffloadPhase::Cascading: return "Cascading";
        case OffloadPhase::Verifying: return "Verifying";
        case OffloadPhase::Transcoding: return "Transcoding";
        case OffloadPhase::CloudSync: return "CloudSync";
        case OffloadPhase::Sealing: return "Sealing";
        case OffloadPhase::Complete: return "Complete";
        case OffloadPhase::Failed: return "Failed";
        case OffloadPhase::Terminated: return "Terminated";
    }
    // Reached only by a value that is none of the enumerators.
    return "Failed";
}

std::string_view OffloadEvent::type() const { return kTypeNames[value.index()]; }

json::OJson OffloadEvent::to_json() const {
    OJson j = OJson::object();
    j["type"] = type();
    // Visited after "type" is set, so that key comes first; no writer sets a key of that name
    // itself.
    std::visit(Writer{j}, value);
    return j;
}

json::OJson OffloadEventEnvelope::to_json() const {
    OJson j = OJson::object();
    j["jobId"] = job_id;
    // The event stays an object of its own, so its keys cannot clash with jobId.
    j["event"] = event.to_json();
    return j;
}

}  // namespace korvel::workflow
