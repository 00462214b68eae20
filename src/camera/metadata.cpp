/*
 * Reads a clip's technical metadata by running ffprobe and turning its JSON answer into values fit
 * for display. probe_media_file runs the tool, passes the output to read_ffprobe_output and adds a
 * thumbnail if asked. The reader picks the first video stream and sends its raw texts through the
 * frame rate, codec and bit depth helpers. A missing tool, a failed run or an unreadable answer
 * ends in a log line and a default record, not in an error for the caller. probe_video_rate is a
 * smaller query of its own that returns the rate text unparsed.
 */
#include "camera/metadata.hpp"

#include <charconv>
#include <cmath>

#include "camera/thumbnail.hpp"
#include "camera/tools.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::camera::metadata {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "korvel::camera";

// A decimal floating-point number: optional sign, digits, optional point,
// optional exponent; nothing else, no white space. Finite values only.
std::optional<double> read_decimal(std::string_view text) {
    // from_chars does not accept a leading plus sign, so it is taken off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Also catches a lone "+", and must come before front(), which needs a text that is not empty.
    if (text.empty()) return std::nullopt;
    // from_chars also reads "inf" and "nan": only digits and a point may begin a number.
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.'))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the whole text: "12.5s" stops before the "s" and gives none. A value
    // too large for a double, such as "1e999", is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The readers of ffprobe's output. Every key may be missing or null; a key
// with a value of another type fails the whole reading.
struct Stream {
    // The fields of one stream entry that are used. They hold what ffprobe wrote, not yet checked
    // for sense; the frame rate and the bit depth arrive as text and are parsed later.
    std::optional<std::string> codec_type, codec_name, r_frame_rate, color_space, bits_per_raw_sample, timecode;
    std::optional<std::uint32_t> width, height;
};

Result<std::optional<std::string>> tag_timecode(const json::Fields& f, std::string_view what) {
    // Missing or null tags are a success without a timecode. An error comes back only when the
    // tags or the timecode in them have the wrong type.
    const json::Json* tags = f.raw("tags");
    if (!tags || tags->is_null()) return std::optional<std::string>{};
    auto t = json::Fields::of(*tags, what);
    if (!t) return fail(json::at_key(t.error(), "tags"));
    auto tc = t->maybe<std::string>("timecode");
    if (!tc) return fail(json::at_key(tc.error(), "tags"));
    return std::move(*tc);
}

Result<Stream> read_stream(const json::Json& v) {
    auto f = KTRY(json::Fields::of(v, "struct FfprobeStream"));
    Stream s;
    s.codec_type = KTRY(f.maybe<std::string>("codec_type"));
    s.codec_name = KTRY(f.maybe<std::string>("codec_name"));
    s.width = KTRY(f.maybe<std::uint32_t>("width"));
    s.height = KTRY(f.maybe<std::uint32_t>("height"));
    s.r_frame_rate = KTRY(f.maybe<std::string>("r_frame_rate"));
    s.color_space = KTRY(f.maybe<std::string>("color_space"));
    s.bits_per_raw_sample = KTRY(f.maybe<std::string>("bits_per_raw_sample"));
    s.timecode = KTRY(tag_timecode(f, "struct FfprobeStreamTags"));
    return s;
}

}  // namespace

// Judges by the name alone, and by another list than is_clip_name: mkv is accepted here, while
// mts, m2ts, dpx, exr and crmz are not. A hidden name such as ".a.mov" passes too, because only a
// dot that is both first and last is turned away.
bool is_video_file(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext_bytes = std::string_view(name).substr(dot + 1);
    // An extension that is not valid UTF-8 cannot equal one of the ASCII names below, so it is
    // refused at once.
    if (!text::is_valid_utf8(ext_bytes)) return false;
    const std::string ext = text::ascii_lower(ext_bytes);
    static constexpr std::string_view kVideo[] = {"mov", "mp4", "mxf", "r3d", "ari", "crm", "avi", "mkv", "braw"};
    for (std::string_view v : kVideo)
        if (ext == v) return true;
    return false;
}

// The match is exact, with case. A codec that is not in the table is shown in upper case: "vp9"
// gives "VP9".
std::string prettify_codec(std::string_view codec_name) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"cfhd", "CineForm"},       {"h264", "H.264"},   {"hevc", "H.265/HEVC"},
        {"dnxhd", "DNxHD"},         {"dnxhr", "DNxHR"},  {"mjpeg", "MJPEG"},
        {"prores", "Apple ProRes"}, {"rawvideo", "RAW"}, {"mpeg2video", "MPEG-2"},
    };
    for (const auto& [name, display] : kNames)
        if (codec_name == name) return std::string(display);
    return text::ascii_upper(codec_name);
}

// Turns a fraction or a plain number into a short text: "24000/1001" is 23.97602..., rounded to
// "23.976", and "25/1" gives "25". Whatever is no usable rate gives none.
std::optional<std::string> parse_frame_rate(std::string_view text) {
    double rate = 0;
    const std::size_t slash = text.find('/');
    const bool fraction = slash != std::string_view::npos;
    if (fraction) {
        const auto num = read_decimal(text.substr(0, slash));
        const auto den = read_decimal(text.substr(slash + 1));
        // ffprobe writes "0/0" for a rate it does not know; this stops it before the division.
        if (!num || !den || *den == 0.0) return std::nullopt;
        rate = *num / *den;
    } else {
        const auto value = read_decimal(text);
        if (!value) return std::nullopt;
        rate = *value;
    }
    // Zero, negative rates and rates above 1000 are refused. A quotient that overflowed to
    // infinity is caught by the upper limit.
    if (!(rate > 0.0) || rate > 1000.0) return std::nullopt;
    if (fraction) rate = std::round(rate * 1000.0) / 1000.0;
    // Three decimals guarantee a point, so stripping zeros cannot eat into the whole part:
    // "100.000" shrinks to "100." and then to "100".
    std::string out = fmt::format("{:.3f}", rate);
    while (!out.empty() && out.back() == '0') out.pop_back();
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::optional<std::uint32_t> parse_bit_depth(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // After the digit check the remaining failure is overflow: "4294967296" does not fit 32 bits
    // and gives none. A "0" is read as depth 0, not as none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// All or nothing: one wrongly typed value fails the whole answer, while a value of the right type
// that makes no sense only leaves its own field empty. has_video may be null and is written on
// success only.
Result<MediaMetadata> read_ffprobe_output(std::string_view json_text, bool* has_video) {
    const json::Json doc = KTRY(json::parse(json_text));
    auto top = KTRY(json::Fields::of(doc, "struct FfprobeOutput"));

    std::optional<Stream> video;
    if (const json::Json* streams = top.raw("streams"); streams && !streams->is_null()) {
        if (!streams->is_array()) return fail(json::at_key(json::invalid_type(*streams, "a sequence"), "streams"));
        for (std::size_t i = 0; i < streams->size(); ++i) {
            // Each stream is read even after the video stream was found, so a malformed later
            // entry still fails the answer.
            auto s = read_stream((*streams)[i]);
            if (!s) return fail(json::at_key(json::at_index(s.error(), i), "streams"));
            if (!video && s->codec_type == "video") video = std::move(*s);
        }
    }

    std::optional<std::string> format_duration, format_timecode;
    if (const json::Json* format = top.raw("format"); format && !format->is_null()) {
        auto f = json::Fields::of(*format, "struct FfprobeFormat");
        if (!f) return fail(json::at_key(f.error(), "format"));
        auto d = f->maybe<std::string>("duration");
        if (!d) return fail(json::at_key(d.error(), "format"));
        format_duration = std::move(*d);
        auto tc = tag_timecode(*f, "struct FfprobeFormatTags");
        if (!tc) return fail(json::at_key(tc.error(), "format"));
        format_timecode = std::move(*tc);
    }

    MediaMetadata m;
    if (video) {
        // A zero or missing side gives no resolution at all, so a text like "0x1080" is not
        // produced.
        if (video->width && video->height && *video->width != 0 && *video->height != 0)
            m.resolution = fmt::format("{}x{}", *video->width, *video->height);
        if (video->r_frame_rate) m.frame_rate = parse_frame_rate(*video->r_frame_rate);
        if (video->codec_name) m.codec = prettify_codec(*video->codec_name);
        m.color_space = video->color_space;
        if (video->bits_per_raw_sample) m.bit_depth = parse_bit_depth(*video->bits_per_raw_sample);
        // The stream's own timecode goes before the container's, which serves as the fallback.
        m.timecode_start = video->timecode ? video->timecode : format_timecode;
    } else {
        m.timecode_start = format_timecode;
    }
    // The duration comes as text, for example "12.480000". A text that is no number, zero or
    // negative leaves the field unset.
    if (format_duration)
        if (const auto d = read_decimal(*format_duration); d && *d > 0.0) m.duration = *d;
    if (has_video) *has_video = video.has_value();
    return m;
}

MediaMetadata probe_media_file(const ToolInput& file, const std::optional<fs::path>& thumbnail_folder,
                               const std::atomic<bool>* cancel, bool* output_cut) {
    // Cleared before the first early return, so the caller reads a defined value on each path out.
    if (output_cut) *output_cut = false;
    const auto ffprobe = find_ffprobe();
    if (!ffprobe) {
        KLOG_DEBUG(kLogTarget, "ffprobe not found, skipping metadata extraction");
        return {};
    }
    // Only the entries read below: a clip with a long side-data or tag list
    // never swells the answer past what a run keeps.
    ToolFiles files;
    // "v:0" limits the answer to the first video stream. `files` supplies the file argument and is
    // also handed to the run, so it has to live until run_tool returns.
    auto run = run_tool({ffprobe->native(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                         std::string(kProbeEntries), "-of", "json", files.argument(file)},
                        kProbeTimeout, cancel, &files);
    if (!run) {
        KLOG_DEBUG(kLogTarget, "ffprobe execution failed: {}", run.error().top_message());
        return {};
    }
    if (!run->success()) {
        KLOG_DEBUG(kLogTarget, "ffprobe exited with {}: {}", describe_exit(*run), text::lossy_utf8(run->stderr_bytes));
        return {};
    }
    // Must be tested before parsing: a cut answer is incomplete JSON and would otherwise look like
    // an ordinary parse failure. output_cut lets the caller tell this case from the others that
    // return a default record.
    if (run->stdout_cut) {
        if (output_cut) *output_cut = true;
        KLOG_WARN(kLogTarget, "The clip metadata of {} is left out: ffprobe's answer exceeds {} bytes",
                  text::quoted(file.path), kMaxToolOutputBytes);
        return {};
    }
    bool has_video = false;
    auto record = read_ffprobe_output(run->stdout_bytes, &has_video);
    if (!record) {
        KLOG_DEBUG(kLogTarget, "ffprobe JSON parse failed: {}", record.error().top_message());
        return {};
    }
    // Without a video stream there is no picture to take, so the second tool run is spared.
    if (thumbnail_folder && has_video)
        record->thumbnail_path = thumbnail::extract_thumbnail(file, *thumbnail_folder, cancel);
    return std::move(*record);
}

// Returns the text as ffprobe wrote it, such as "24000/1001", neither checked nor rounded;
// parse_frame_rate is not applied. Every failure gives none, without a log line.
std::optional<std::string> probe_video_rate(const ToolInput& file, const std::atomic<bool>* cancel) {
    const auto ffprobe = find_ffprobe();
    if (!ffprobe) return std::nullopt;
    ToolFiles files;
    auto run = run_tool({ffprobe->native(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=r_frame_rate", "-of", "json", files.argument(file)},
                        kProbeTimeout, cancel, &files);
    if (!run || !run->success()) return std::nullopt;
    const auto doc = json::parse(run->stdout_bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto streams = doc->find("streams");
    // The type and emptiness tests come before each access, since front() on an empty array is
    // undefined and get() on another type would throw.
    if (streams == doc->end() || !streams->is_array() || streams->empty()) return std::nullopt;
    const auto& first = streams->front();
    if (!first.is_object()) return std::nullopt;
    const auto rate = first.find("r_frame_rate");
    if (rate == first.end() || !rate->is_string()) return std::nullopt;
    return rate->get<std::string>();
}

}  // namespace korvel::camera::metadata
