// Small pieces the run's steps share among their sources (not used outside
// the workflow module).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "workflow/offload_workflow.hpp"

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
// the file has no scan snapshot. Reads the file's metadata only.
std::optional<std::string> source_change(const SourceFile& file, std::string_view stage);

// A job's task rows, read once for a whole step instead of one query per
// file and destination (a step over n files would otherwise cost n scans of
// the job's rows). The step keeps it in line with every change it makes;
// nothing else writes a running job's task rows.
class JobTasks {
public:
    struct Row {
        std::string id;
        std::string dest_path;
        job_store::TaskStatus status = job_store::TaskStatus::Pending;
        std::string error;  // the failure recorded with the row, as loaded
    };

    // Under the caller's hold of the lock.
    static Result<JobTasks> load(db::Connection& conn, std::string_view job_id);

    // The rows of one source file (its text), in insertion order.
    std::vector<Row>* of(std::string_view source);
    // The file's first row below a destination root (byte-exact prefix
    // "<root>/"), as the task lookups of the steps match it.
    Row* on_dest(std::string_view source, const std::filesystem::path& root);
    // The file's row of one exact destination file.
    Row* exact(std::string_view source, std::string_view dest);
    // Notes that every row of the file but the skipped ones was failed.
    void mark_failed(std::string_view source);

private:
    std::unordered_map<std::string, std::vector<Row>> rows_;
};

// Drops a file's clean pages from the page cache, so the next read of it
// comes from the medium. Failures are ignored: the read then still happens.
void drop_cached_pages(const std::filesystem::path& path);
// The same for a destination's copy, opened through its held folder.
void drop_cached_pages(const copy_engine::DestFile& file);

}  // namespace korvel::workflow::detail
