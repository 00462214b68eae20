// The rushes log of one shoot date: one entry per offload job created that
// day (one camera reel each) with its media breakdown, sizes, speed, backup,
// hash-list and proxy state, followed by the day's totals.
//
// Built from the job database (with the seals each job recorded as it made
// them) and the destination folders where they are there ("Proxies"
// folders, and the hash-list chains as a second look at a recorded seal);
// nothing is written. Runs on the caller's thread with the database lock
// held by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rushes_log/labels.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::rushes_log {

// One job, read as one reel. JSON keys in this order, camelCase.
struct RushesLogEntry {
    std::string job_id;
    std::string job_name;
    std::string reel_name;
    std::string camera_brand;
    std::string camera_model;
    std::uint32_t clip_count = 0;
    std::string first_clip;
    std::string last_clip;
    std::string source_path;
    std::uint64_t total_size = 0;
    std::uint32_t total_files = 0;
    std::uint32_t completed_files = 0;
    std::uint32_t failed_files = 0;
    std::uint32_t video_files = 0;
    std::uint32_t audio_files = 0;
    std::uint32_t image_files = 0;
    std::uint32_t other_files = 0;
    std::uint64_t video_size = 0;
    std::uint64_t audio_size = 0;
    std::uint64_t image_size = 0;
    std::uint64_t other_size = 0;
    double duration_seconds = 0;
    double avg_speed_mbps = 0;
    BackupStatus backup_status = BackupStatus::Pending;  // answered as its English word
    bool mhl_verified = false;
    ProxyStatus proxy_status = ProxyStatus::None;  // answered as its English word
    std::vector<std::string> dest_paths;
    std::string started_at;
    std::string completed_at;
    std::optional<std::string> resolution;
    std::optional<std::string> frame_rate;
    std::optional<std::string> codec;
    std::optional<std::string> color_space;
    std::optional<std::string> timecode_range;
    std::optional<std::string> thumbnail_path;

    json::OJson to_json() const;
};

struct RushesLogSummary {
    std::uint32_t total_reels = 0;
    std::uint32_t total_clips = 0;
    std::uint32_t total_files = 0;
    std::uint64_t total_size = 0;
    std::uint32_t video_files = 0;
    std::uint32_t audio_files = 0;
    std::uint32_t image_files = 0;
    std::uint32_t other_files = 0;
    double total_duration_seconds = 0;
    std::vector<std::string> cameras_used;  // first appearance, no "" or "Unknown"

    json::OJson to_json() const;
};

struct RushesLogReport {
    std::string generated_at;  // local time "%Y-%m-%d %H:%M:%S"
    std::string shoot_date;    // as the caller passed it
    std::vector<RushesLogEntry> entries;
    RushesLogSummary summary;

    json::OJson to_json() const;
};

// The row read per job.
struct JobRow {
    std::string id;
    std::string name;
    std::string source_path;
    std::optional<job_store::JobStatus> status;  // none for a word this build does not know
    std::string created_at;
    std::string updated_at;
    std::string camera_brand;
    std::string camera_model;
    std::string reel_name;
    std::uint32_t clip_count = 0;
    std::string first_clip;
    std::string last_clip;
};

enum class MediaClass { Video, Audio, Image, Other };

// The class of a source file: video when its recorded resolution is not
// blank; otherwise by its lower-cased extension.
MediaClass media_class(std::string_view source_path, std::string_view resolution);

// The log of the jobs created on `shoot_date` (year-month-day of the stored
// UTC creation time), oldest first. The first entry that fails fails the log.
Result<RushesLogReport> get_rushes_log(db::Connection& conn, std::string_view shoot_date);

Result<RushesLogEntry> build_entry(db::Connection& conn, const JobRow& job);

// The destination root a task copied into: the task's destination path less
// as many trailing components as the source file lies below the job's
// source path; the parent of the destination when the source is not below.
std::string destination_root_from_task(std::string_view job_source, std::string_view task_source,
                                       std::string_view task_dest);

// True when the list is not empty and every root holds the chain file
// "ascmhl/ascmhl_chain.xml" as a regular file (existence only).
bool all_destinations_have_mhl_chain(const std::vector<std::string>& roots);

// Whether the release advice may say the card is safe to format: nothing
// failed, at least one file, every file done, and the job's own sealed
// generation recorded for every destination.
bool safe_to_release(const RushesLogEntry& entry);

// Whether the exports show an entry as failed.
bool entry_failed(const RushesLogEntry& entry);

// The items joined by `separator` (destinations, cameras).
std::string joined(const std::vector<std::string>& items, std::string_view separator);

// The duration text of every rushes-log export ("{}h {}m", "{}m {}s", "{}s").
std::string format_duration(double seconds);

}  // namespace korvel::rushes_log
