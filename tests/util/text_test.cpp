/*
 * Pins the exact output of the text helpers: quoting, repair of broken UTF-8, sizes and durations,
 * HTML escaping, number parsing, random ids and case folding. Most tests run a table through one
 * helper with non-fatal checks, so one failing row does not hide the others. The id generator is
 * the one helper here that keeps state between calls, a block of random bytes per thread. The fork
 * test depends on that state and needs its steps in order: draw an id, fork, then compare what
 * both processes draw next.
 */
#include "util/text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

using namespace std::string_literals;

// Both fields are std::string so that a row can hold a NUL byte: the nul row is 5 bytes long,
// where a C string would end after 3.
struct QuotedCase {
    std::string in;
    std::string out;
};

TEST(Quoted, WritesTheStringLiteralForm) {
    const QuotedCase cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
        {"nul\0x"s, R"("nul\0x")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"it's", R"("it's")"},  // apostrophe stays
        {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
         "\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},  // printable non-ASCII stays
        {"\xC2\x85", R"("\u{85}")"},                   // C1 control
        {"a\xE2\x80\x8B"
         "b",
         R"("a\u{200b}b")"},  // zero-width space
        {"\xE2\x80\xAE"
         "gpj.exe",
         R"("\u{202e}gpj.exe")"},        // right-to-left override
        {"e\xCC\x81", R"("e\u{301}")"},  // combining accent
        {"\xFF"
         "ab",
         R"("\xFFab")"},  // invalid bytes, one escape each
        {"x\xE2\x82", R"("x\xE2\x82")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.out;
}

TEST(Quoted, PathsUseTheirNativeBytes) {
    EXPECT_EQ(quoted(std::filesystem::path("/media/A001/clip 1.mov")), R"("/media/A001/clip 1.mov")");
    EXPECT_EQ(quoted(std::filesystem::path("/data/bad\xFE\nname")), R"("/data/bad\xFE\nname")");
}

struct LossyCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    // A prefix that could still have become a character counts as one error: E2 82 gives one R. In
    // E0 80 80 the second byte can never follow E0, so each byte stands alone and gives its own R.
    // In the standard example F1 80 80, E1 80 and C2 are three such prefixes, hence R three times
    // before "b".
    const LossyCase cases[] = {
        {"valid", "h\xC3\xA9llo \xF0\x9F\x8E\xAC", "h\xC3\xA9llo \xF0\x9F\x8E\xAC"},
        {"empty", "", ""},
        {"lone bad byte",
         "a\xFF"
         "b",
         "a" + R + "b"},
        {"lone continuation bytes", "\x80\x80", R + R},
        {"truncated at end", "ab\xC3", "ab" + R},
        {"truncated 3-byte prefix is one", "\xE2\x82", R},
        {"truncated prefix then ASCII",
         "\xE2\x82"
         "A",
         R + "A"},
        {"truncated 4-byte prefix", "\xF0\x9F\x98x", R + "x"},
        {"overlong 2-byte", "\xC0\xAF", R + R},
        {"overlong 3-byte", "\xE0\x80\x80", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"invalid lead F5", "\xF5", R},
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.name;
        // Repair leaves valid text alone and changes anything else, so comparing input with
        // expected output also gives the expected validity.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
    }
}

TEST(LossyUtf8, PathText) {
    EXPECT_EQ(path_text(std::filesystem::path("/Volumes/A\xFF/x")), "/Volumes/A\xEF\xBF\xBD/x");
}

TEST(FormatBytes, UnitsBoundariesAndTies) {
    // The unit is picked from the exact count before rounding, which is why 1048575 stays in KB.
    // TB is the last unit: the largest value, just under 2^64, divided by 2^40 gives 16777216.0.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1126, "1.1 KB"},
        {1280, "1.2 KB"},  // 1.25: tie goes to even
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},        // 1.75: tie goes to even
        {1048575, "1024.0 KB"},  // just below 1 MiB rounds up in its own unit
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627775ULL, "1024.0 GB"},
        {1099511627776ULL, "1.0 TB"},
        {1374389534720ULL, "1.2 TB"},  // 1.25 TB
        {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},
    };
    for (const auto& [n, s] : cases) EXPECT_EQ(format_bytes(n), s) << n;
}

TEST(FormatDuration, WholeSecondsInThreeForms) {
    // Fractions are cut off, not rounded, and seconds disappear from one hour up: 3725 is 1h 2m 5s
    // and shows as "1h 2m". Hours do not roll over into days.
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},       {59, "59s"},     {59.9, "59s"},     {60, "1m 0s"}, {125.9, "2m 5s"},     {3599, "59m 59s"},
        {3600, "1h 0m"}, {3725, "1h 2m"}, {90061, "25h 1m"}, {-5, "0s"},    {std::nan(""), "0s"},
    };
    for (const auto& [secs, s] : cases) EXPECT_EQ(format_duration(secs), s) << secs;
    // Values beyond the integer's range must be clamped before conversion, since converting such a
    // double directly is undefined behaviour in C++.
    EXPECT_EQ(whole_seconds(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(format_duration_secs(7322), "2h 2m");
}

TEST(HtmlEscape, EscapesTheFiveCharactersOnce) {
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // Text that is already escaped is escaped again, so callers must apply this exactly once.
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("plain \xE6\x97\xA5"), "plain \xE6\x97\xA5");
    EXPECT_EQ(html_escape(""), "");
}

TEST(TrimAndParseU64, Table) {
    EXPECT_EQ(trim(" \t mac-mini\r\n"), "mac-mini");
    EXPECT_EQ(trim(" \n "), "");
    // One leading plus is accepted, but surrounding space is not, so untrimmed text needs trim()
    // first. The largest 64-bit value parses; one more gives nullopt instead of wrapping to 0.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
}

TEST(RandomUuid, Version4LowercaseAndDistinct) {
    // The fixed 4 is the version digit. The fourth group starts with 8, 9, a or b because its top
    // two bits are the variant, binary 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Ids are drawn from a block of random bytes kept by each thread: a forked
// child must never hand out the ids its parent is about to.
TEST(RandomUuid, ForkedChildDrawsItsOwn) {
    (void)random_uuid();  // the parent's block is drawn
    // The id drawn above must come before the fork: it leaves the child with a copy of the
    // parent's unused random bytes, the very state that could produce equal ids.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ids;
        for (int i = 0; i < 8; ++i) ids += random_uuid();
        // Eight ids of 36 characters are 288 bytes, small enough for a pipe to take in one write.
        // The child then leaves through _exit, so it runs none of the test program's exit
        // handlers.
        const ssize_t n = ::write(fds[1], ids.data(), ids.size());
        ::_exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < 8; ++i) parent.insert(random_uuid());
    std::string got(8 * 36, '\0');
    std::size_t have = 0;
    // A read may return less than asked for. The parent has closed its own write end, so a child
    // that dies early shows up as end of file instead of blocking this loop.
    while (have < got.size()) {
        const ssize_t n = ::read(fds[0], got.data() + have, got.size() - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Checked before the comparison, because the NUL filler left by a short read would differ from
    // the parent's ids and pass unnoticed.
    ASSERT_EQ(have, got.size());
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(parent.contains(got.substr(i * 36, 36))) << got.substr(i * 36, 36);
}

// Many more ids than one block of random bytes holds are all distinct.
TEST(RandomUuid, DistinctAcrossManyBlocks) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) seen.insert(random_uuid());
    EXPECT_EQ(seen.size(), 5000u);
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_upper("c0001.mxf Äé\xFF"), "C0001.MXF Äé\xFF");
    EXPECT_EQ(ascii_lower("A001.R3D ÄÉ"), "a001.r3d ÄÉ");
}

// Names a case-insensitive drive takes for one fold to one text; bytes that
// are not UTF-8 stay as they are, and names that differ otherwise stay apart.
TEST(CaseFolded, NamesThatADriveFoldsHaveOneForm) {
    EXPECT_EQ(case_folded("a001.mov"), case_folded("A001.MOV"));
    EXPECT_EQ(case_folded("A001/clip.mov"), "A001/CLIP.MOV");
    // The sharp s stands on both sides, so this says nothing about whether it equals "SS".
    EXPECT_EQ(case_folded("Ärger_ß.mov"), case_folded("äRGER_ß.MOV"));
    EXPECT_EQ(case_folded("δ.mxf"), case_folded("Δ.MXF"));
    EXPECT_NE(case_folded("a001.mov"), case_folded("a002.mov"));
    // The stray C3 does not swallow the letter after it: y is still folded.
    EXPECT_EQ(case_folded("x\xFF\xC3y"), "X\xFF\xC3Y");
    EXPECT_EQ(case_folded(""), "");
}

}  // namespace
}  // namespace korvel::text
