// The media steps of an offload, seen from the engine: what it stores of the
// camera identification and of a clip's probe. The steps themselves are
// operations of OffloadWorkflow (workflow/media_steps.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/identify.hpp"
#include "camera/metadata.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::workflow {

// Writes the six camera columns of a job row (camera_brand, camera_model,
// reel_name, clip_count, first_clip, last_clip). The caller holds the lock.
Status store_camera_info(db::Connection& conn, std::string_view job_id, const camera::CameraInfo& info);

// The columns of a task row that a probe fills.
job_store::TaskMediaMetadata task_media(const camera::metadata::MediaMetadata& probed);

// One clip for the media steps: a video file, or a numbered frame sequence
// (camera/clips.hpp), whose first frame stands for it: that frame is
// probed, its still taken, and the clip's metadata, still and proxy are
// recorded with that frame's task rows. Every frame is still copied,
// verified and listed one by one.
struct MediaClip {
    const SourceFile* file = nullptr;  // the clip's file; a sequence's first frame
    std::string name;                  // its rel_path; for a sequence its folder and "NAME.[first-last].ext"
    bool sequence = false;
    std::string stem;                    // what a sequence's proxy is named after
    std::optional<std::string> pattern;  // a sequence's image-sequence input, when one run reads it
    std::uint64_t start_number = 0;
};

// The clips among `files` (in their order): the frame sequences, and the
// other files that pass is_video_file. The files must outlive the clips.
std::vector<MediaClip> media_clips(const std::vector<SourceFile>& files);

}  // namespace korvel::workflow
