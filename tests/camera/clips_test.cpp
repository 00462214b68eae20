// Which files of a card make one clip: numbered frames of one folder are one
// sequence, everything else a clip of its own.
#include "camera/clips.hpp"

#include <gtest/gtest.h>

namespace korvel::camera::clips {
namespace {

// Runs a table through frame_name, which splits a name or returns nothing. The separator stays
// with the prefix and the zeros with the number, so prefix, number, a dot and the extension put
// together give the name again: "A002C000." + "0000123" + "." + "ari".
TEST(FrameNames, TellFramesFromOtherFiles) {
    // The last three columns are compared only where frame is true; rejected rows leave them
    // empty.
    struct Case {
        const char* name;
        bool frame;
        const char* prefix;
        const char* number;
        const char* extension;
    };
    const Case cases[] = {
        {"A002C000.0000123.ari", true, "A002C000.", "0000123", "ari"},
        {"A002C000_0000123.DPX", true, "A002C000_", "0000123", "DPX"},
        {"shot-12.exr", true, "shot-", "12", "exr"},
        {"0001.dng", true, "", "0001", "dng"},
        {"IMG_0001.CR2", true, "IMG_", "0001", "CR2"},
        {"frame7.tiff", true, "frame", "7", "tiff"},
        {"A001C002.mov", false, "", "", ""},               // a video clip, not a frame
        {"A002C000.ari", true, "A002C", "000", "ari"},     // the trailing digits number it
        {".0000001.dpx", false, "", "", ""},               // hidden
        {"take.0001.dpx.txt", false, "", "", ""},          // not a frame extension
        {"x.1234567890123456789.exr", false, "", "", ""},  // does not fit 64 bits
        {"0001", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = frame_name(c.name);
        // Ends the test at the first row with a wrong verdict, so the rows after it do not run.
        ASSERT_EQ(parts.has_value(), c.frame);
        if (!parts) continue;
        EXPECT_EQ(parts->prefix, c.prefix);
        EXPECT_EQ(parts->number, c.number);
        EXPECT_EQ(parts->extension, c.extension);
    }
}

// Ten paths must give six clips, in the order of each clip's first path. Members are indexes into
// paths, so 3 + 2 + 1 + 2 + 1 + 1 accounts for every input once.
TEST(ClipGroups, FramesOfOneFolderAreOneSequence) {
    const std::vector<std::string> paths = {
        "/card/A/A002C000.0000000.ari", "/card/A/A002C000.0000001.ari",
        "/card/A/A002C000.0000002.ari", "/card/A/A002C001.0000000.ari",
        "/card/A/A002C001.0000001.ari", "/card/A/A002C001.mov",
        "/card/B/A002C000.0000003.ari", "/card/B/A002C000.0000004.ari",
        "/card/C/lone.0000001.dpx",     "/card/C/notes.txt",
    };
    const std::vector<Clip> clips = group_clips(paths);
    // Has to stop the test on a mismatch, because the lines below index up to clips[5].
    ASSERT_EQ(clips.size(), 6u);

    EXPECT_TRUE(clips[0].sequence);
    EXPECT_EQ(clips[0].members, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(clips[0].name, "A002C000.[0000000-0000002].ari");
    // The stem drops the dot before the number, while the name and the pattern keep it.
    EXPECT_EQ(clips[0].stem, "A002C000");
    EXPECT_EQ(clips[0].pattern, "A002C000.%07d.ari");
    EXPECT_EQ(clips[0].start_number, 0u);

    EXPECT_EQ(clips[1].name, "A002C001.[0000000-0000001].ari");
    EXPECT_EQ(clips[1].members, (std::vector<std::size_t>{3, 4}));

    // Files of their own: a clip and its name.
    EXPECT_FALSE(clips[2].sequence);
    EXPECT_EQ(clips[2].members, (std::vector<std::size_t>{5}));
    EXPECT_EQ(clips[2].name, "A002C001.mov");
    EXPECT_EQ(clips[2].stem, "A002C001");

    // The same names in another folder are another sequence.
    EXPECT_TRUE(clips[3].sequence);
    EXPECT_EQ(clips[3].members, (std::vector<std::size_t>{6, 7}));
    // The start number comes from the first frame and not from zero: folder B's run begins at
    // 0000003.
    EXPECT_EQ(clips[3].start_number, 3u);

    // One frame alone is no sequence.
    EXPECT_FALSE(clips[4].sequence);
    EXPECT_EQ(clips[4].name, "lone.0000001.dpx");
    EXPECT_FALSE(clips[5].sequence);
}

// A sequence without a usable pattern is still one clip with a name; only its pattern is missing.
TEST(ClipGroups, PatternOnlyWhereOneRunReadsEveryFrame) {
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::optional<std::string> pattern;
        // Compared only when a pattern is expected, so the 0 in the nullopt rows is a filler.
        std::uint64_t start;
        const char* name;
    };
    // In the unpadded row the files come as 10, 8, 9 and must give start 8 and range 8-10, so
    // numbers decide the order and not text, where "10" sorts before "8". Widths 01 and 002 would
    // need both %02d and %03d. A percent sign is doubled in the pattern, where a single one would
    // begin a number field, but not in the name.
    const Case cases[] = {
        {"padded", {"d/s_0009.exr", "d/s_0010.exr", "d/s_0011.exr"}, "s_%04d.exr", 9, "s_[0009-0011].exr"},
        {"unpadded", {"d/s.10.exr", "d/s.8.exr", "d/s.9.exr"}, "s.%d.exr", 8, "s.[8-10].exr"},
        {"a gap", {"d/s.0001.dpx", "d/s.0003.dpx"}, std::nullopt, 0, "s.[0001-0003].dpx"},
        {"mixed widths with padding", {"d/s.01.dpx", "d/s.002.dpx"}, std::nullopt, 0, "s.[01-002].dpx"},
        {"a percent sign in the name", {"d/50%.1.png", "d/50%.2.png"}, "50%%.%d.png", 1, "50%.[1-2].png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Clip> clips = group_clips(c.paths);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_TRUE(clips[0].sequence);
        EXPECT_EQ(clips[0].pattern, c.pattern);
        if (c.pattern) {
            EXPECT_EQ(clips[0].start_number, c.start);
        }
        EXPECT_EQ(clips[0].name, c.name);
    }
}

// The numbers run from 1 to 3, yet dpx against DPX and a. against b. each break the run, so three
// single files remain.
TEST(ClipGroups, ExtensionAndPrefixMustMatch) {
    // Names that differ by more than the number are clips of their own.
    const std::vector<std::string> paths = {"d/a.0001.dpx", "d/a.0002.DPX", "d/b.0003.dpx"};
    const std::vector<Clip> clips = group_clips(paths);
    ASSERT_EQ(clips.size(), 3u);
    for (const Clip& c : clips) EXPECT_FALSE(c.sequence);
}

TEST(ClipGroups, PrefixOnlyOfDigitsNamesTheProxyAfterTheFirstFrame) {
    const std::vector<std::string> paths = {"d/0001.dng", "d/0002.dng"};
    const std::vector<Clip> clips = group_clips(paths);
    ASSERT_EQ(clips.size(), 1u);
    // With nothing before the number the stem would be empty, so it takes the first frame's
    // digits.
    EXPECT_EQ(clips[0].stem, "0001");
    EXPECT_EQ(clips[0].pattern, "%04d.dng");
}

}  // namespace
}  // namespace korvel::camera::clips
