// Proxies: names, encoder arguments, filter escaping checked by ffmpeg
// itself, burn-in timecodes, and real transcodes of lavfi clips read back
// with ffprobe.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>

#include "camera/media_clips.hpp"
#include "camera/metadata.hpp"
#include "camera/tools.hpp"
#include "camera/transcode.hpp"
#include "files/folder.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvel::camera::transcode {
namespace {

namespace fs = std::filesystem;
using namespace test_clips;

// With an error code the iterator for a missing folder starts at its end, so a folder that was
// never made gives an empty list and no exception.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
}

TEST(Proxy, NamesAndEncoderArguments) {
    // Only the last extension is replaced, so clip.tar.mov keeps its ".tar". "/" and "/media/.."
    // end in no usable file name and give nothing.
    const std::tuple<const char*, ProxyFormat, std::optional<std::string>> names[] = {
        {"/media/A/CLIPS/A001C002.MOV", ProxyFormat::H264, "A001C002_proxy.mp4"},
        {"/media/A/CLIPS/A001C002.MOV", ProxyFormat::ProResProxy, "A001C002_proxy.mov"},
        {"clip.tar.mov", ProxyFormat::H264, "clip.tar_proxy.mp4"},
        {"noext", ProxyFormat::H264, "noext_proxy.mp4"},
        {"/", ProxyFormat::H264, std::nullopt},
        {"/media/..", ProxyFormat::H264, std::nullopt},
    };
    for (const auto& [source, format, want] : names) EXPECT_EQ(proxy_file_name(source, format), want) << source;

    // The settings are format, width, burn-in and quality. Width and burn-in do not show among the
    // encoder arguments; the 24 appears as -crf for H.264 and has no counterpart in the ProRes
    // list.
    EXPECT_EQ(encoder_arguments({ProxyFormat::H264, 1920, false, 24}),
              (std::vector<std::string>{"-c:v", "libx264", "-preset", "fast", "-crf", "24", "-c:a", "aac", "-b:a",
                                        "128k", "-pix_fmt", "yuv420p", "-f", "mp4"}));
    EXPECT_EQ(encoder_arguments({ProxyFormat::ProResProxy, 1920, false, 24}),
              (std::vector<std::string>{"-c:v", "prores_ks", "-profile:v", "0", "-c:a", "pcm_s16le", "-f", "mov"}));
}

// A value is unescaped twice by ffmpeg, first as part of the graph and then as a filter option. A
// comma or semicolon matters only to the graph and gets one backslash; a colon matters only to the
// option and gets two, of which the graph leaves one; a quote or a blank matters to both and gets
// three.
TEST(Proxy, EscapedFilterValuesReachFfmpegUnchanged) {
    EXPECT_EQ(escape_filter_value("Bob's take,1"), R"(Bob\\\'s\\\ take\,1)");
    EXPECT_EQ(escape_filter_value("01:00:00;00"), R"(01\\:00\\:00\;00)");
    // ffmpeg parses a filter graph holding each value and prints what the
    // filter received.
    for (const std::string value :
         {"Bob's take,1 [A]: é  ", "01:00:00;00", " lead", "a\\b", "100% {x}", "x=y;z", "'quoted'"}) {
        // The first filter stores the value as the frame's metadata key t and the second prints it
        // to the log. The log level is left as it is, because a quieter one would hide that print.
        auto r = subprocess::run_process(
            {"ffmpeg", "-hide_banner", "-nostdin", "-f", "lavfi", "-i", "color=s=16x16:d=0.04", "-vf",
             "metadata=mode=add:key=t:value=" + escape_filter_value(value) + ",metadata=mode=print", "-f", "null",
             "-"});
        ASSERT_TRUE(r && r->success()) << value << (r ? r->stderr_bytes : "");
        // The newline straight after the value makes trailing blanks count, which the first value
        // has.
        EXPECT_NE(r->stderr_bytes.find("] t=" + value + "\n"), std::string::npos) << value << r->stderr_bytes;
    }
}

TEST(Proxy, TimecodesThatCanAndCannotBeDrawn) {
    // A semicolon asks for drop-frame counting, which 30000/1001 has and 25/1 has not. Frames
    // count from 0, so frame 24 does not exist at 24 per second. One-digit fields are accepted,
    // but the three digits of "001" are not, and a rate of 0/0 or N/A leaves nothing to count
    // with.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"01:00:00:00", "24/1", true},  {"01:00:00;00", "30000/1001", true}, {"00:59:59;29", "30000/1001", true},
        {"10:00:00:00", "25", true},    {"1:02:03:04", "25/1", true},        {"01:00:00.00", "60000/1001", true},
        {"01:00:00;00", "25/1", false}, {"01:00:00:24", "24/1", false},      {"01:61:00:00", "25/1", false},
        {"01:00:00", "25/1", false},    {"garbage", "25/1", false},          {"", "25/1", false},
        {"01:00:00:00", "0/0", false},  {"01:00:00:00", "N/A", false},       {"001:00:00:00", "25/1", false},
    };
    for (const auto& [tc, rate, drawable] : cases)
        EXPECT_EQ(!timecode_problem(tc, rate).has_value(), drawable) << tc << " at " << rate;
    // Parsing needs no rate: the semicolon alone sets drop_frame, and whether the rate allows it
    // is left to timecode_problem.
    const auto tc = parse_timecode("01:02:03;04");
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->hours, 1u);
    EXPECT_EQ(tc->frames, 4u);
    EXPECT_TRUE(tc->drop_frame);
}

// Makes its three source clips once for the suite. The tests read them from the card folder and
// write their proxies to a temporary folder of their own, so they do not depend on one another's
// output.
class ProxyClips : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come first, as clip() builds its paths from dir_.
        dir_ = new test::TempDir();
        make_clip(clip("Bob's take,1.mov"),
                  picture("24", "1") + std::vector<std::string>{"-c:v", "prores_ks", "-profile:v", "0", "-c:a",
                                                                "pcm_s16le", "-timecode", "01:00:00:00"});
        make_drop_frame_clip(clip("A001_df.mov"));
        // The one source without sound or timecode, used where a proxy must have no audio and
        // where a wrong file has to be noticed.
        make_clip(clip("silent.mp4"),
                  picture("25", "1", false) + std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Only builds the path; the clip is there because SetUpTestSuite made it.
    static fs::path clip(std::string_view name) { return dir_->path() / "card" / name; }

    // The bottom quarter (or top quarter) of the frame at `at` seconds, as
    // grey bytes.
    static std::string band(const fs::path& video, bool bottom) {
        // The time is fixed at 0.5 s, the middle of the one-second sources. Raw grey video has one
        // byte per pixel, so bands of two proxies of one size compare byte by byte: a 640x360
        // proxy gives 640 x 90 = 57,600 bytes.
        auto r = subprocess::run_process({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "0.5",
                                          "-i", "file:" + video.native(), "-frames:v", "1", "-vf",
                                          bottom ? "crop=iw:ih/4:0:ih*3/4" : "crop=iw:ih/4:0:0", "-f", "rawvideo",
                                          "-pix_fmt", "gray", "-"});
        EXPECT_TRUE(r && r->success()) << video;
        return r ? r->stdout_bytes : std::string();
    }
    // The mean absolute difference of two bands in grey levels, from 0 to 255.
    static double mean_difference(const std::string& a, const std::string& b) {
        EXPECT_EQ(a.size(), b.size());
        // Keeps the loop within both strings and the division away from zero. Bands of unequal
        // size have already failed the expectation above.
        if (a.empty() || a.size() != b.size()) return 0;
        double sum = 0;
        // char may be signed, so the bytes pass through unsigned char first: 200 and 100 are 100
        // apart, but 200 read as -56 would be 156 apart.
        for (std::size_t i = 0; i < a.size(); ++i)
            sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                            static_cast<int>(static_cast<unsigned char>(b[i])));
        return sum / static_cast<double>(a.size());
    }

    static test::TempDir* dir_;
};
test::TempDir* ProxyClips::dir_ = nullptr;

// A clip read through a descriptor held of it, and a proxy written through
// a folder held open: both are the files held, whatever their paths lead to
// by the time ffmpeg runs (the folder moved away, another in its place).
TEST_F(ProxyClips, AHeldClipAndAHeldFolderAreTheOnesReadAndWritten) {
    const test::TempDir out;
    const fs::path drive = out / "drive";
    fs::create_directories(drive / "A001");
    fs::copy_file(clip("A001_df.mov"), drive / "A001" / "C1.mov");
    // Opened before the folder moves. An open descriptor stays with its file whatever happens to
    // the path, which is what the rest of the test rests on.
    auto input_fd = std::make_shared<const UniqueFd>(::open((drive / "A001" / "C1.mov").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(input_fd->get(), 0);
    auto held = files::Folder::open(drive);
    ASSERT_TRUE(held) << held.error().message();
    // Shared ownership lets the callback below and every DestFile it returns keep the folder open.
    const auto root = std::make_shared<const files::Folder>(std::move(*held));
    // Turns a path under the drive into a place relative to the held root:
    // drive/Proxies/C1_proxy.mp4 becomes Proxies/C1_proxy.mp4. lexically_relative works on the
    // text alone, so the folder that has taken the drive's place is not consulted.
    const ProxyFolder folder{drive / "Proxies", [root, drive](const fs::path& file) {
                                 copy_engine::DestFile f;
                                 f.root = root;
                                 f.rel = file.lexically_relative(drive).string();
                                 f.path = file;
                                 return f;
                             }};
    // The folder moved away, and another holding a silent clip of that name
    // in its place.
    fs::rename(drive, out / "moved");
    // The replacement clip has neither sound nor timecode, so reading it by mistake would show in
    // both checks below.
    fs::create_directories(drive / "A001");
    fs::copy_file(clip("silent.mp4"), drive / "A001" / "C1.mov");

    const ToolInput input(drive / "A001" / "C1.mov", input_fd);
    const metadata::MediaMetadata described = metadata::probe_media_file(input, std::nullopt);
    EXPECT_EQ(described.timecode_start, "01:00:00;00");
    auto proxy = generate_proxy(input, folder, {ProxyFormat::H264, 160, false, 30}, std::nullopt);
    ASSERT_TRUE(proxy) << proxy.error().message();
    // The reported path keeps the drive's name, although the file itself lies in the folder that
    // was moved.
    EXPECT_EQ(proxy->path, drive / "Proxies" / "C1_proxy.mp4");
    EXPECT_FALSE(fs::exists(drive / "Proxies"));
    const Probed p = probe(out / "moved" / "Proxies" / "C1_proxy.mp4");
    EXPECT_TRUE(p.has_audio);
    // Comparing the full listing also shows that no temporary file was left beside the proxy.
    EXPECT_EQ(entries(out / "moved" / "Proxies"), std::vector<fs::path>{out / "moved" / "Proxies" / "C1_proxy.mp4"});
}

TEST_F(ProxyClips, RealTranscodesToH264AndProResProxy) {
    const test::TempDir out;
    struct Case {
        ProxyFormat format;
        const char* source;
        const char* name;
        const char* codec;
        const char* format_name;
        bool audio;
    };
    // ffprobe reads MP4 and QuickTime files with one demuxer, so the format name is the same in
    // every row; codec and extension tell the two proxy formats apart.
    const Case cases[] = {
        {ProxyFormat::H264, "A001_df.mov", "A001_df_proxy.mp4", "h264", "mov,mp4,m4a,3gp,3g2,mj2", true},
        {ProxyFormat::ProResProxy, "A001_df.mov", "A001_df_proxy.mov", "prores", "mov,mp4,m4a,3gp,3g2,mj2", true},
        {ProxyFormat::H264, "silent.mp4", "silent_proxy.mp4", "h264", "mov,mp4,m4a,3gp,3g2,mj2", false},
    };
    for (const auto& c : cases) {
        // Proxies/A001 does not exist before the first row, so generate_proxy has to make the
        // folder with its parent.
        auto proxy = generate_proxy(clip(c.source), out / "Proxies/A001", {c.format, 160, false, 30}, std::nullopt);
        ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().message();
        EXPECT_EQ(proxy->path, out / "Proxies/A001" / c.name);
        EXPECT_TRUE(proxy->warnings.empty());
        const Probed p = probe(proxy->path);
        ASSERT_FALSE(p.video.is_null()) << c.name;
        EXPECT_EQ(p.video["codec_name"], c.codec) << c.name;
        EXPECT_EQ(p.video["width"], 160) << c.name;
        // Only the width is given; the height follows from the picture's shape, 180 x 160 / 320 =
        // 90.
        EXPECT_EQ(p.video["height"], 90) << c.name;
        EXPECT_EQ(p.has_audio, c.audio) << c.name;
        EXPECT_EQ(p.format_name, c.format_name) << c.name;
        if (c.format == ProxyFormat::ProResProxy) {
            EXPECT_EQ(p.video["profile"], "Proxy");
        }
    }
    // Only the proxies: no temporary file stays.
    for (const fs::path& e : entries(out.path()))
        EXPECT_TRUE(fs::is_directory(e) || e.native().ends_with("_proxy.mp4") || e.native().ends_with("_proxy.mov"))
            << e;
}

TEST_F(ProxyClips, BurnInDrawsNameAndTimecodeAtTheClipsRate) {
    const test::TempDir out;
    // The two pairs bring what is hard to pass through a filter graph: an apostrophe, blank and
    // comma in the name, and a semicolon in the drop-frame timecode.
    for (const auto& [name, timecode] :
         {std::pair{"Bob's take,1.mov", "01:00:00:00"}, std::pair{"A001_df.mov", "01:00:00;00"}}) {
        auto burned = generate_proxy(clip(name), out / "burned", {ProxyFormat::H264, 640, true, 23}, timecode);
        // Differs from the burned proxy in the burn-in setting alone, so a difference between the
        // pictures comes from the drawn text.
        auto plain = generate_proxy(clip(name), out / "plain", {ProxyFormat::H264, 640, false, 23}, timecode);
        ASSERT_TRUE(burned && plain) << name;
        // Google Test evaluates the streamed message only on failure, that is when there is a
        // warning, so front() is not called on an empty list.
        EXPECT_TRUE(burned->warnings.empty()) << name << ": " << burned->warnings.front();
        // The text sits at the bottom: the bottom band changes, the top
        // stays the picture.
        const double bottom = mean_difference(band(burned->path, true), band(plain->path, true));
        const double top = mean_difference(band(burned->path, false), band(plain->path, false));
        // The drawn text has to move the bottom band by more than 2 grey levels on average. The
        // top may differ by less than 1, which leaves room for the encoder spending its bits
        // differently.
        EXPECT_GT(bottom, 2.0) << name;
        EXPECT_LT(top, 1.0) << name;
    }
}

TEST_F(ProxyClips, ATimecodeThatCannotBeDrawnGivesAPlainProxyAndAWarning) {
    const test::TempDir out;
    // Drop-frame counting does not exist at 25 frames per second.
    auto proxy = generate_proxy(clip("silent.mp4"), out.path(), {ProxyFormat::H264, 160, true, 30}, "01:00:00;00");
    ASSERT_TRUE(proxy) << proxy.error().message();
    // An ASSERT, because the next check reads the first element.
    ASSERT_EQ(proxy->warnings.size(), 1u);
    EXPECT_NE(proxy->warnings[0].find("made without burned-in timecode: drop-frame"), std::string::npos)
        << proxy->warnings[0];
    EXPECT_TRUE(fs::exists(proxy->path));
    // Burn-in off, or no timecode: no warning.
    auto off = generate_proxy(clip("silent.mp4"), out.path(), {ProxyFormat::H264, 160, false, 30}, "01:00:00;00");
    auto none = generate_proxy(clip("silent.mp4"), out.path(), {ProxyFormat::H264, 160, true, 30}, std::nullopt);
    // All three runs lead to silent_proxy.mp4 in one folder. Without keep_existing the name being
    // in use draws no warning, so the empty lists below speak of the burn-in alone.
    ASSERT_TRUE(off && none);
    EXPECT_TRUE(off->warnings.empty() && none->warnings.empty());
}

TEST_F(ProxyClips, ATakenNameIsNeverWrittenOver) {
    const test::TempDir out;
    // A copied file in the proxy's place, and one at the next name too.
    test::write_file(out / "A001_df_proxy.mp4", "copied from the card");
    // The plain name _1.mp4 is free and only its .tmp name is in use, yet that must rule the
    // candidate out as well.
    test::write_file(out / "A001_df_proxy_1.mp4.tmp", "also copied");
    const ProxyPlacement keep{.keep_existing = true, .earlier = std::nullopt};
    auto proxy = generate_proxy(clip("A001_df.mov"), out.path(), {ProxyFormat::H264, 160, false, 30}, std::nullopt,
                                nullptr, keep);
    ASSERT_TRUE(proxy) << proxy.error().message();
    // The first name is taken and _1 is ruled out by its .tmp file, so the proxy lands on _2.
    EXPECT_EQ(proxy->path, out / "A001_df_proxy_2.mp4");
    EXPECT_EQ(test::read_file(out / "A001_df_proxy.mp4"), "copied from the card");
    EXPECT_EQ(test::read_file(out / "A001_df_proxy_1.mp4.tmp"), "also copied");
    EXPECT_FALSE(fs::exists(out / "A001_df_proxy_1.mp4"));
    // The changed name is reported once, and the warning has to contain the name that was used.
    ASSERT_EQ(proxy->warnings.size(), 1u);
    EXPECT_NE(proxy->warnings[0].find("A001_df_proxy_2.mp4"), std::string::npos) << proxy->warnings[0];
    EXPECT_EQ(probe(proxy->path).video["width"], 160);

    // The clip's own earlier proxy may be made anew in its place.
    auto again = generate_proxy(clip("A001_df.mov"), out.path(), {ProxyFormat::H264, 160, false, 30}, std::nullopt,
                                nullptr, {.keep_existing = true, .earlier = proxy->path});
    ASSERT_TRUE(again) << again.error().message();
    // The earlier proxy sits at _2, so that name counts as the clip's own: it is used again,
    // without moving on to _3 and without a warning.
    EXPECT_EQ(again->path, out / "A001_df_proxy_2.mp4");
    EXPECT_TRUE(again->warnings.empty());
}

// 4:2:0 video, as in the H.264 proxies, needs even sides, so widths are rounded down to an even
// number.
TEST_F(ProxyClips, OddWidthsAreMadeEven) {
    EXPECT_EQ(even_width(321), 320u);
    // Rounding 1 down would give a width of 0, so it goes up to 2, while a 0 passed in stays 0.
    EXPECT_EQ(even_width(1), 2u);
    EXPECT_EQ(even_width(1920), 1920u);
    EXPECT_EQ(even_width(0), 0u);
    const test::TempDir out;
    for (ProxyFormat format : {ProxyFormat::H264, ProxyFormat::ProResProxy}) {
        // Burn-in is on as well, so the even size has to hold with the text filter in the chain.
        // Each format gets a folder of its own.
        auto proxy = generate_proxy(clip("A001_df.mov"), out / std::string(to_string(format)), {format, 161, true, 30},
                                    "01:00:00;00");
        ASSERT_TRUE(proxy) << proxy.error().message();
        const Probed p = probe(proxy->path);
        EXPECT_EQ(p.video["width"], 160);
        // The height is worked out and not given, so it is checked for evenness on its own.
        EXPECT_EQ(p.video["height"].get<int>() % 2, 0);
    }
}

// Goes through four ways to fail: a source that is no clip, a cancelled run, a source without a
// file name and a missing ffmpeg. Each must return an error with a message of its own.
TEST_F(ProxyClips, FailuresLeaveNothingBehind) {
    const test::TempDir out;
    const fs::path broken = out / "card/broken.mov";
    test::write_file(broken, "not a clip");
    auto failed = generate_proxy(broken, out / "Proxies", {}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("FFmpeg transcode failed for " + text::quoted(broken) + ": "))
        << failed.error().message();
    // Holds whether the folder was made and left empty or not made at all, as entries() gives an
    // empty list for both.
    EXPECT_TRUE(entries(out / "Proxies").empty());

    // Already raised before the call, so the outcome does not depend on how quickly ffmpeg works.
    const std::atomic<bool> cancel{true};
    auto cancelled = generate_proxy(clip("A001_df.mov"), out / "Proxies", {}, std::nullopt, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().message().find("cancelled by user"), std::string::npos);
    // Told as a cancellation by its kind, under any context the run puts over it.
    EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled)) << cancelled.error().chain();
    EXPECT_TRUE(entries(out / "Proxies").empty());

    // The same path for which proxy_file_name returns nothing; here that has to come out as an
    // error.
    auto invalid = generate_proxy(fs::path("/"), out / "Proxies", {}, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "Invalid filename");

    // Set up only now because the cases above need the usual lookup; its destructor brings that
    // back when the test ends.
    struct Restore {
        ~Restore() { testing::set_tool_lookup(std::nullopt); }
    } restore;
    // These names are not on PATH and the list of fallback folders is empty, so the lookup ends
    // with no tool.
    testing::set_tool_lookup(ToolLookup{"korvel-no-ffmpeg", "korvel-no-ffprobe", {}});
    auto missing = generate_proxy(clip("A001_df.mov"), out / "Proxies", {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "FFmpeg not found");
}

}  // namespace
}  // namespace korvel::camera::transcode
