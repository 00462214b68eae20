/*
 * Tests two layers of pattern matching: wildcard_match, which compares one pattern with one text,
 * and IgnoreRules, which applies a whole list of patterns to a path and is told whether that path
 * is a folder. Tables of cases drive both, so a new rule usually needs just a new row.
 */
#include "mhl/ignore_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/ignore.hpp"

namespace korvel::mhl {
namespace {

TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.tmp", "C0001.tmp", true},
        {"*.tmp", "C0001.TMP", false},
        {"*.tmp", "a/b.tmp", false},  // "*" stays within one name
        {"._*", "._C0001.MP4", true},
        {"._*", "_C0001.MP4", false},
        {"C000?.MOV", "C0001.MOV", true},
        {"C000?.MOV", "C00012.MOV", false},
        {"?", "/", false},
        {"[abc]1", "b1", true},
        {"[!abc]1", "b1", false},
        {"[^abc]1", "d1", true},
        {"[a-c]1", "c1", true},
        {"[]]", "]", true},
        {"[a", "[a", true},  // a set that never closes is plain text
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"d/**", "d/a/b", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/x/y/c", false},
        {"a**b", "a/b", false},  // "**" inside a name is a plain "*"
        {"a**b", "axxb", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(WildcardMatch, ManyStarsStayQuick) {
    // Back-tracking would take ages here; the table answers at once.
    const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
    // The text holds no b, so every way of sharing out the letters among the stars must come to
    // nothing.
    EXPECT_FALSE(wildcard_match(pattern, std::string(250, 'a')));
}

TEST(IgnoreRules, AsTheStandardToolsApplyThem) {
    const std::vector<std::string> korvel = files::default_ignore_patterns();
    const IgnoreRules defaults(korvel);
    const std::vector<std::string> other = {"*.R3D",     "/TOP.txt",    "logs/",  "CLIPS/*.xml",
                                            "!keep.xml", "# a comment", "\\#hash"};
    const IgnoreRules custom(other);
    // The caller states whether the path is a folder, and the answer can hang on it: logs is
    // ignored as a folder and kept as a file.
    struct Case {
        const IgnoreRules* rules;
        const char* path;
        bool folder;
        bool ignored;
    } cases[] = {
        // Korvel's own list, and the standard's defaults.
        {&defaults, ".DS_Store", false, true},
        {&defaults, "A001/.DS_Store", false, true},
        {&defaults, "A001/Thumbs.db", false, true},
        {&defaults, "A001/x.tmp", false, true},
        {&defaults, "A001/._C0001.MP4", false, true},
        {&defaults, "ascmhl", true, true},
        {&defaults, "A001/ascmhl", true, true},
        {&defaults, "ascmhl_notes.txt", false, false},
        {&defaults, "ascmhl2", true, false},
        {&defaults, "A001/C0001.MP4", false, false},
        {&defaults, "Proxies/A001C001_proxy.mp4", false, false},
        // Another tool's list; the defaults hold whatever it says.
        {&custom, ".DS_Store", false, true},
        {&custom, "x.tmp", false, false},
        {&custom, "A001/C001.R3D", false, true},
        {&custom, "TOP.txt", false, true},
        {&custom, "A001/TOP.txt", false, false},
        {&custom, "logs", true, true},
        {&custom, "logs", false, false},
        {&custom, "A/logs", true, true},
        {&custom, "CLIPS/a.xml", false, true},
        {&custom, "X/CLIPS/a.xml", false, false},
        {&custom, "CLIPS/keep.xml", false, false},
        {&custom, "# a comment", false, false},
        {&custom, "#hash", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rules->ignores(c.path, c.folder), c.ignored) << c.path << (c.folder ? " (folder)" : "");
}

}  // namespace
}  // namespace korvel::mhl
