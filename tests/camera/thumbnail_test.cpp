// Thumbnails: names, reuse only for the same clip, the first-frame fallback
// and nothing stored when no picture comes out.
#include "camera/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "camera/media_clips.hpp"
#include "camera/tools.hpp"
#include "support/temp_dir.hpp"

namespace korvel::camera::thumbnail {
namespace {

namespace fs = std::filesystem;
using namespace test_clips;

void set_mtime(const fs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Thumbnail, NamesFollowSipHash13) {
    EXPECT_EQ(thumbnail_file_name("abc"), "thumb_ef09e0f4895a251d.jpg");
    // Messages longer than one block differ in their tail.
    EXPECT_NE(siphash13("0123456789abcdef0"), siphash13("0123456789abcdef1"));
    // Hex without leading zeros.
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        const std::string name = thumbnail_file_name(key);
        EXPECT_TRUE(name.starts_with("thumb_") && name.ends_with(".jpg")) << name;
        EXPECT_NE(name[6], '0') << name;
    }
}

TEST(Thumbnail, TheCacheKeyFollowsTheClipNotJustItsPath) {
    const test::TempDir dir;
    const fs::path clip = dir / "C0001.MP4";
    test::write_file(clip, "card one");
    set_mtime(clip, 1'700'000'000);
    const auto first = thumbnail_cache_key(clip);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with(clip.native()));
    // The next card's C0001.MP4 at the same path.
    test::write_file(clip, "card two!");
    set_mtime(clip, 1'700'000'000);
    EXPECT_NE(thumbnail_cache_key(clip), first);
    test::write_file(clip, "card one");
    set_mtime(clip, 1'700'000'500);
    EXPECT_NE(thumbnail_cache_key(clip), first);
    EXPECT_FALSE(thumbnail_cache_key(dir / "missing.mp4"));
}

TEST(Thumbnail, ExtractsReusesAndFallsBack) {
    const test::TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_clip(clip, picture("25", "2", false) + std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const fs::path folder = dir / "app/thumbnails";  // missing parents are made

    const auto still = extract_thumbnail(clip, folder);
    ASSERT_TRUE(still);
    EXPECT_EQ(fs::path(*still), folder / thumbnail_file_name(*thumbnail_cache_key(clip)));
    const Probed p = probe(*still);
    ASSERT_FALSE(p.video.is_null());
    EXPECT_EQ(p.video["width"], 480);
    EXPECT_EQ(p.video["height"], 270);

    // The same clip again: the still is reused as it is.
    test::write_file(*still, "kept");
    EXPECT_EQ(extract_thumbnail(clip, folder), still);
    EXPECT_EQ(test::read_file(*still), "kept");

    // Shorter than the one-second seek: ffmpeg succeeds without a frame, the
    // first frame is taken instead.
    const fs::path short_clip = dir / "short.mp4";
    make_clip(short_clip,
              picture("25", "0.5", false) + std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const auto short_still = extract_thumbnail(short_clip, folder);
    ASSERT_TRUE(short_still);
    EXPECT_GT(fs::file_size(*short_still), 0u);

    // No picture: nothing is stored, no temporary file stays.
    const fs::path sound = dir / "sound.mov";
    make_clip(sound, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le"});
    const fs::path not_video = dir / "notes.mov";
    test::write_file(not_video, "not a clip");
    EXPECT_FALSE(extract_thumbnail(sound, folder));
    EXPECT_FALSE(extract_thumbnail(not_video, folder));
    EXPECT_FALSE(extract_thumbnail(dir / "gone.mov", folder));
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().extension(), ".jpg") << e.path();

    // An empty file left at the name is not a still: it is made again.
    const fs::path empty = folder / thumbnail_file_name(*thumbnail_cache_key(short_clip));
    test::write_file(empty, "");
    EXPECT_EQ(extract_thumbnail(short_clip, folder), short_still);
    EXPECT_GT(fs::file_size(empty), 0u);
}

TEST(Thumbnail, NoFfmpegNoStillEvenWhenOneExists) {
    struct Restore {
        ~Restore() { testing::set_tool_lookup(std::nullopt); }
    } restore;
    const test::TempDir dir;
    const fs::path clip = dir / "clip.mov";
    test::write_file(clip, "x");
    const fs::path folder = dir / "thumbs";
    test::write_file(folder / thumbnail_file_name(*thumbnail_cache_key(clip)), "old still");
    testing::set_tool_lookup(ToolLookup{"korvel-no-ffmpeg", "korvel-no-ffprobe", {}});
    EXPECT_FALSE(extract_thumbnail(clip, folder));
}

}  // namespace
}  // namespace korvel::camera::thumbnail
