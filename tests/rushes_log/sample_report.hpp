// A small rushes log built by hand for the export suites: one verified reel
// whose name needs quoting, one partial reel with a tab and a line feed in
// its name and no clip metadata.
#pragma once

#include "rushes_log/rushes_log.hpp"

namespace korvel::test {

inline rushes_log::RushesLogReport sample_report() {
    rushes_log::RushesLogEntry a;
    a.job_id = "job-a";
    a.job_name = "Card A";
    // The comma and the inner quotes make the CSV export wrap this cell and double the quotes,
    // giving "A001, ""B"""; TSV leaves the name as it stands.
    a.reel_name = "A001, \"B\"";
    a.camera_brand = "ARRI";
    a.clip_count = 3;
    a.first_clip = "A001C001.mxf";
    a.last_clip = "A001C003.wav";
    a.source_path = "/media/card/A001";
    // Exactly 3 GiB, and the sum of the two parts below: 3221225000 video bytes plus 472 audio
    // bytes.
    a.total_size = 3221225472;
    a.total_files = 3;
    a.completed_files = 3;
    a.video_files = 2;
    a.audio_files = 1;
    a.video_size = 3221225000;
    a.audio_size = 472;
    // 1 h 2 min 5 s, the span from started_at to completed_at.
    a.duration_seconds = 3725;
    a.avg_speed_mbps = 12.25;
    a.backup_status = rushes_log::BackupStatus::Verified;
    a.mhl_verified = true;
    a.proxy_status = rushes_log::ProxyStatus::Generated;
    a.dest_paths = {"/mnt/a/Day1", "/mnt/b/Day1"};
    a.started_at = "2025-03-01 10:00:00";
    a.completed_at = "2025-03-01 11:02:05";
    a.resolution = "3840x2160";
    a.frame_rate = "25";
    a.codec = "prores";
    a.color_space = "bt709";
    a.timecode_range = "01:00:00:00";

    rushes_log::RushesLogEntry b;
    b.job_id = "job-b";
    b.job_name = "Card B";
    // TSV turns both control characters into spaces, giving B X Y; CSV keeps them and quotes the
    // cell because of the line feed.
    b.reel_name = "B\tX\nY";
    b.camera_brand = "Sony";
    b.camera_model = "FX6";
    b.clip_count = 2;
    b.first_clip = "C0001.MP4";
    b.last_clip = "C0002.MP4";
    b.source_path = "/media/card/B002";
    b.total_size = 1536;
    b.total_files = 2;
    b.completed_files = 1;
    b.failed_files = 1;
    b.other_files = 2;
    b.other_size = 1536;
    // Start and end below are equal, so the exports also meet a zero duration and a zero speed.
    b.duration_seconds = 0;
    b.avg_speed_mbps = 0;
    b.backup_status = rushes_log::BackupStatus::Partial;
    b.mhl_verified = false;
    b.proxy_status = rushes_log::ProxyStatus::Partial;
    b.dest_paths = {"/mnt/a/Day1"};
    b.started_at = "2025-03-01 12:00:00";
    b.completed_at = "2025-03-01 12:00:00";

    rushes_log::RushesLogReport r;
    r.generated_at = "2025-03-01 20:15:00";
    r.shoot_date = "2025-03-01";
    r.entries = {a, b};
    // Apart from total_size, the summary is typed in, not computed: clips are 3 + 2 and files 3 +
    // 2. A change to a reel has to be carried over here and, where the text shows it, into the
    // golden files.
    r.summary.total_reels = 2;
    r.summary.total_clips = 5;
    r.summary.total_files = 5;
    r.summary.total_size = a.total_size + b.total_size;
    r.summary.video_files = 2;
    r.summary.audio_files = 1;
    r.summary.other_files = 2;
    r.summary.total_duration_seconds = 3725;
    r.summary.cameras_used = {"ARRI", "Sony"};
    return r;
}

}  // namespace korvel::test
