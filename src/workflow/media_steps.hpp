// The media steps of an offload, seen from the engine: what it stores of the
// camera identification and of a clip's probe. The steps themselves are
// operations of OffloadWorkflow (workflow/media_steps.cpp).
#pragma once

#include <string_view>

#include "camera/identify.hpp"
#include "camera/metadata.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"

namespace korvel::workflow {

// Writes the six camera columns of a job row (camera_brand, camera_model,
// reel_name, clip_count, first_clip, last_clip). The caller holds the lock.
Status store_camera_info(db::Connection& conn, std::string_view job_id, const camera::CameraInfo& info);

// The columns of a task row that a probe fills.
job_store::TaskMediaMetadata task_media(const camera::metadata::MediaMetadata& probed);

}  // namespace korvel::workflow
