// Small pieces the run's steps share among their sources (not used outside
// the workflow module).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/task_ledger.hpp"

namespace korvel::workflow::detail {

using Clock = OffloadWorkflow::Clock;

inline double elapsed_secs(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress throttle of one file: the first call lets an event through,
// later ones only when at least two whole seconds have passed since the last.
class Throttle {
public:
    Throttle() : last_(Clock::now() - std::chrono::seconds(2)) {}
    bool due() {
        const Clock::time_point now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - last_).count() <= 1) return false;
        last_ = now;
        return true;
    }

private:
    Clock::time_point last_;
};

// The change of a source file since its scan, as the text of the source
// checks ("Source changed during {stage}: ..."); none when unchanged or when
// the file has no scan snapshot. Reads the file's metadata only, through
// `calls` (the run's file calls; null: the system's).
std::optional<std::string> source_change(const SourceFile& file, std::string_view stage,
                                         const std::shared_ptr<const files::FileCalls>& calls = nullptr);

// Drops a file's clean pages from the page cache, so the next read of it
// comes from the medium; the file is opened and its pages dropped through
// `calls` (the run's file calls; null: the system's). Failures are ignored:
// the read then still happens.
void drop_cached_pages(const std::filesystem::path& path, const std::shared_ptr<const files::FileCalls>& calls);
// The same for a destination's copy, opened through its held folder (and
// its calls).
void drop_cached_pages(const copy_engine::DestFile& file);

}  // namespace korvel::workflow::detail
