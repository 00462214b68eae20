/*
 * Pins down which relative paths should_ignore leaves out, first with the built-in patterns and
 * then with small lists that isolate one rule each. A plain, "*suffix" or "prefix*" pattern is
 * tested against the path's last real component, while a pattern ending in "/" is tested against
 * each whole component.
 */
#include "files/ignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::files {
namespace {

struct Case {
    const char* path;
    bool ignored;
};

TEST(ShouldIgnore, DefaultListTable) {
    // Near misses sit beside the matches. "xascmhl/ascmhl/y" is ignored for its second component
    // alone, and ".tmp" and "._" show that "*" may stand for nothing. "A001/x.tmp/.." has no name
    // to match, so "*.tmp" does not apply.
    const Case cases[] = {
        // names, at any depth
        {".DS_Store", true},
        {"A001/.DS_Store", true},
        {"A001/CLIPS/.DS_Store", true},
        {"A001/.DS_Store.bak", false},
        {"Thumbs.db", true},
        {"x/desktop.ini", true},
        // suffix "*.tmp" (case matters)
        {"C0001.tmp", true},
        {"A/B/x.tmp", true},
        {".tmp", true},
        {"x.TMP", false},
        {"x.tmp.mov", false},
        // prefix "._*"
        {"._C0001.MP4", true},
        {"A001/._C0001.MP4", true},
        {"._", true},
        {"_C0001.MP4", false},
        {"C0001._MP4", false},
        // history folders, whole components only
        {"ascmhl", true},
        {"A001/ascmhl", true},
        {"ascmhl/0001_A001_2024-01-01_120000Z.mhl", true},
        {"A001/ascmhl/ascmhl_chain.xml", true},
        {"A/B/ascmhl/x", true},
        {"xascmhl/ascmhl/y", true},
        {"ascmhl2/clip.mov", false},
        {"ascmhl_notes.txt", false},
        {"A001/ascmhl2/clip.mov", false},
        {"A001/myascmhl/x", false},
        {"A001/ascmhlx/ascmhl.mov", false},
        // ordinary media
        {"A001/CLIPS/A001C001.MOV", false},
        {"clip.mov", false},
        // the name is the last real component
        {"A001/.DS_Store/", true},
        {"A001/.DS_Store/.", true},
        {"A001/x.tmp/..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_ignore(c.path), c.ignored) << c.path;
}

TEST(ShouldIgnore, DefaultListIsTheSevenPatternsInOrder) {
    // An exact comparison: adding, dropping or moving a default pattern has to be matched here.
    EXPECT_EQ(default_ignore_patterns(),
              (std::vector<std::string>{".DS_Store", "Thumbs.db", "desktop.ini", "*.tmp", "._*", "ascmhl", "ascmhl/"}));
}

TEST(ShouldIgnore, OtherLists) {
    const std::vector<std::string> none;
    // The list passed in replaces the defaults and is not added to them.
    EXPECT_FALSE(should_ignore(".DS_Store", none));

    // An empty pattern equals an empty name, which is what both "" and "a/.." have.
    const std::vector<std::string> empty_pattern{""};
    EXPECT_TRUE(should_ignore("", empty_pattern));
    EXPECT_TRUE(should_ignore("a/..", empty_pattern));
    EXPECT_FALSE(should_ignore("a", empty_pattern));

    // With nothing after the star, every name ends in the remaining text, the empty name included.
    const std::vector<std::string> star{"*"};
    EXPECT_TRUE(should_ignore("anything/at/all", star));
    EXPECT_TRUE(should_ignore("", star));

    // A directory pattern of another name follows the same component rule.
    const std::vector<std::string> dir{"CACHE/"};
    EXPECT_TRUE(should_ignore("CACHE", dir));
    EXPECT_TRUE(should_ignore("CACHE/x", dir));
    EXPECT_TRUE(should_ignore("a/CACHE/x", dir));
    // Components are compared whole and with case, so neither a longer name nor a lower-case one
    // counts.
    EXPECT_FALSE(should_ignore("CACHE2/x", dir));
    EXPECT_FALSE(should_ignore("cache/x", dir));

    // "*" in the middle has no meaning.
    const std::vector<std::string> middle{"a*b"};
    // The pattern is compared literally, so it matches a file really named "a*b".
    EXPECT_TRUE(should_ignore("a*b", middle));
    EXPECT_FALSE(should_ignore("axb", middle));

    // The position of the matching pattern does not matter.
    const std::vector<std::string> first{"x.mov", "y"};
    const std::vector<std::string> last{"y", "x.mov"};
    EXPECT_TRUE(should_ignore("d/x.mov", first));
    EXPECT_TRUE(should_ignore("d/x.mov", last));
}

}  // namespace
}  // namespace korvel::files
