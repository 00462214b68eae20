// What a running offload tells the outside world: its phase and its
// progress events, sent into the job's event channel and forwarded to the
// interface as "offload-event" with an OffloadEventEnvelope.
//
// An event is a small self-contained value: built on the run's thread, moved
// whole into the channel, owned by the receiver from then on. Events are
// only written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hash/algorithm.hpp"
#include "util/json.hpp"

namespace korvel::workflow {

enum class OffloadPhase {
    PreFlight,
    SourceVerify,
    Copying,
    Cascading,
    Verifying,
    Transcoding,
    CloudSync,
    Sealing,
    Complete,
    Failed,
    Terminated,
};

// The phase's name exactly ("PreFlight", "SourceVerify", ...).
std::string_view to_string(OffloadPhase phase);

struct OffloadEvent {
    using HashList = std::vector<hash_engine::HashResult>;

    struct PhaseChanged {
        OffloadPhase phase = OffloadPhase::PreFlight;
        std::string message;
        std::optional<std::string> name;  // only the first event of a fresh run carries it
    };
    struct SourceHashCompleted {
        std::string rel_path;
        HashList hashes;
        std::uint64_t file_index = 0;
        std::uint64_t total_files = 0;
    };
    struct FileCopyStarted {
        std::string rel_path;
        std::uint64_t file_size = 0;
        std::uint64_t dest_count = 0;
    };
    struct FileCopyCompleted {
        std::string rel_path;
        std::uint64_t file_size = 0;
        HashList hashes;
        std::uint64_t file_index = 0;
        std::uint64_t total_files = 0;
    };
    struct FileVerified {
        std::string rel_path;
        std::string dest_path;
        bool verified = false;
        std::optional<std::string> mismatch_detail;  // written as null when absent
    };
    struct ProxyTranscodeStarted {
        std::string rel_path;
        std::uint64_t file_index = 0;
        std::uint64_t total_files = 0;
    };
    struct ProxyTranscodeCompleted {
        std::string rel_path;
        std::string proxy_path;
        std::uint64_t file_index = 0;
        std::uint64_t total_files = 0;
    };
    // The figures of one phase: the files and bytes it has done of its
    // totals, one measure for all of its reports (the copy and the cascade
    // count the files they are done with, the source hashing the files
    // hashed, the read-back each file's worth of its copies read back), so
    // within a phase they only grow and never pass the totals.
    struct JobProgress {
        std::uint64_t completed_files = 0;
        std::uint64_t total_files = 0;
        std::uint64_t completed_bytes = 0;
        std::uint64_t total_bytes = 0;
        OffloadPhase phase = OffloadPhase::PreFlight;
        double elapsed_secs = 0.0;
        std::optional<std::string> message;  // the key is left out when absent
    };
    struct Warning {
        std::string message;
    };
    // What one destination of the job holds at the end of a run, from its
    // copy tasks (as the job list and the report count them): its copies,
    // those made ("completed" or "skipped"), failed and still pending, the
    // bytes of all and of those made, and whether the run sealed it.
    struct DestinationEnd {
        std::string path;
        std::uint64_t total_copies = 0;
        std::uint64_t completed_copies = 0;
        std::uint64_t failed_copies = 0;
        std::uint64_t pending_copies = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t completed_bytes = 0;
        bool sealed = false;
    };
    struct Complete {
        std::uint64_t total_files = 0;
        std::uint64_t total_bytes = 0;
        double duration_secs = 0.0;
        std::vector<std::string> mhl_paths;
        // The failed copies.
        std::uint64_t failed_files = 0;
        // The files all of whose copies were made, and their bytes: what the
        // job holds at its end.
        std::uint64_t completed_files = 0;
        std::uint64_t completed_bytes = 0;
        // The job's status as its row holds it at the end ("completed",
        // "completed_with_errors", ...), and each destination's account, in
        // the job's order.
        std::string status;
        std::vector<DestinationEnd> destinations;
    };
    struct Error {
        std::string message;
    };
    struct FileSkipped {
        std::string rel_path;
        std::string reason;
    };
    struct DuplicateConflict {
        std::string rel_path;
        std::string source_hash;
        std::string dest_hash;
    };
    struct Paused {};
    struct Resumed {};
    struct Terminated {};
    struct SourceReleased {
        std::string source_path;
    };

    using Variant = std::variant<PhaseChanged, SourceHashCompleted, FileCopyStarted, FileCopyCompleted, FileVerified,
                                 ProxyTranscodeStarted, ProxyTranscodeCompleted, JobProgress, Warning, Complete, Error,
                                 FileSkipped, DuplicateConflict, Paused, Resumed, Terminated, SourceReleased>;

    Variant value;

    OffloadEvent() = default;
    template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
        (!std::is_same_v<std::remove_cvref_t<V>, OffloadEvent>)OffloadEvent(V&& v)
        : value(std::forward<V>(v)) {}

    // The variant's name as its "type" ("phaseChanged", "jobProgress", ...).
    std::string_view type() const;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }

    // {"type": ..., then the variant's keys in order}.
    json::OJson to_json() const;
};

// The payload of "offload-event".
struct OffloadEventEnvelope {
    std::string job_id;
    OffloadEvent event;

    // {"jobId": ..., "event": {...}}
    json::OJson to_json() const;
};

}  // namespace korvel::workflow
