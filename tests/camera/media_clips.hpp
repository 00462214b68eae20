// Tiny clips made at test time with ffmpeg's lavfi sources (at most 2 s,
// 320x180), and ffprobe reads of what the media steps wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace korvel::camera::test_clips {

namespace fs = std::filesystem;

// Runs ffmpeg quietly with `args` after the common options; the clip is
// written to `out`.
inline void make_clip(const fs::path& out, std::vector<std::string> args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("file:" + out.native());
    fs::create_directories(out.parent_path());
    auto r = subprocess::run_process(argv);
    ASSERT_TRUE(r && r->success()) << out << ": " << (r ? r->stderr_bytes : r.error().message());
}

// A test picture of `seconds` at `rate`, optionally with a sine tone.
inline std::vector<std::string> picture(const std::string& rate, const std::string& seconds, bool with_audio = true) {
    std::vector<std::string> a{"-f", "lavfi", "-i", "testsrc=size=320x180:rate=" + rate + ":duration=" + seconds};
    if (with_audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=duration=" + seconds + ":sample_rate=48000"});
    return a;
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The card's usual clip: H.264 in QuickTime at 29.97 with a drop-frame
// start timecode.
inline void make_drop_frame_clip(const fs::path& out, const std::string& seconds = "1") {
    make_clip(out, picture("30000/1001", seconds) + std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                                             "-c:a", "aac", "-timecode", "01:00:00;00",
                                                                             "-shortest"});
}

// ffprobe's record of a file: its first video stream (codec_name, width,
// height, ...) and whether it has audio; null members when absent.
struct Probed {
    json::Json video;  // null without a video stream
    bool has_audio = false;
    std::string format_name;
};

inline Probed probe(const fs::path& file) {
    Probed p;
    auto r = subprocess::run_process(
        {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", "file:" + file.native()});
    EXPECT_TRUE(r && r->success()) << file;
    if (!r || !r->success()) return p;
    auto doc = json::parse(r->stdout_bytes);
    EXPECT_TRUE(doc);
    if (!doc) return p;
    for (const auto& s : (*doc)["streams"]) {
        if (s.value("codec_type", "") == "video" && p.video.is_null()) p.video = s;
        if (s.value("codec_type", "") == "audio") p.has_audio = true;
    }
    p.format_name = (*doc)["format"].value("format_name", "");
    return p;
}

}  // namespace korvel::camera::test_clips
