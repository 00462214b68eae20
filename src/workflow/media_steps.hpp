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
#include "workflow/step_input.hpp"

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

// --- the media steps of a run (workflow/media_steps.cpp), after verification

// record_clip_metadata of the files from their copies, record_thumbnails,
// then run_transcoding when the job asks for proxies and no file failed
// (proxies held back by failed files are a warning). Every step reads and
// writes the first destination through its held folder, and none goes on
// there once its drive left: the destination is then settled with the
// drive's text (settle_lost_destinations). Fails only with the cancellation
// error, when the run was terminated meanwhile, or with the error of that
// settling.
Status run_media_steps(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t failed);

// Starts probing the card's clips on workers of their own, beside the
// source hashing and the copy; each result is stored with its clip's
// task rows as it comes, in clip order.
void start_card_probes(const StepInput& in, const std::vector<SourceFile>& files);

// Ends the card's probes: none is started from now on, the running ones
// are stopped, and what they found is stored. Called when the card is
// released and before the media steps; a clip left unprobed is probed
// from its verified copy.
void stop_card_probes(const RunNotes& notes);

// Probes every clip not yet described (and not read to its end from the
// card) from its verified copy on the first destination (opened through the
// destination's held folder), and stores its clip metadata with the clip's
// task rows, while that drive is there. Best effort: nothing here fails the
// run.
void record_clip_metadata(const StepInput& in, const std::vector<SourceFile>& files);

// The still of every described clip that has none yet, made from its
// verified copy on the first destination (through its held folder, while
// its drive is there); a clip without one is a warning.
void record_thumbnails(const StepInput& in, const std::vector<SourceFile>& files);

// The file's copy on the first destination when its task there is
// completed (so verified, when verification is on).
std::optional<std::filesystem::path> verified_primary_copy(const StepInput& in, const SourceFile& file);

// One proxy per clip (a frame sequence's from its frames, where ffmpeg
// reads their format), from its copy on the first destination into
// "Proxies" there (below the clip's own folder), with the "Transcoding"
// phase and the proxy events; a clip that fails is a warning, noted for
// the run's outcome. A clip whose proxy this job already made, and which is
// still there, is not made again (a resume makes only those it still owes).
// ffmpeg reads the copy and writes the proxy through descriptors opened
// below the destination's held folder, and the proxy is made durable as its
// file system needs before it is recorded; once the drive left nothing more
// is made or recorded there.
void run_transcoding(const StepInput& in, const std::vector<SourceFile>& files);

// The job's files with a completed or skipped task, from its rows.
Result<std::vector<SourceFile>> finished_job_files(const StepInput& in);

}  // namespace korvel::workflow
