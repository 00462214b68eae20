// The probes of a run's clips on workers of their own, so that the copy
// never waits for them: the card's clips are probed beside the source
// hashing and the copy while the card is there, and what a probe found is
// recorded as it comes, clip by clip in the clips' order.
//
// A probe only reads: no still is made and nothing is written but what the
// caller's recorder writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "camera/metadata.hpp"

namespace korvel::workflow {

class ClipProbes {
public:
    struct Outcome {
        std::optional<camera::metadata::MediaMetadata> metadata;  // none when the probe did not run
        bool output_cut = false;                                  // ffprobe's answer was too long to keep
        bool finished = false;                                    // the probe ran to its end, not stopped
    };
    // Called once for every clip whose probe was started, in the order of
    // the clips, one call at a time, on a worker (or on the thread of wait).
    using Record = std::function<void(std::size_t clip, Outcome&& outcome)>;
    // How a clip is reached right before its probe (a copy opened through
    // its destination's held folder); none: it cannot be read, and is
    // recorded as not run. Empty: by its path.
    using Open = std::function<std::optional<camera::ToolInput>(const std::filesystem::path& clip)>;

    // The clips that are read, each from its path (or what `open` makes of
    // it); clips without a path are passed over (recorded as not run). Up
    // to `workers` probes run at once; where no thread can be started the
    // probes wait for wait().
    ClipProbes(std::vector<std::optional<std::filesystem::path>> inputs, Record record, std::size_t workers,
               Open open = {});
    // Stops (see stop()).
    ~ClipProbes();
    ClipProbes(const ClipProbes&) = delete;
    ClipProbes& operator=(const ClipProbes&) = delete;

    // Probes what is left on this thread too, and returns when every clip
    // was probed and recorded.
    void wait();
    // Starts no probe from now on and ends the running ones (their tools are
    // killed); returns when every probe started was recorded. A stopped
    // probe is recorded as not finished.
    void stop();
    // Whether clip i was probed to its end; meant for after wait() or stop().
    bool finished(std::size_t clip) const;

private:
    void work();
    void record_ready();

    std::vector<std::optional<std::filesystem::path>> inputs_;
    Record record_;
    Open open_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> next_{0};
    mutable std::mutex mutex_;  // guards outcomes_, done_, recorded_
    std::vector<Outcome> outcomes_;
    std::vector<char> done_;
    std::size_t recorded_ = 0;
    std::mutex record_mutex_;  // one record call at a time, in order
    std::vector<std::jthread> workers_;
    std::once_flag joined_;
};

}  // namespace korvel::workflow
