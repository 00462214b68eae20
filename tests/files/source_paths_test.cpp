#include "files/source_paths.hpp"

#include <gtest/gtest.h>

#include "files/folder_walk.hpp"
#include "support/temp_dir.hpp"

namespace korvel::source_paths {
namespace {

namespace fs = std::filesystem;

TEST(SourcePaths, RelativePath) {
    struct Case {
        const char* root;
        std::string entry;
        std::string want;
    };
    const Case cases[] = {
        {"/media/ana/CARD", "/media/ana/CARD/A001/C001.MOV", "A001/C001.MOV"},
        {"/media/ana/CARD/", "/media/ana/CARD/A001/C001.MOV", "A001/C001.MOV"},
        {"/media/ana/CARD/.", "/media/ana/CARD/C001.MOV", "C001.MOV"},
        {"/media/ana//CARD", "/media/ana/CARD/x", "x"},
        {"/", "/etc/hosts", "etc/hosts"},
        {"/media/ana/CARD", "/media/ana/CARD", ""},
        // A backslash is a file-name character here, not a separator.
        {"/src", "/src/A001\\B/clip\\1.mov", "A001\\B/clip\\1.mov"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"/src", std::string("/src/caf\xe9/x.mov"), "caf\xef\xbf\xbd/x.mov"},
        // Not below the root (a longer name is no component match): the whole path.
        {"/media/ana/CARD", "/media/ana/CARD2/x.mov", "/media/ana/CARD2/x.mov"},
        {"/media/ana/CARD", "/elsewhere/x.mov", "/elsewhere/x.mov"},
        {"card", "card/A/x", "A/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.root, c.entry), c.want) << c.root << " | " << c.entry;
}

TEST(SourcePaths, NormalizeRoot) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"/mnt/Backup/", "/mnt/Backup"},
        {"/mnt/Backup///", "/mnt/Backup"},
        {"/mnt//Backup/./", "/mnt/Backup"},
        {"/mnt/Backup/Day1/..", "/mnt/Backup"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"relative/dir/", "relative/dir"},
        {"/mnt/Backup", "/mnt/Backup"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_root(c.in).native(), c.want) << c.in;
}

TEST(SourcePaths, ConflictKeysAgreeWhereverTheyAreBuilt) {
    EXPECT_EQ(conflict_key("A001/CLIP0001.MOV", "/Volumes/Backup1"),
              "A001/CLIP0001.MOV::/Volumes/Backup1/A001/CLIP0001.MOV");
    EXPECT_EQ(conflict_key("A001/CLIP0001.MOV", normalize_root("/Volumes/Backup1/")),
              "A001/CLIP0001.MOV::/Volumes/Backup1/A001/CLIP0001.MOV");
    // What the interface sends back names the same key, however the folder was typed.
    EXPECT_EQ(conflict_key_for_dest_file("A001/CLIP0001.MOV", "/Volumes/Backup1//A001/CLIP0001.MOV"),
              conflict_key("A001/CLIP0001.MOV", "/Volumes/Backup1"));
    EXPECT_EQ(conflict_key_for_dest_file("a\\b.mov", "/mnt/x/a\\b.mov"), conflict_key("a\\b.mov", "/mnt/x"));
}

TEST(SourcePaths, DestFileStaysBelowRoot) {
    EXPECT_EQ(dest_file("/mnt/b", "A001/x.mov"), fs::path("/mnt/b/A001/x.mov"));
    EXPECT_EQ(dest_file("/mnt/b", "/etc/passwd"), fs::path("/mnt/b/etc/passwd"));
    EXPECT_EQ(dest_file("/mnt/b", "../../etc/passwd"), fs::path("/mnt/b/etc/passwd"));
    EXPECT_EQ(dest_file("/mnt/b", "a\\b.mov"), fs::path("/mnt/b/a\\b.mov"));
}

TEST(SourcePaths, DestPrefix) {
    EXPECT_EQ(dest_prefix("/mnt/Backup"), "/mnt/Backup/");
    EXPECT_EQ(dest_prefix("/mnt/Backup/"), "/mnt/Backup/");
    EXPECT_EQ(dest_prefix("/"), "/");
}

TEST(SeenFolders, AFolderIsEnteredOncePerWalk) {
    test::TempDir dir;
    const fs::path card = dir / "card";
    fs::create_directories(card / "A001");
    fs::create_directory_symlink(card, dir / "card-link");

    files::SeenFolders seen;
    EXPECT_TRUE(seen.enter(card));
    EXPECT_TRUE(seen.enter(card / "A001"));
    // The same folder under other names: through a link, and as the system
    // reads a name cut at a NUL.
    EXPECT_FALSE(seen.enter(card));
    EXPECT_FALSE(seen.enter(dir / "card-link"));
    EXPECT_FALSE(seen.enter(fs::path(card.string() + std::string(1, '\0') + "/A001")));
    // A folder that cannot be queried is left to its listing to report.
    EXPECT_TRUE(seen.enter(dir / "missing"));
    EXPECT_TRUE(seen.enter(dir / "missing"));
    // Each walk starts afresh.
    EXPECT_TRUE(files::SeenFolders().enter(card));
}

}  // namespace
}  // namespace korvel::source_paths
