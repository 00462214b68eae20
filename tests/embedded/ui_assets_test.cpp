/*
 * Checks how the files of the interface are found, unpacked and typed, and how requests for
 * thumbnails and byte ranges are answered. Lookups run first on small tables made here and then on
 * the files embedded in the program, whose entry page goes on through contents() and mime_type().
 * Percent coding is tested by itself and then builds the request paths for resolve_asset_path,
 * which works on real folders and links in a temporary folder. Each test makes its own input and
 * the tables at file level are constant, so the tests do not depend on their order.
 */
#include "embedded/ui_assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "embedded/embedded.hpp"
#include "support/temp_dir.hpp"

namespace korvel::ui_assets {
namespace {

namespace fs = std::filesystem;

// Gives a view and copies nothing, so the characters must outlive the span. The callers here pass
// string literals or views of them, which last as long as the program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kIndex = "<!doctype html><html><body><div id=\"root\"></div></body></html>";
constexpr std::string_view kCss = "body{color:#fff}";

// The shape of a built interface: entry page, hashed bundle files, a site icon.
const std::array<AssetFile, 8> kFiles = {{
    {"/index.html", bytes_of(kIndex), kIndex.size(), false},
    {"/assets/index-gNP2gz_O.js", bytes_of("export{}"), 8, false},
    {"/assets/index-zDaw3SvK.css", bytes_of(kCss), kCss.size(), false},
    {"/assets/event-BQsaIrTM.js", bytes_of("1"), 1, false},
    {"/assets/index-CZnScWvs.js", bytes_of("2"), 1, false},
    {"/assets/index-Rt6L_lGp.js", bytes_of("3"), 1, false},
    {"/assets/index-BQuGSLQN.js", bytes_of("4"), 1, false},
    {"/korvel.svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), 40, false},
}};

// A request need not match a stored path exactly: a missing leading "/" is supplied, a trailing
// one dropped and ".html" tried as an ending. What still matches nothing gets the entry page, so
// that the interface can handle its own routes such as "/jobs". A missing script gets that page
// too, not a null pointer.
TEST(AssetTable, LookupAnswersEveryUnknownPathWithTheEntryPage) {
    const AssetTable table(kFiles);
    struct Case {
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},  // ".html" appended
        {"/assets/index-zDaw3SvK.css", "/assets/index-zDaw3SvK.css"},
        {"/assets/index-zDaw3SvK.css/", "/assets/index-zDaw3SvK.css"},  // trailing "/" dropped
        {"assets/event-BQsaIrTM.js", "/assets/event-BQsaIrTM.js"},
        {"/korvel.svg", "/korvel.svg"},
        {"/jobs", "/index.html"},  // a route of the interface
        {"/settings/email", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/ASSETS/index-zDaw3SvK.css", "/index.html"},  // exact, case-sensitive
        {"/../etc/passwd", "/index.html"},
    };
    for (const Case& c : cases) {
        const AssetFile* f = table.lookup(c.request);
        ASSERT_NE(f, nullptr) << c.request;
        EXPECT_EQ(f->path, c.answer) << c.request;
    }
}

// A folder's path finds the index.html inside it. The fallback needs "/index.html" in the table;
// without it an unknown path gives a null pointer, which callers have to expect.
TEST(AssetTable, DirectoryIndexAndMissingEntryPage) {
    const std::array<AssetFile, 2> files = {{
        {"/docs/index.html", bytes_of("docs"), 4, false},
        {"/app.js", bytes_of("x"), 1, false},
    }};
    const AssetTable table(files);
    ASSERT_NE(table.lookup("/docs"), nullptr);
    EXPECT_EQ(table.lookup("/docs")->path, "/docs/index.html");
    EXPECT_EQ(table.lookup("/elsewhere"), nullptr);  // no entry page at all
}

TEST(AssetTable, EmbeddedInterfaceDecompressesToAnHtmlEntryPage) {
    const AssetTable table(embedded::ui_files());
    const AssetFile* index = table.lookup("/");
    ASSERT_NE(index, nullptr);
    // The entry page is stored compressed, and plain_size is its length after decompression, which
    // contents() must reproduce exactly.
    EXPECT_TRUE(index->brotli);
    auto text = contents(*index);
    ASSERT_TRUE(text) << text.error().top_message();
    EXPECT_EQ(text->size(), index->plain_size);
    EXPECT_NE(text->find("<title>Korvel</title>"), std::string::npos);
    EXPECT_EQ(mime_type(index->path, *text), "text/html");

    // Only a copy of the entry is changed. With plain_size one too high, contents() has to report
    // an error instead of returning text of another length.
    AssetFile broken = *index;
    broken.plain_size += 1;  // the stored size no longer matches
    EXPECT_FALSE(contents(broken));
}

// A known extension decides alone and in either case, so those rows pass empty content. Without
// one the first bytes decide: leading blanks before the doctype are skipped, and the PNG signature
// is recognised. Anything else is application/octet-stream.
TEST(MimeType, ByExtensionThenByContent) {
    struct Case {
        const char* path;
        const char* content;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "", "text/html"},
        {"/assets/index-gNP2gz_O.js", "", "text/javascript"},
        {"/assets/x.MJS", "", "text/javascript"},
        {"/assets/index-zDaw3SvK.css", "", "text/css"},
        {"/korvel.svg", "", "image/svg+xml"},
        {"/thumb_1.jpg", "", "image/jpeg"},
        {"/a.png", "", "image/png"},
        {"/fonts/x.woff2", "", "font/woff2"},
        {"/page", "  <!DOCTYPE html><html>", "text/html"},
        {"/icon", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"/blob", "\x89PNG\r\n", "image/png"},
        {"/data.bin", "\x01\x02", "application/octet-stream"},
        {"/dir.v2/file", "", "application/octet-stream"},  // a dot in a folder is no extension
    };
    for (const Case& c : cases) EXPECT_EQ(mime_type(c.path, c.content), c.mime) << c.path;
    EXPECT_TRUE(is_html("text/html"));
    EXPECT_FALSE(is_html("text/css"));
}

TEST(PagePolicy, ScriptHashesJoinScriptSrc) {
    const std::string base = "default-src 'self'; script-src 'self'; frame-src 'none'";
    // With no hashes the policy comes back unchanged.
    EXPECT_EQ(page_policy(base, {}), base);
    // The entries already carry the single quotes the policy syntax needs; page_policy joins them
    // with blanks as they are.
    const std::array<std::string, 2> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    EXPECT_EQ(page_policy(base, hashes),
              "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; frame-src 'none'");
    // A policy without script-src gets one appended at its end, holding just the hashes.
    EXPECT_EQ(page_policy("default-src 'self'", hashes), "default-src 'self'; script-src 'sha256-AAA=' 'sha256-BBB='");
}

TEST(PercentCoding, RoundTripAndMalformedEscapes) {
    const std::string path = "/home/dit/Card A/thumb_01 (1)#%.jpg";
    const std::string encoded = percent_encode(path);
    // "/" is encoded as well, so a whole file path fits into one segment of a URL. Letters,
    // digits, "_", "." and parentheses stay as they are.
    EXPECT_EQ(encoded, "%2Fhome%2Fdit%2FCard%20A%2Fthumb_01%20(1)%23%25.jpg");
    auto decoded = percent_decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, path);
    // Hex digits are accepted in both cases, and the three decoded bytes together form one UTF-8
    // character.
    EXPECT_EQ(*percent_decode("%e4%B8%AD"), "\xe4\xb8\xad");
    EXPECT_FALSE(percent_decode("%2"));
    EXPECT_FALSE(percent_decode("abc%"));
    EXPECT_FALSE(percent_decode("%zz"));
    // An encoded NUL is refused although its hex is valid, since system calls would take it as the
    // end of the path.
    EXPECT_FALSE(percent_decode("a%00b"));
}

// The asset scope on real folders: only regular files strictly inside the
// canonical thumbnails folder.
TEST(AssetScope, OnlyFilesInsideTheThumbnailsFolder) {
    test::TempDir dir;
    const fs::path data = dir / "com.korvel.app";
    const fs::path thumbs = data / "thumbnails";
    test::write_file(thumbs / "thumb_a.jpg", "jpeg");
    test::write_file(thumbs / "clip one" / "thumb b.jpg", "jpeg");
    test::write_file(data / "thumbnails-old" / "thumb_c.jpg", "jpeg");
    test::write_file(data / "settings.json", "{}");
    test::write_file(data / "korvel.db", "db");
    test::write_file(data / ".smtp_credential", "secret");
    test::write_file(dir / "outside.jpg", "jpeg");
    // The links cover both directions: link-out.jpg leads out of the folder and link-in.jpg stays
    // within it. "up" points at the parent, so thumbs/up/settings.json names the settings file
    // through a path that looks as if it lay inside.
    fs::create_symlink(data / "settings.json", thumbs / "link-out.jpg");
    fs::create_symlink(thumbs / "thumb_a.jpg", thumbs / "link-in.jpg");
    fs::create_directory_symlink(data, thumbs / "up");
    fs::create_directory_symlink(thumbs, dir / "thumbs-alias");

    // The request's own "/" comes first, then the encoded absolute path, so a request starts with
    // "/%2F".
    auto url_path = [](const fs::path& p) { return "/" + percent_encode(p.string()); };
    struct Case {
        std::string request;
        bool served;
        const char* why;
    };
    // "." and ".." are refused as written, even where the path would end at a file that is served,
    // as in the "." row. "thumbnails-old" begins with the folder's name, so comparing plain text
    // prefixes would let it through; whole components must match.
    const Case cases[] = {
        {url_path(thumbs / "thumb_a.jpg"), true, "inside"},
        {url_path(thumbs / "clip one" / "thumb b.jpg"), true, "inside a sub-folder"},
        {url_path(thumbs / "link-in.jpg"), true, "a link that stays inside"},
        {url_path(dir / "thumbs-alias" / "thumb_a.jpg"), true, "through a link to the folder"},
        {"/" + (thumbs / "thumb_a.jpg").string(), true, "unencoded slashes"},
        {url_path(data / "settings.json"), false, "the settings file"},
        {url_path(data / "korvel.db"), false, "the database"},
        {url_path(data / ".smtp_credential"), false, "the legacy secret file"},
        {url_path(thumbs / ".." / "settings.json"), false, "a .. component"},
        {url_path(thumbs / "." / "thumb_a.jpg"), false, "a . component"},
        {url_path(data / "thumbnails-old" / "thumb_c.jpg"), false, "a sibling with a common prefix"},
        {url_path(thumbs / "link-out.jpg"), false, "a link out of the folder"},
        {url_path(thumbs / "up" / "settings.json"), false, "a folder link out of the folder"},
        {url_path(thumbs), false, "the folder itself"},
        {url_path(thumbs / "clip one"), false, "a sub-folder"},
        {url_path(thumbs / "missing.jpg"), false, "a missing file"},
        {url_path(dir / "outside.jpg"), false, "elsewhere"},
        {"/" + percent_encode("thumbnails/thumb_a.jpg"), false, "a relative path"},
        {"/%2", false, "a malformed escape"},
        {"/%2Fetc%2Fpasswd", false, "a system file"},
    };
    for (const Case& c : cases) {
        auto r = resolve_asset_path(thumbs, c.request);
        EXPECT_EQ(r.has_value(), c.served) << c.why << ": " << c.request;
    }
    // The answer is the link's target and not the link, so the caller opens the very file that was
    // checked.
    auto served = resolve_asset_path(thumbs, url_path(thumbs / "link-in.jpg"));
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, fs::canonical(thumbs / "thumb_a.jpg"));

    // No thumbnails folder yet: nothing is served.
    EXPECT_FALSE(resolve_asset_path(dir / "none", url_path(dir / "none" / "x.jpg")));
}

// The result has three states: an error when the range cannot be satisfied, an empty optional when
// the whole file is to be sent, and otherwise a first and last byte, both inclusive.
TEST(ByteRange, SingleRangesOfAFile) {
    struct Case {
        const char* header;
        std::uint64_t size;
        int kind;  // 0: whole file, 1: range, 2: not satisfiable
        std::uint64_t first, last;
    };
    // For 1000 bytes the last one is 999. "-100" means the final 100, so 1000 - 100 = 900 to 999;
    // "-5000" is held at 0, and an end of 5000 at 999. "1000-" starts past the end and "-0" asks
    // for no bytes, so both fail. Reversed, multiple, non-numeric or non-byte ranges are ignored
    // and give the whole file.
    const Case cases[] = {
        {"bytes=0-99", 1000, 1, 0, 99},   {"bytes=100-", 1000, 1, 100, 999},     {"bytes=-100", 1000, 1, 900, 999},
        {"bytes=-5000", 1000, 1, 0, 999}, {"bytes=900-5000", 1000, 1, 900, 999}, {"bytes=1000-", 1000, 2, 0, 0},
        {"bytes=-0", 1000, 2, 0, 0},      {"bytes=5-1", 1000, 0, 0, 0},          {"bytes=0-1,5-6", 1000, 0, 0, 0},
        {"items=0-1", 1000, 0, 0, 0},     {"bytes=x-1", 1000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto r = parse_byte_range(c.header, c.size);
        // A failed result holds no range to look at, so the checks below are skipped; first and
        // last are mere fillers in rows of kind 0 and 2.
        if (c.kind == 2) {
            EXPECT_FALSE(r) << c.header;
            continue;
        }
        ASSERT_TRUE(r) << c.header;
        EXPECT_EQ(r->has_value(), c.kind == 1) << c.header;
        if (c.kind == 1) {
            EXPECT_EQ((*r)->first, c.first) << c.header;
            EXPECT_EQ((*r)->last, c.last) << c.header;
        }
    }
}

}  // namespace
}  // namespace korvel::ui_assets
