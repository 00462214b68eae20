// Clip metadata: the readers of ffprobe's output, and real probes of tiny
// clips made with lavfi.
#include "camera/metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/media_clips.hpp"
#include "camera/tools.hpp"
#include "support/temp_dir.hpp"

namespace korvel::camera::metadata {
namespace {

namespace fs = std::filesystem;
using namespace test_clips;

// parse_frame_rate takes a fraction or a plain decimal and returns text, or nothing when the rate
// cannot be used. The text has at most three decimals with trailing zeros dropped: 30000/1001 is
// 29.97003 and becomes "29.97", 24000/1001 becomes "23.976", and 1001/30000 becomes "0.033".
TEST(ClipMetadata, FrameRates) {
    // Refused are a zero numerator or denominator, negative rates, inf and nan, and values too
    // high for a frame rate, such as 2000. A leading plus is accepted, but a blank on either side
    // is not, so callers have to pass the bare value.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"30000/1001", "29.97"},  {"24000/1001", "23.976"}, {"60000/1001", "59.94"}, {"25/1", "25"},
        {"24/1", "24"},           {"1001/30000", "0.033"},  {"29.970", "29.97"},     {"50", "50"},
        {"+25/1", "25"},          {"0/0", std::nullopt},    {"25/0", std::nullopt},  {"120000/1", std::nullopt},
        {"2000/1", std::nullopt}, {"abc", std::nullopt},    {"", std::nullopt},      {"-25/1", std::nullopt},
        {"inf", std::nullopt},    {"nan/1", std::nullopt},  {" 25", std::nullopt},   {"25/1 ", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_frame_rate(text), want) << text;
}

TEST(ClipMetadata, BitDepthsCodecsAndVideoNames) {
    // 4294967295 is the largest 32-bit value; one more must give nothing and not wrap round to 0.
    // A plus sign needs digits after it, and "8.0" is no whole number.
    const std::pair<const char*, std::optional<std::uint32_t>> depths[] = {
        {"10", 10u},           {"+8", 8u},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"N/A", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},        {"8.0", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& [text, want] : depths) EXPECT_EQ(parse_bit_depth(text), want) << text;

    // Known names match in their exact case and the rest are upper-cased, so "ProRes" misses the
    // entry for "prores" and comes out as PRORES, by the same path as vp9 to VP9.
    const std::pair<const char*, const char*> codecs[] = {
        {"prores", "Apple ProRes"}, {"h264", "H.264"},        {"hevc", "H.265/HEVC"},
        {"cfhd", "CineForm"},       {"mpeg2video", "MPEG-2"}, {"rawvideo", "RAW"},
        {"ProRes", "PRORES"},       {"vp9", "VP9"},           {"av1", "AV1"},
    };
    for (const auto& [name, want] : codecs) EXPECT_EQ(prettify_codec(name), want) << name;

    // Only the extension of the last path component counts, so dir.mov/clip fails, and /c/.mov is
    // a hidden name without an extension. The \xFF escape ends before the m, which is no hex
    // digit, leaving one stray byte in front of "mov" that must not match. clip.mts is no video
    // file here, although identify_camera counts .mts files as clips.
    const std::pair<const char*, bool> names[] = {
        {"/c/clip.MOV", true},   {"clip.Braw", true},     {"A.mkv", true},    {"x.mxf", true},
        {"clip.mts", false},     {"clip", false},         {"/c/.mov", false}, {"clip.mov.txt", false},
        {"clip.\xFFmov", false}, {"dir.mov/clip", false},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(is_video_file(name), want) << name;
}

// Separates two kinds of bad input. A value that is absent, null or meaningless leaves its own
// field unset and the rest is kept; a value of the wrong JSON type, or text after the document,
// fails the whole read.
TEST(ClipMetadata, FfprobeOutputIsReadStrictly) {
    // want is compared only where reads is true; rows that must fail carry an empty record there.
    struct Case {
        const char* name;
        const char* json;
        bool reads;
        MediaMetadata want;
    };
    MediaMetadata full;
    full.resolution = "1920x1080";
    full.frame_rate = "23.976";
    full.codec = "Apple ProRes";
    full.color_space = "bt709";
    full.bit_depth = 10;
    full.timecode_start = "01:00:00:00";
    full.duration = 12.48;
    // Shared by two rows, one with no video stream and one whose stream has no timecode. Both must
    // take the container's timecode, and the durations "2.0" and "2" must read alike.
    MediaMetadata format_only;
    format_only.timecode_start = "10:00:00:00";
    format_only.duration = 2.0;
    // Only the codec survives this row: 1920 by 0 gives no resolution, 0/0 no rate, "N/A" no bit
    // depth and a duration of zero no duration.
    MediaMetadata sized;
    sized.codec = "H.264";
    // A timecode that is present but empty differs from no timecode, so it is set here explicitly.
    MediaMetadata empty_tc;
    empty_tc.timecode_start = "";
    // In the first row an audio stream comes before the video stream and has to be passed over,
    // and the stream's timecode 01:00:00:00 wins over the container's 02:00:00:00.
    const Case cases[] = {
        {"everything, stream timecode first",
         R"({"streams":[{"codec_type":"audio","codec_name":"pcm_s16le"},
             {"codec_type":"video","codec_name":"prores","width":1920,"height":1080,"r_frame_rate":"24000/1001",
              "color_space":"bt709","bits_per_raw_sample":"10","tags":{"timecode":"01:00:00:00"}}],
            "format":{"duration":"12.480000","tags":{"timecode":"02:00:00:00"}}})",
         true, full},
        {"no video stream: the format's timecode and duration",
         R"({"streams":[],"format":{"duration":"2.0","tags":{"timecode":"10:00:00:00"}}})", true, format_only},
        {"stream without timecode falls back to the format's",
         R"({"streams":[{"codec_type":"video","tags":{}}],"format":{"duration":"2","tags":{"timecode":"10:00:00:00"}}})",
         true, format_only},
        {"zero height, zero duration, null values",
         R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":0,"color_space":null,
              "r_frame_rate":"0/0","bits_per_raw_sample":"N/A"}],"format":{"duration":"0.000000"}})",
         true, sized},
        {"an empty timecode is kept", R"({"format":{"tags":{"timecode":""}}})", true, empty_tc},
        {"nothing at all", R"({})", true, {}},
        {"negative width", R"({"streams":[{"codec_type":"video","width":-1}]})", false, {}},
        {"fractional height", R"({"streams":[{"codec_type":"video","height":2.5}]})", false, {}},
        {"duration as a number", R"({"format":{"duration":12.5}})", false, {}},
        {"timecode as a number", R"({"format":{"tags":{"timecode":1}}})", false, {}},
        {"streams not a list", R"({"streams":{}})", false, {}},
        {"trailing text", R"({} x)", false, {}},
    };
    for (const auto& c : cases) {
        auto r = read_ffprobe_output(c.json);
        ASSERT_EQ(r.has_value(), c.reads) << c.name << (r ? "" : ": " + r.error().chain());
        if (r) {
            EXPECT_EQ(*r, c.want) << c.name;
        }
    }
}

// The clips of the probe table. Every test runs in a process of its own, so
// each clip is made only when a test first asks for it, and the clips a test
// asks for together are made side by side.
class ProbedClips : public ::testing::Test {
protected:
    // Google Test calls this before the suite's first test and TearDownTestSuite after its last,
    // so the folder outlives every test that shares it.
    static void SetUpTestSuite() { dir_ = new test::TempDir(); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Returns once the clip is written, and costs nothing more than a lookup when the clip was
    // made before.
    static fs::path clip(std::string_view name) {
        make({name});
        return dir_->path() / name;
    }
    // Makes those of `names` that are not there yet, side by side.
    static void make(const std::vector<std::string_view>& names) {
        // made_ has no lock, so make has to be called from one thread at a time. The workers
        // receive a name and a folder and leave the set alone.
        std::vector<std::thread> makers;
        for (std::string_view name : names) {
            // insert reports false for a name seen before, which also drops a duplicate within one
            // list. The name is recorded before its clip exists; that works because make does not
            // return until the clips it started are done.
            if (!made_.insert(std::string(name)).second) continue;
            // The lambda copies the view and not the characters, which therefore have to live
            // until the join below.
            makers.emplace_back([name] { make_one(name, dir_->path()); });
        }
        // Destroying a thread that is still joinable ends the program, and callers open the clips
        // as soon as make returns, so every worker is waited for.
        for (std::thread& t : makers) t.join();
    }

private:
    static void make_one(std::string_view name, const fs::path& d) {
        const auto h264 = std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"};
        if (name == "prores.mov") {
            make_clip(d / name,
                      picture("24", "1") + std::vector<std::string>{"-c:v", "prores_ks", "-profile:v", "0", "-c:a",
                                                                    "pcm_s16le", "-timecode", "01:00:00:00"});
        } else if (name == "format_tc.mxf") {
            make_clip(d / name,
                      picture("25", "1", false) + std::vector<std::string>{"-c:v", "mpeg2video", "-pix_fmt", "yuv422p",
                                                                           "-timecode", "10:00:00:00"});
        } else if (name == "bt709.mp4" || name == "Bob's take,1 [A]: é.mp4") {
            // One recipe under a plain name and under a name with an apostrophe, comma, brackets,
            // colon and accented letter. A difference between their records can then come only
            // from how the name is handled.
            make_clip(d / name, picture("25", "1", false) + h264 +
                                    std::vector<std::string>{"-color_primaries", "bt709", "-color_trc", "bt709",
                                                             "-colorspace", "bt709"});
        } else if (name == "half_second.mp4") {
            make_clip(d / name, picture("25", "0.5", false) + h264);
        } else if (name == "drop_frame.mov") {
            make_drop_frame_clip(d / name);
        } else if (name == "audio_only.mov") {
            make_clip(d / name, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le"});
        } else if (name == "truncated.mp4") {
            make_clip(d / name, picture("25", "2", false) + h264);
            // By default ffmpeg writes the index of an MP4 at its end, so cutting the file to 3000
            // bytes takes the index away and leaves nothing to read streams from.
            fs::resize_file(d / name, 3000);
        } else if (name == "long_tags.mkv") {
            // Tags whose full listing runs past the 1 MiB a tool run keeps.
            test::write_file(d / "long_tags.txt", ";FFMETADATA1\ncomment=" + std::string(3 << 19, 'c') + "\n");
            // 3 << 19 is 1,572,864 bytes, half as much again as the 1 MiB limit. -map 0 takes the
            // picture from the first input and -map_metadata 1 the tags from the text file, which
            // is the second. The clip's row still expects a full record.
            make_clip(d / name, picture("25", "1", false) +
                                    std::vector<std::string>{"-f", "ffmetadata", "-i", (d / "long_tags.txt").string(),
                                                             "-map", "0", "-map_metadata", "1"} +
                                    h264);
        } else {
            // A clip name used in a test needs a branch above; without one the test fails here,
            // before anything tries to read the file.
            ADD_FAILURE() << "no recipe for the clip " << name;
        }
    }

    static std::set<std::string> made_;

protected:
    static test::TempDir* dir_;
};
test::TempDir* ProbedClips::dir_ = nullptr;
std::set<std::string> ProbedClips::made_;

// Makes all the clips first and probes them afterwards. The probes take their paths straight from
// dir_ and do not call clip(), so made_ is not touched from several threads.
TEST_F(ProbedClips, ProbeRecords) {
    struct Case {
        const char* file;
        std::optional<std::string> resolution, frame_rate, codec, color_space;
        std::optional<std::uint32_t> bit_depth;
        std::optional<std::string> timecode;
        double duration;  // 0: none
        bool thumbnail;
    };
    const std::optional<std::string> none;
    // audio_only.mov has a duration but no codec or still; truncated.mp4 yields an empty record
    // and no error. The drop-frame clip must keep the semicolon in its timecode.
    const Case cases[] = {
        {"prores.mov", "320x180", "24", "Apple ProRes", none, 10u, "01:00:00:00", 1.0, true},
        {"format_tc.mxf", "320x180", "25", "MPEG-2", none, std::nullopt, "10:00:00:00", 1.0, true},
        {"bt709.mp4", "320x180", "25", "H.264", "bt709", 8u, none, 1.0, true},
        {"half_second.mp4", "320x180", "25", "H.264", none, 8u, none, 0.5, true},
        {"drop_frame.mov", "320x180", "29.97", "H.264", none, 8u, "01:00:00;00", 1.0, true},
        {"audio_only.mov", none, none, none, none, std::nullopt, none, 1.0, false},
        {"truncated.mp4", none, none, none, none, std::nullopt, none, 0.0, false},
        {"Bob's take,1 [A]: é.mp4", "320x180", "25", "H.264", "bt709", 8u, none, 1.0, true},
        {"long_tags.mkv", "320x180", "25", "H.264", none, 8u, none, 1.0, true},
    };
    std::vector<std::string_view> names;
    for (const auto& c : cases) names.emplace_back(c.file);
    make(names);
    // The clips are probed side by side, as the media step probes a card's.
    const test::TempDir thumbs;
    std::vector<std::future<MediaMetadata>> probes;
    for (const auto& c : cases)
        probes.push_back(std::async(std::launch::async, [file = dir_->path() / c.file, folder = thumbs.path()] {
            return probe_media_file(file, folder);
        }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // get() waits for this row's probe, so results are compared in table order whichever
        // finishes first.
        const MediaMetadata m = probes[i].get();
        EXPECT_EQ(m.resolution, c.resolution) << c.file;
        EXPECT_EQ(m.frame_rate, c.frame_rate) << c.file;
        EXPECT_EQ(m.codec, c.codec) << c.file;
        EXPECT_EQ(m.color_space, c.color_space) << c.file;
        EXPECT_EQ(m.bit_depth, c.bit_depth) << c.file;
        EXPECT_EQ(m.timecode_start, c.timecode) << c.file;
        if (c.duration == 0.0) {
            EXPECT_FALSE(m.duration) << c.file;
        } else {
            // Stops the test before the empty optional would be dereferenced below.
            ASSERT_TRUE(m.duration) << c.file;
            // Clips end on whole frames and audio packets, so the length is not exact; 0.1 s
            // leaves room for two frames at 24 per second, about 0.083 s.
            EXPECT_NEAR(*m.duration, c.duration, 0.1) << c.file;
        }
        EXPECT_EQ(m.thumbnail_path.has_value(), c.thumbnail) << c.file;
        if (m.thumbnail_path) {
            EXPECT_EQ(fs::path(*m.thumbnail_path).parent_path(), thumbs.path()) << c.file;
            EXPECT_GT(fs::file_size(*m.thumbnail_path), 0u) << c.file;
        }
        // In these rows a record is worth storing exactly when it has a codec; the duration of
        // audio_only.mov alone is not enough.
        EXPECT_EQ(m.worth_storing(), c.codec.has_value()) << c.file;
    }
    // No thumbnail folder: no still is made.
    EXPECT_FALSE(probe_media_file(clip("bt709.mp4"), std::nullopt).thumbnail_path);
}

TEST_F(ProbedClips, ToolLookupFallsBackToTheGivenFoldersAndMayFindNothing) {
    // The lookup set below is shared state, so a destructor puts the usual one back however the
    // test ends, a failed ASSERT included.
    struct Restore {
        ~Restore() { testing::set_tool_lookup(std::nullopt); }
    } restore;
    const test::TempDir bin;
    // Not on PATH under this name: only the fallback folder holds it.
    fs::create_symlink(*subprocess::find_program("ffprobe"), bin / "korvel-test-ffprobe");
    // Both real tools have to be on PATH, since the result of find_program is dereferenced at
    // once.
    fs::create_symlink(*subprocess::find_program("ffmpeg"), bin / "korvel-test-ffmpeg");
    // The first fallback folder does not exist, so the search has to go on to the second.
    testing::set_tool_lookup(ToolLookup{"korvel-test-ffmpeg", "korvel-test-ffprobe", {bin / "none", bin.path()}});
    EXPECT_EQ(find_ffprobe(), bin / "korvel-test-ffprobe");
    EXPECT_EQ(find_ffmpeg(), bin / "korvel-test-ffmpeg");
    // make_clip starts "ffmpeg" by name and not through this lookup, so clips can still be made
    // while the lookup is replaced.
    EXPECT_EQ(probe_media_file(clip("bt709.mp4"), std::nullopt).codec, "H.264");

    testing::set_tool_lookup(ToolLookup{"korvel-test-ffmpeg", "korvel-test-ffprobe", {bin / "none"}});
    EXPECT_FALSE(find_ffprobe());
    EXPECT_FALSE(find_ffmpeg());
    const test::TempDir thumbs;
    // Missing tools give an empty record and not an error, and the thumbnail folder stays empty.
    EXPECT_EQ(probe_media_file(clip("bt709.mp4"), thumbs.path()), MediaMetadata{});
    EXPECT_TRUE(fs::is_empty(thumbs.path()));
}

TEST_F(ProbedClips, AnAnswerTooLongToKeepIsToldNotReadHalf) {
    struct Restore {
        ~Restore() { testing::set_tool_lookup(std::nullopt); }
    } restore;
    // A prober whose answer runs past what a tool run keeps.
    const test::TempDir bin;
    // The script prints 1,572,864 blanks and then valid JSON. Blanks before a document are
    // allowed, so the answer is sound as a whole, but its JSON lies beyond the part that is kept.
    test::write_file(bin / "korvel-test-long-ffprobe",
                     "#!/bin/sh\nhead -c 1572864 /dev/zero | tr '\\0' ' '\necho '{\"streams\":[]}'\n");
    fs::permissions(bin / "korvel-test-long-ffprobe", fs::perms::owner_all);
    testing::set_tool_lookup(ToolLookup{"ffmpeg", "korvel-test-long-ffprobe", {bin.path()}});
    bool cut = false;
    // An empty record alone could also mean an unreadable file; the flag behind the last argument
    // tells the two apart.
    EXPECT_EQ(probe_media_file(clip("bt709.mp4"), std::nullopt, nullptr, &cut), MediaMetadata{});
    EXPECT_TRUE(cut);
    testing::set_tool_lookup(std::nullopt);
    EXPECT_EQ(probe_media_file(clip("bt709.mp4"), std::nullopt, nullptr, &cut).codec, "H.264");
    // cut still held true from the first probe, so this shows that a probe also clears the flag.
    EXPECT_FALSE(cut);
}

TEST_F(ProbedClips, ACancelledProbeGivesNothing) {
    // The flag is raised before the call, so even a clip that reads well elsewhere must give an
    // empty record.
    const std::atomic<bool> cancel{true};
    EXPECT_EQ(probe_media_file(clip("prores.mov"), std::nullopt, &cancel), MediaMetadata{});
}

}  // namespace
}  // namespace korvel::camera::metadata
