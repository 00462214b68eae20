// Camera identification from a card's folder structure and file names:
// zero-byte trees of the usual card layouts.
#include "camera/identify.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvel::camera {
namespace {

namespace fs = std::filesystem;

// Entries ending in "/" are folders, the others empty files.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
    // Makes the root even when there are no entries, so the "empty card" row examines an existing
    // folder and not a missing one.
    fs::create_directories(root);
    for (const std::string& e : entries) {
        if (e.ends_with('/')) fs::create_directories(root / e);
        else test::write_file(root / e, "");
    }
}

// Gives every row a card of its own and compares the whole record. Many neighbouring rows differ
// in one detail, such as .RDC against .Rdc, or a .CRM at the top against one further down, so a
// failing row points at the rule that moved.
TEST(CameraIdentification, CardLayouts) {
    // first and last are bare file names without their folders, and both are empty when no clip is
    // counted.
    struct Case {
        const char* name;
        std::vector<std::string> tree;
        const char* brand;
        std::uint32_t clips;
        const char* first;
        const char* last;
    };
    // Brand and clip count are separate results: AVCHD is Canon with no clips, while .mts, .dpx
    // and .exr files give three clips and no brand. The walk reaches files four levels down, so
    // A/B/C/clip.mov counts and A/B/C/D/deep.mov does not. First and last follow byte order, which
    // puts c0003.mxf after C0010.MXF because capitals sort before small letters.
    const Case cases[] = {
        {"ARRIRAW folder beats R3D clips", {"ARRIRAW/", "A/A001.R3D"}, "ARRI", 1, "A001.R3D", "A001.R3D"},
        {"top-level .ari", {"A001C001.ari"}, "ARRI", 1, "A001C001.ari", "A001C001.ari"},
        {"AppleDouble .ari is ignored", {"._A001C001.ari", "clip.mov"}, "Generic", 1, "clip.mov", "clip.mov"},
        {".ari one folder down counts", {"X/A001C001.ari"}, "ARRI", 1, "A001C001.ari", "A001C001.ari"},
        {".RDC folder",
         {"A001_C001.RDC/", "A001_C001.RDC/A001_C001_001.R3D"},
         "RED",
         1,
         "A001_C001_001.R3D",
         "A001_C001_001.R3D"},
        {".Rdc folder is not the marker, R3D count is",
         {"A001_C001.Rdc/", "A001_C001.Rdc/x.r3d"},
         "RED",
         1,
         "x.r3d",
         "x.r3d"},
        {".Rdc folder without clips", {"A001_C001.Rdc/"}, "Unknown", 0, "", ""},
        {"XDROOT", {"XDROOT/Clip/C0001.MXF"}, "Sony", 1, "C0001.MXF", "C0001.MXF"},
        {"PRIVATE/M4ROOT", {"PRIVATE/M4ROOT/CLIP/C0001.MP4"}, "Sony", 1, "C0001.MP4", "C0001.MP4"},
        // Its clips lie five levels down, below the walk's reach.
        {"AVCHD", {"PRIVATE/AVCHD/BDMV/STREAM/00000.MTS"}, "Canon", 0, "", ""},
        {"CONTENTS", {"CONTENTS/CLIPS001/AA0001.MXF"}, "Canon", 1, "AA0001.MXF", "AA0001.MXF"},
        {"DCIM with a top-level .CRM", {"DCIM/", "A001.CRM"}, "Canon", 1, "A001.CRM", "A001.CRM"},
        {"DCIM with .CRM only below: Canon by count",
         {"DCIM/100CANON/MVI_0001.CRM"},
         "Canon",
         1,
         "MVI_0001.CRM",
         "MVI_0001.CRM"},
        {"DCIM without .CRM", {"DCIM/100CANON/MVI_0001.MP4"}, "Generic", 1, "MVI_0001.MP4", "MVI_0001.MP4"},
        {".braw", {"A001_0101.braw", "A001_0102.braw"}, "Blackmagic", 2, "A001_0101.braw", "A001_0102.braw"},
        {"Sony clip names", {"C0002.MXF", "C0010.MXF", "c0003.mxf"}, "Sony", 3, "C0002.MXF", "c0003.mxf"},
        {"other .mxf names", {"CLIP0001.MXF"}, "Generic", 1, "CLIP0001.MXF", "CLIP0001.MXF"},
        {"a camera-style .mov name makes .mxf Sony",
         {"A001C002_220101AB.mov", "x.mxf"},
         "Sony",
         2,
         "A001C002_220101AB.mov",
         "x.mxf"},
        {"non-ASCII early in the name", {"Ä1234567.MXF"}, "Generic", 1, "Ä1234567.MXF", "Ä1234567.MXF"},
        {"only .mts, .dpx and .exr", {"a.mts", "b.dpx", "c.exr"}, "Unknown", 3, "a.mts", "c.exr"},
        {"depth four is walked, depth five is not",
         {"A/B/C/clip.mov", "A/B/C/D/deep.mov"},
         "Generic",
         1,
         "clip.mov",
         "clip.mov"},
        {"hidden folders and ascmhl are skipped",
         {".Trashes/x.mov", "ascmhl/y.mov", "A/.hidden/z.mov", "A/ok.mov"},
         "Generic",
         1,
         "ok.mov",
         "ok.mov"},
        {"hidden files are never clips",
         {".A001C009.mxf", "A001/.thumb.mov", "A001/A001C001.mxf"},
         "Sony",
         1,
         "A001C001.mxf",
         "A001C001.mxf"},
        // An ARRI-style name that passes the Sony name test: Sony, as the
        // brand rules ask.
        {"ARRI-style mxf with sidecars",
         {"A001C001_230101_R1AB/A001C001_230101_R1AB.mxf", "A001C001_230101_R1AB/A001C001_230101_R1AB.xml",
          ".arri_card_info.json", "show_rec709.cube"},
         "Sony",
         1,
         "A001C001_230101_R1AB.mxf",
         "A001C001_230101_R1AB.mxf"},
        {"empty card", {}, "Unknown", 0, "", ""},
    };
    for (const auto& c : cases) {
        const test::TempDir dir;
        // The reel name is taken from the card folder's own name, so the card needs a fixed name
        // below the temporary folder.
        const fs::path root = dir / "A001_REEL";
        make_tree(root, c.tree);
        const CameraInfo info = identify_camera(root);
        EXPECT_EQ(info.brand, c.brand) << c.name;
        EXPECT_EQ(info.clip_count, c.clips) << c.name;
        EXPECT_EQ(info.first_clip, c.first) << c.name;
        EXPECT_EQ(info.last_clip, c.last) << c.name;
        EXPECT_EQ(info.reel_name, "A001_REEL") << c.name;
        // Folder and file names say nothing of the model here, so it stays empty in every row.
        EXPECT_EQ(info.model, "") << c.name;
    }
}

TEST(CameraIdentification, MissingRootsAndReelNames) {
    const test::TempDir dir;
    const CameraInfo missing = identify_camera(dir / "NOPE");
    // A missing root is no error: the record still carries the folder's name as the reel, with
    // brand Unknown and a count of zero.
    EXPECT_EQ(missing, (CameraInfo{"Unknown", "", "NOPE", "", "", 0}));
    make_tree(dir / "CARD", {"x.mov"});
    // For a path ending in a slash std::filesystem gives an empty filename(), so the reel name has
    // to be taken from the component before it.
    EXPECT_EQ(identify_camera(fs::path((dir / "CARD").native() + "/")).reel_name, "CARD");
    // The root directory has no name to use. Only the reel name is checked, since what lies below
    // it depends on the machine.
    EXPECT_EQ(identify_camera("/").reel_name, "");
}

TEST(CameraIdentification, LinkedFoldersAreCountedOnceAndTheDepthIsKept) {
    const test::TempDir dir;
    const fs::path card = dir / "A001";
    // A001C003.MOV sits at the fourth level and counts; A001C099.MOV is one level too deep and
    // A001C098.MOV is in a hidden folder.
    make_tree(card, {"CLIPS/A001C001.MOV", "CLIPS/A001C002.MOV", "L1/L2/L3/A001C003.MOV", "L1/L2/L3/L4/A001C099.MOV",
                     ".hidden/A001C098.MOV"});
    // A link back to the card and one to a folder outside it: the card's
    // clips count once, the outside folder's clips count as the card's own.
    fs::create_directory_symlink(card, card / "CLIPS" / "again");
    make_tree(dir / "elsewhere", {"B001C001.MOV"});
    fs::create_directory_symlink(dir / "elsewhere", card / "more");
    const CameraInfo info = identify_camera(card);
    // Two clips in CLIPS, one under L1/L2/L3 and one behind the outside link. Walking the card
    // again through its own link would reach CLIPS/again/CLIPS/A001C001.MOV, which is still within
    // four levels, so the depth limit alone would not keep the count at 4.
    EXPECT_EQ(info.clip_count, 4u);
    EXPECT_EQ(info.first_clip, "A001C001.MOV");
    EXPECT_EQ(info.last_clip, "B001C001.MOV");
}

// The short form is a C followed by nothing but digits, in either case; C.MXF shows that no digits
// at all will do, and C12A.MXF that a letter after them will not.
TEST(CameraIdentification, SonyNamesAndHelpers) {
    const std::pair<const char*, bool> names[] = {
        {"C0001.MXF", true},
        {"c0001.mxf", true},
        {"C.MXF", true},
        {"C12A.MXF", false},
        {"A001C002_220101AB.MXF", true},
        {"A001.MXF", false},
        {"CLIP0001.MXF", false},
        {"Ä1234567.MXF", false},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(is_sony_clip_name(name), want) << name;

    const auto counts = count_extensions({"a.MOV", "b.mov", "c.Mxf", "noext", ".hidden"});
    // Extensions are folded to lower case before counting, so MOV and mov share one key. A name
    // without an extension and a name that is only a dot and a word add no key.
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"mov", 2}, {"mxf", 1}}));

    const test::TempDir dir;
    make_tree(dir.path(), {"top.CRM", "DCIM/100CANON/"});
    // The wanted extension is given in small letters with its dot and still finds top.CRM.
    EXPECT_TRUE(has_file_extension_in(dir.path(), {".crm"}));
    EXPECT_FALSE(has_file_extension_in(dir.path(), {"mov"}));
    EXPECT_TRUE(has_subfolder(dir.path(), "DCIM"));
    // The entry exists but is a file, which must not pass for a folder.
    EXPECT_FALSE(has_subfolder(dir.path(), "top.CRM"));
    // Each element names one level further down, so 100CANON is looked for inside DCIM.
    EXPECT_TRUE(has_nested_path(dir.path(), {"DCIM", "100CANON"}));
    EXPECT_FALSE(has_nested_path(dir.path(), {"DCIM", "101CANON"}));
}

}  // namespace
}  // namespace korvel::camera
