// Clip metadata: the technical description of one video clip (picture size,
// frame rate, codec, colour space, bit depth, start timecode, duration) read
// with ffprobe, and the test of which files count as video clips.
//
// Best effort throughout: a missing tool, a failed run or output that cannot
// be read gives the empty record, never an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "camera/tools.hpp"
#include "util/result.hpp"

namespace korvel::camera::metadata {

// Every field optional; the empty record has none.
struct MediaMetadata {
    std::optional<std::string> resolution;      // "3840x2160"
    std::optional<std::string> frame_rate;      // parse_frame_rate of the stream's rate
    std::optional<std::string> codec;           // prettify_codec of the codec name
    std::optional<std::string> color_space;     // as ffprobe reports it ("bt709")
    std::optional<std::uint32_t> bit_depth;     // bits per raw sample
    std::optional<std::string> timecode_start;  // as ffprobe reports it ("01:00:00:00")
    std::optional<double> duration;             // seconds, above 0
    std::optional<std::string> thumbnail_path;  // the still made by extract_thumbnail

    // Worth storing: a resolution, a codec or a thumbnail was found.
    bool worth_storing() const { return resolution || codec || thumbnail_path; }
    bool operator==(const MediaMetadata&) const = default;
};

// The ffprobe entries a probe asks for: those read_ffprobe_output reads.
inline constexpr std::string_view kProbeEntries =
    "stream=codec_type,codec_name,width,height,r_frame_rate,color_space,bits_per_raw_sample:stream_tags=timecode:"
    "format=duration:format_tags=timecode";

// The longest a probe may take before it counts as failed.
inline constexpr std::chrono::seconds kProbeTimeout{60};

// True when the last name's extension (after its last dot; a name that only
// begins with a dot has none) is, lower-cased, a video clip extension:
// mov mp4 mxf r3d ari crm avi mkv braw.
bool is_video_file(const std::filesystem::path& path);

// The display name of an ffprobe codec name ("prores" -> "Apple ProRes");
// an unknown name upper-cased.
std::string prettify_codec(std::string_view codec_name);

// "30000/1001" -> "29.97", "24/1" -> "24", "50" -> "50"; none for text that
// does not read, a zero denominator, or a rate not in (0, 1000].
std::optional<std::string> parse_frame_rate(std::string_view text);

// bits_per_raw_sample: a plain run of digits (an optional leading "+") that
// fits 32 bits.
std::optional<std::uint32_t> parse_bit_depth(std::string_view text);

// The record of ffprobe's JSON output (-show_format -show_streams, first
// video stream), without the thumbnail. Fails when the text is not one JSON
// document or a listed key holds a value of another type. `has_video` is set
// when a video stream was found.
Result<MediaMetadata> read_ffprobe_output(std::string_view json_text, bool* has_video = nullptr);

// Probes one clip (by its path, or through the descriptor held of it); with
// a thumbnail folder, also makes its still (only when the clip has a video
// stream). Never fails; a set `cancel` ends the tool runs and gives what was
// read so far (nothing). An answer of ffprobe longer than a tool run keeps
// gives the empty record, a logged warning and, when `output_cut` is given,
// sets it.
MediaMetadata probe_media_file(const ToolInput& file, const std::optional<std::filesystem::path>& thumbnail_folder,
                               const std::atomic<bool>* cancel = nullptr, bool* output_cut = nullptr);

// The first video stream's frame rate as ffprobe gives it ("30000/1001"),
// or none.
std::optional<std::string> probe_video_rate(const ToolInput& file, const std::atomic<bool>* cancel = nullptr);

}  // namespace korvel::camera::metadata
