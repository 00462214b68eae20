// Proxies: small, easily played copies of camera clips for editing and review.
//
// The making of one proxy with ffmpeg: H.264 in MP4 or ProRes Proxy in
// QuickTime, scaled to the configured width, with the clip's name and running
// timecode burned in on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/tools.hpp"
#include "copy_engine/atomic_writer.hpp"
#include "store/proxy_config.hpp"
#include "util/result.hpp"

namespace korvel::camera::transcode {

// The proxy settings (store/proxy_config.hpp), under the names the media
// steps have always used.
using proxy::ProxyConfig;
using proxy::ProxyFormat;
using proxy::read_proxy_format;
using proxy::to_string;

// The file extension of a format: "mp4" or "mov".
std::string_view extension(ProxyFormat format);
// The ffmpeg muxer of a format: "mp4" or "mov".
std::string_view muxer(ProxyFormat format);

// "{stem}_proxy.{ext}" of the source's last name (its bytes; the stem is
// the name without its last extension): A001C002.MOV -> A001C002_proxy.mp4.
// None when the path has no file name.
std::optional<std::string> proxy_file_name(const std::filesystem::path& source, ProxyFormat format);

// A value made safe for an ffmpeg filter graph: escaped for the filter's
// option list (\ ' : and white space get a backslash) and then for the
// graph (\ ' [ ] , ; and white space get a backslash), the two levels that
// ffmpeg removes before the filter sees the value. No quoting is used:
// inside single quotes ffmpeg copies backslashes literally.
std::string escape_filter_value(std::string_view text);

// A start timecode "hh:mm:ss:ff" (";" , "." or "," before the frames marks
// drop-frame counting).
struct Timecode {
    unsigned hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool drop_frame = false;
};
std::optional<Timecode> parse_timecode(std::string_view text);

// Why a timecode cannot be counted at a frame rate ("30000/1001", "25/1" or
// "25"), or none when it can: an unreadable timecode or rate, frames beyond
// the rate, or drop-frame at a rate that is not a multiple of 29.97.
std::optional<std::string> timecode_problem(std::string_view timecode, std::string_view rate);

// The burn-in filter: the scale filter, then the clip name and the running
// timecode counted at the clip's own rate, centred at the bottom in white on
// a half-transparent black box, sized to the picture.
std::string burn_in_filter(std::string_view scale_filter, const std::filesystem::path& font_file,
                           std::string_view clip_name, std::string_view timecode, std::string_view rate);

// The font file of the burn-in: the Debian Liberation Sans or DejaVu Sans
// file, else what fontconfig matches for "sans"; none when none exists.
std::optional<std::filesystem::path> find_burn_in_font();

// ffmpeg's encoder and container arguments of a configuration, after the
// video filter and before the output: for H264 -c:v libx264 -preset fast
// -crf N -c:a aac -b:a 128k -pix_fmt yuv420p -f mp4; for ProResProxy -c:v
// prores_ks -profile:v 0 -c:a pcm_s16le -f mov.
std::vector<std::string> encoder_arguments(const ProxyConfig& config);

struct ProxyOutcome {
    std::filesystem::path path;         // the proxy written
    std::vector<std::string> warnings;  // e.g. the burn-in was left out
};

// The width a proxy is scaled to: the configured one made even (down, at
// least 2; 0 stays 0, the clip's own width), as 4:2:0 and 4:2:2 need.
std::uint32_t even_width(std::uint32_t width);

// How a proxy meets a file already at its name.
struct ProxyPlacement {
    // Never write over an existing file (a destination's copies): when the
    // proxy's name is taken, the first free "{stem}_proxy_{n}.{ext}" beside
    // it is used and a warning says so. Off, an existing proxy is replaced.
    bool keep_existing = false;
    // This clip's own earlier proxy, which may be made anew where it is.
    std::optional<std::filesystem::path> earlier;
};

// The folder a proxy is written into: its path, as results and messages
// name it, and how a file in it is reached (`file`: the destination file
// at a path in it, through a folder the caller holds open, with its drive's
// check and the durability its file system needs). Everything a proxy step
// does there (the folder made, the names looked at, the temporary file
// ffmpeg writes, the move into place) goes through that.
struct ProxyFolder {
    std::filesystem::path path;
    std::function<copy_engine::DestFile(const std::filesystem::path& file)> file;

    // A folder reached by its path alone (copy_engine::DestFile::at).
    static ProxyFolder at(std::filesystem::path folder);
};

// Makes the proxy of one clip (read by its path, or through the descriptor
// held of it) in `output` (the folder made when missing). ffmpeg writes
// "<name>.tmp" in the container's explicit format through a descriptor of
// it; only a finished run is synchronised as its drive needs and moved onto
// the proxy's name, so a failed or killed run leaves nothing behind.
// `placement` says what may be written over. With a timecode and burn-in
// on, the clip name and running timecode are drawn when they can be;
// otherwise the proxy is made without them and a warning says why. A set
// `cancel` kills the run and fails with "Offload cancelled by user".
// Errors: "FFmpeg not found", "Invalid filename", "Cannot create {}: {}"
// (the folder and the system's text), "FFmpeg transcode failed for {path}:
// {stderr}", the folder's drive check once its drive left.
Result<ProxyOutcome> generate_proxy(const ToolInput& source, const ProxyFolder& output, const ProxyConfig& config,
                                    const std::optional<std::string>& timecode,
                                    const std::atomic<bool>* cancel = nullptr, const ProxyPlacement& placement = {});
// The same into a folder reached by its path.
Result<ProxyOutcome> generate_proxy(const ToolInput& source, const std::filesystem::path& output_folder,
                                    const ProxyConfig& config, const std::optional<std::string>& timecode,
                                    const std::atomic<bool>* cancel = nullptr, const ProxyPlacement& placement = {});

// A numbered frame sequence as ffmpeg's image-sequence input reads it.
struct FrameSequence {
    ToolInput folder;                // where the frames are (by path, or the folder held open)
    std::string pattern;             // their names, the number as printf writes it ("A002C000.%07d.ari")
    std::uint64_t start_number = 0;  // the first frame's number
    std::string stem;                // what the proxy is named after ("A002C000"); empty: no name
};

// The rate a frame sequence is read at, and its burned-in timecode counted
// at: the frames themselves carry none.
inline constexpr unsigned kSequenceFrameRate = 24;

// The proxy of a frame sequence, "{stem}_proxy.{ext}", made as
// generate_proxy makes a clip's, from the frames read at
// kSequenceFrameRate; errors as there.
Result<ProxyOutcome> generate_sequence_proxy(const FrameSequence& frames, const ProxyFolder& output,
                                             const ProxyConfig& config, const std::optional<std::string>& timecode,
                                             const std::atomic<bool>* cancel = nullptr,
                                             const ProxyPlacement& placement = {});
Result<ProxyOutcome> generate_sequence_proxy(const FrameSequence& frames, const std::filesystem::path& output_folder,
                                             const ProxyConfig& config, const std::optional<std::string>& timecode,
                                             const std::atomic<bool>* cancel = nullptr,
                                             const ProxyPlacement& placement = {});

}  // namespace korvel::camera::transcode
