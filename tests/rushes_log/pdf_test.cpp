// The PDF export, checked with poppler's and qpdf's own tools: fonts,
// metadata, structure, text order, pictures; the font choice over font
// folders made by the test; the size reduction on a crafted document.
#include "rushes_log/pdf/pdf_export.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "rushes_log/damaged_pictures.hpp"
#include "rushes_log/pdf/fonts.hpp"
#include "rushes_log/pdf/glyph_closure.hpp"
#include "rushes_log/pdf/size_reduction.hpp"
#include "rushes_log/sample_report.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

#include <qpdf/QPDF.hh>

namespace korvel::rushes_log::pdf {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "rushes_log";
// Only the start of a path: the style and ".ttf" are added where it is used, as in "Regular.ttf".
const std::string kLiberation = "/usr/share/fonts/truetype/liberation/LiberationSans-";
const std::string kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Runs a command and returns what it printed. A failure is recorded without stopping the test: the
// caller gets whatever was printed before an error exit, or an empty string if the command could
// not be run.
std::string tool(const std::vector<std::string>& argv) {
    auto out = subprocess::run_process(argv);
    EXPECT_TRUE(out && out->success()) << argv[0] << ": " << (out ? out->stderr_bytes : out.error().top_message());
    return out ? out->stdout_bytes : std::string();
}

// The fonts pdffonts lists: name, type, embedded.
struct ListedFont {
    std::string name;
    bool embedded;
};
// Reads the table pdffonts prints, one font to a line. Rows with fewer than seven words are
// skipped, which keeps the index from the end within range.
std::vector<ListedFont> fonts_of(const fs::path& pdf) {
    std::vector<ListedFont> out;
    std::istringstream lines(tool({"pdffonts", pdf.string()}));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (++n <= 2 || line.empty()) continue;  // the heading lines
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // name type [type...] encoding emb sub uni object ID
        if (w.size() < 7) continue;
        // The type can be several words, so the column is counted from the end. "Helvetica Type 1
        // WinAnsi no no no 8 0" has nine words, and index 9 - 5 = 4 is the first "no", the
        // embedded column.
        out.push_back({w[0], w[w.size() - 5] == "yes"});
    }
    return out;
}

// Returns the value of the first pdfinfo line that starts with the field and a colon, without its
// leading blanks, or an empty string if there is no such line. The colon keeps "Page" from
// matching "Pages".
std::string info_field(const fs::path& pdf, const std::string& field) {
    std::istringstream lines(tool({"pdfinfo", pdf.string()}));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field + ":")) {
            std::string v = line.substr(field.size() + 1);
            return v.substr(v.find_first_not_of(' '));
        }
    return {};
}

// Runs of white space as one blank.
std::string squeezed(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\f';
        // Skips a blank at the start or after another blank. "a \n b " becomes "a b ": leading
        // blanks vanish, but one at the end stays.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The text in drawing order, white space squeezed.
std::string text_of(const fs::path& pdf) { return squeezed(tool({"pdftotext", "-raw", pdf.string(), "-"})); }

// Each piece is found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& raw_pieces) {
    std::size_t at = 0;
    for (const std::string& raw : raw_pieces) {
        // The expected pieces are squeezed like the text itself; otherwise "Signature:  ___" with
        // its two blanks could not match.
        const std::string p = squeezed(raw);
        const std::size_t found = text.find(p, at);
        // A fatal failure leaves only this helper; the calling test goes on with its next check.
        ASSERT_NE(found, std::string::npos) << "\"" << p << "\" missing after offset " << at << " in:\n" << text;
        // The search resumes behind the match, so a piece listed twice must also occur twice in
        // the text.
        at = found + p.size();
    }
}

// Needs both a successful exit and the sentence qpdf prints when it found no errors. Returns
// false, without recording a failure, if qpdf could not be run, so callers wrap it in an
// expectation.
bool qpdf_check_clean(const fs::path& pdf) {
    auto out = subprocess::run_process({"qpdf", "--check", pdf.string()});
    return out && out->success() && out->stdout_bytes.find("No syntax or stream encoding errors") != std::string::npos;
}

// Looks at names in this one folder, not in folders below it.
void expect_no_temporary_files(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Each test gets its own empty folder. `target` is built from `dir`, so the two must stay in this
// order.
class RushesLogPdf : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path target = dir / "rushes.pdf";

    RushesLogReport with_thumbnail() {
        RushesLogReport r = test::sample_report();
        // copy_file throws if the destination exists, so this helper can run only once in a test;
        // reuse its report instead.
        fs::copy_file(kFixtures / "thumb.jpg", dir / "thumb.jpg");
        r.entries[0].thumbnail_path = (dir / "thumb.jpg").string();
        return r;
    }
    // Exports under `name` in the test's folder and checks for leftover working files after each
    // export. It returns the path even when the export failed, so the checks that follow may then
    // fail as well. Distinct names let a test keep several documents side by side.
    fs::path export_to(const RushesLogReport& r, const ReportLocale& locale, const std::string& name = "rushes.pdf") {
        const fs::path out = dir / name;
        auto written = export_pdf_localized(r, out, locale);
        EXPECT_TRUE(written) << written.error().chain();
        expect_no_temporary_files(dir.path());
        return out;
    }
};

TEST_F(RushesLogPdf, EnglishUsesTheStandardFacesAndReadsInOrder) {
    const fs::path pdf = export_to(with_thumbnail(), ReportLocale::english());
    const auto fonts = fonts_of(pdf);
    ASSERT_FALSE(fonts.empty());
    // The standard PDF faces are supplied by the viewer, so a font program in the file would mean
    // that the wrong path was taken for plain Latin text.
    for (const ListedFont& f : fonts) {
        EXPECT_TRUE(f.name == "Helvetica" || f.name == "Helvetica-Bold") << f.name;
        EXPECT_FALSE(f.embedded) << f.name;
    }
    EXPECT_EQ(info_field(pdf, "Title"), "Korvel - Offload Verification Report - 2025-03-01");
    // A4 in points: 210 mm / 25.4 x 72 = 595.276 and 297 mm / 25.4 x 72 = 841.89.
    EXPECT_EQ(info_field(pdf, "Page size"), "595.276 x 841.89 pts (A4)");
    EXPECT_TRUE(qpdf_check_clean(pdf));

    // The pieces follow the page from title and summary through the table and the entry details to
    // the sign-off. Words that wrap in a narrow column, such as "A001,", are listed in parts.
    expect_in_order(text_of(pdf),
                    {"Korvel - Offload Verification Report",
                     "Shoot Date: 2025-03-01",
                     "Generated: 2025-03-01 20:15:00",
                     "Summary",
                     "Total Reels: 2   |   Total Clips: 5   |   Total Files: 5   |   Total Size: 3.0 GB",
                     "Media Type Breakdown: Video 2 / Audio 1 / Images 0 / Other 2",
                     "Cameras Used: ARRI, Sony",
                     "Total Duration: 1h 2m",
                     "Thumbnail",
                     "Reel",
                     "Camera",
                     "Frame Rate",
                     "A001,",
                     "ARRI",
                     "3.0 GB",
                     "Verified",
                     "Yes",
                     "Generated",
                     "prores",
                     "25",
                     "Sony FX6",
                     "Partial",
                     "No",
                     "Entries",
                     "Reel: A001, \"B\"   |   Completed: 3   |   Failed: 0 / Source Release: Safe to release source",
                     "Source: /media/card/A001",
                     "Destinations: /mnt/a/Day1; /mnt/b/Day1",
                     "Media Type Breakdown: Video 2 / Audio 1 / Images 0 / Other 0",
                     "Source Release: Keep source mounted",
                     "Sign-Off",
                     "Korvel Name: _________________________________     Date: ____________",
                     "Signature:  _________________________________",
                     "Notes: _______________________________________________________________",
                     "Generated by Korvel - Professional Card Offload Engine"});
}

TEST_F(RushesLogPdf, ChineseEmbedsOneCjkFontAndKeepsItsTitle) {
    const fs::path pdf = export_to(with_thumbnail(), ReportLocale::chinese());
    const auto fonts = fonts_of(pdf);
    ASSERT_EQ(fonts.size(), 1u);  // no bold in Chinese: only the regular face, the Chinese font
    EXPECT_TRUE(fonts[0].embedded);
    EXPECT_NE(fonts[0].name.find("WenQuanYi"), std::string::npos) << fonts[0].name;
    // The title lies in the document's metadata, apart from the drawn text, so its Chinese
    // characters need a check of their own.
    EXPECT_EQ(info_field(pdf, "Title"), "Korvel - 拷卡校验报告 - 2025-03-01");
    EXPECT_TRUE(qpdf_check_clean(pdf));
    // The list leaves out parts of the report on purpose of order only: a piece may follow the one
    // before it at any distance.
    expect_in_order(text_of(pdf), {"Korvel - 拷卡校验报告",
                                   "拍摄日期: 2025-03-01",
                                   "汇总",
                                   "总卷数: 2",
                                   "使用相机: ARRI, Sony",
                                   "缩略图",
                                   "卷名",
                                   "已验证",
                                   "是",
                                   "已生成",
                                   "部分完成",
                                   "否",
                                   "部分",
                                   "任务明细",
                                   "源盘释放: 可释放源盘",
                                   "源盘释放: 继续保留源盘",
                                   "签字确认",
                                   "Korvel 姓名",
                                   "签名",
                                   "备注",
                                   "由 Korvel 生成 - 专业拷卡校验工具"});
}

TEST_F(RushesLogPdf, NoEntriesAndNoCameras) {
    // Only the two dates are set; the counts, the entries and the cameras keep their default
    // values.
    RushesLogReport empty;
    empty.shoot_date = "2025-03-02";
    empty.generated_at = "2025-03-02 08:00:00";
    const std::string text = text_of(export_to(empty, ReportLocale::english()));
    // Without cameras the whole line is left out, label included.
    EXPECT_EQ(text.find("Cameras Used"), std::string::npos);
    expect_in_order(text, {"Total Reels: 0", "Media Type Breakdown: Video 0", "Total Duration: 0s", "Thumbnail",
                           "Frame Rate", "Entries", "Sign-Off", "Korvel Name"});
    // Nothing between the table header and the detail heading, nor between
    // that heading and the sign-off.
    EXPECT_NE(text.find("Frame Rate Entries Sign-Off Korvel Name"), std::string::npos) << text;
}

TEST_F(RushesLogPdf, ThumbnailsScaledToTheirColumnOrADash) {
    RushesLogReport r = with_thumbnail();
    // The copy is made while the first entry still names the JPEG; the second and third entries
    // then get their own paths below.
    r.entries.push_back(r.entries[0]);
    fs::copy_file(kFixtures / "thumb_alpha.png", dir / "alpha.png");
    r.entries[1].thumbnail_path = (dir / "alpha.png").string();  // alpha channel: a dash
    r.entries[2].thumbnail_path = (dir / "deleted.jpg").string();
    const fs::path pdf = export_to(r, ReportLocale::english());

    // One picture: the JPEG, 480 pixels scaled down into the 24 mm column
    // (about 508 pixels per inch instead of 300), the aspect kept.
    std::istringstream lines(tool({"pdfimages", "-list", pdf.string()}));
    std::vector<std::vector<std::string>> images;
    std::string line;
    // Counts the lines so that the two heading lines are passed over; every further line is one
    // picture, split into its columns.
    for (int n = 0; std::getline(lines, line);)
        if (++n > 2) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            images.push_back(w);
        }
    // Must hold before the indexing below, since a document without pictures gives an empty list.
    ASSERT_EQ(images.size(), 1u);
    // Columns 3 and 4 of pdfimages -list are width and height in pixels, 12 and 13 the horizontal
    // and vertical resolution.
    EXPECT_EQ(images[0][3], "480");
    EXPECT_EQ(images[0][4], "270");
    const int x_ppi = std::stoi(images[0][12]), y_ppi = std::stoi(images[0][13]);
    // One point is 25.4 / 72 = 0.353 mm, which leaves 23.647 mm or 0.931 inch for the picture: 480
    // / 0.931 is about 515.6. The tolerance of 2 covers the rounding to whole numbers.
    EXPECT_NEAR(x_ppi, 480 / ((24.0 - 25.4 / 72) / 25.4), 2);  // the column less its padding
    // Equal resolution both ways means that the picture was not stretched.
    EXPECT_EQ(x_ppi, y_ppi);
    // The dash stands in the thumbnail column, so it comes right before the reel name in the
    // second and third rows. The first row shows its picture instead.
    expect_in_order(text_of(pdf), {"Thumbnail", "A001", "- B X Y", "- A001", "Entries"});
}

// The pictures pdfimages lists in a document.
std::size_t picture_count(const fs::path& pdf) {
    std::istringstream lines(tool({"pdfimages", "-list", pdf.string()}));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    // Fewer than two lines means no table was printed. Testing first keeps the unsigned
    // subtraction from wrapping round to a huge count.
    return n >= 2 ? n - 2 : 0;  // the heading lines
}

TEST_F(RushesLogPdf, DamagedPicturesGiveADashAndNeverStopTheProgram) {
    for (const test::DamagedPicture& d : test::damaged_pictures(kFixtures)) {
        // Adds the name of the damaged file to each failure in this round of the loop.
        SCOPED_TRACE(d.name);
        RushesLogReport r = test::sample_report();
        test::write_file(dir / d.name, d.bytes);
        r.entries[0].thumbnail_path = (dir / d.name).string();
        // Every damaged picture gets a document of its own, so one round cannot pass on the output
        // of another.
        const fs::path pdf = export_to(r, ReportLocale::english(), d.name + ".pdf");
        // Stops the test before the poppler and qpdf tools are run on a file that is not there.
        ASSERT_TRUE(fs::exists(pdf));
        EXPECT_EQ(picture_count(pdf), 0u);
        // The dash shows that the cell was filled in its place and the row carried on, not merely
        // that the picture is absent.
        expect_in_order(text_of(pdf), {"Thumbnail", "- A001", "Entries"});
        EXPECT_TRUE(qpdf_check_clean(pdf));
    }
    // A good PNG without alpha still comes out as a picture.
    RushesLogReport r = test::sample_report();
    fs::copy_file(kFixtures / "thumb_rgb.png", dir / "good.png");
    r.entries[0].thumbnail_path = (dir / "good.png").string();
    EXPECT_EQ(picture_count(export_to(r, ReportLocale::english(), "good.pdf")), 1u);
}

TEST_F(RushesLogPdf, TableColumnsFitTheirWordsAndWrapOnlyBetweenThem) {
    RushesLogReport r = test::sample_report();
    // Long values in neighbouring columns compete for the same page width, which is what could
    // force a break inside a word.
    r.entries[0].resolution = "1920x1080";
    r.entries[0].codec = "Apple ProRes 422 HQ";
    r.entries[0].frame_rate = "23.976";
    r.entries[1].resolution = "4096x2160";
    r.entries[1].camera_brand = "Blackmagic";
    r.entries[1].camera_model = "URSA Mini Pro 12K";
    r.entries[1].proxy_status = ProxyStatus::Generated;
    const std::string text = text_of(export_to(r, ReportLocale::english()));
    // Every header and every value whole: lines part only at blanks, or
    // after the "x" of a picture size.
    expect_in_order(text, {"Thumbnail", "Reel", "Camera", "Clips", "Files", "Size", "Status", "MHL", "Proxy",
                           "Resolution", "Codec", "Frame Rate"});
    // The text was squeezed, so a word broken over two lines would contain a blank and would not
    // be found.
    for (const char* whole :
         {"Blackmagic", "URSA", "Mini", "Pro", "12K", "Generated", "Verified", "Partial", "ProRes", "23.976", "3.0 GB"})
        EXPECT_NE(text.find(whole), std::string::npos) << whole << " in:\n" << text;
    for (const char* size : {"1920x", "4096x"}) {
        const std::size_t at = text.find(size);
        ASSERT_NE(at, std::string::npos) << size << " in:\n" << text;
        // Steps over the five characters of "1920x" or "4096x" and takes the next five. An
        // unbroken size gives "1080" at the start; one that wrapped after the "x" gives " 1080",
        // its line break squeezed to a blank.
        const std::string rest = text.substr(at + 5, 5);
        EXPECT_TRUE(rest.starts_with("1080") || rest.starts_with(" 1080") || rest.starts_with("2160") ||
                    rest.starts_with(" 2160"))
            << size << rest;
    }
}

TEST_F(RushesLogPdf, LongWordsAreBrokenAndTooTallElementsRefused) {
    RushesLogReport r = test::sample_report();
    // 400 characters without a blank cannot fit on one line, so the layout has to break inside the
    // word.
    const std::string long_path = "/media/" + std::string(400, 'x') + "/CARD";
    r.entries[0].source_path = long_path;
    r.entries[0].reel_name = std::string(60, 'R');
    // Takes the raw output instead of text_of, which would turn each line break into a blank.
    // Dropping the line breaks below puts the broken word together again.
    const std::string text = tool({"pdftotext", "-raw", export_to(r, ReportLocale::english()).string(), "-"});
    std::string joined;
    for (char c : text)
        if (c != '\n') joined += c;
    // No blank after the colon: the path starts on a new line, and the break between the two was
    // dropped with the others.
    EXPECT_NE(joined.find("Source:" + long_path), std::string::npos) << text;  // broken, not refused

    // A single element higher than an empty page would not fit on the next page either, so the
    // export has to give up instead of starting page after page.
    fs::copy_file(kFixtures / "tall.jpg", dir / "tall.jpg");
    r.entries[0].thumbnail_path = (dir / "tall.jpg").string();
    const fs::path tall = dir / "tall.pdf";
    auto refused = export_pdf_localized(r, tall, ReportLocale::english());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top_message(), "Failed to render PDF to \"" + tall.string() + "\"");
    // Checked first because the next line reads through the pointer.
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->message(), "Could not fit an element on a new page");
    EXPECT_FALSE(fs::exists(tall));
    expect_no_temporary_files(dir.path());
}

TEST_F(RushesLogPdf, FailuresLeaveNoFileUnderTheTarget) {
    const fs::path missing = dir / "no-such-folder" / "r.pdf";
    auto r = export_pdf_localized(test::sample_report(), missing, ReportLocale::english());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "Failed to render PDF to \"" + missing.string() + "\"");

    // A document that cannot be laid out leaves the earlier export as it was.
    RushesLogReport odd = test::sample_report();
    fs::copy_file(kFixtures / "tall.jpg", dir / "tall.jpg");
    odd.entries[0].thumbnail_path = (dir / "tall.jpg").string();
    // Stands for an export from before. Its text must survive, so the target may be replaced only
    // once the new document has been laid out completely.
    test::write_file(target, "earlier export");
    auto refused = export_pdf_localized(odd, target, ReportLocale::english());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top_message(), "Failed to render PDF to \"" + target.string() + "\"");
    EXPECT_EQ(test::read_file(target), "earlier export");
    expect_no_temporary_files(dir.path());
}

TEST_F(RushesLogPdf, NamesOutsideTheStandardFacesEmbedAUnicodeFontForThem) {
    // The names call for different fonts: "Ł" and "ź" are Latin letters outside the standard
    // faces' encoding, and "卷" needs the CJK font. "Día→2/卷 A" mixes several kinds in one value.
    RushesLogReport r = test::sample_report();
    r.entries[0].reel_name = "Łódź";
    r.entries[0].source_path = "/media/Día→2/卷 A";
    r.entries[1].reel_name = "卷 A";
    r.summary.cameras_used = {"ARRI", "Łódź Cam"};
    const fs::path pdf = export_to(r, ReportLocale::english());
    const std::string text = text_of(pdf);
    for (const char* shown : {"Łódź", "Día→2", "卷 A", "Łódź Cam"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in:\n" << text;
    // Checks the names first in the table, behind the dash for the thumbnail, and then in the
    // entry details.
    expect_in_order(text, {"Thumbnail", "- Łódź", "- 卷 A", "Reel: Łódź", "Source: /media/Día→2/卷 A"});
    // The standard faces stay for what they can show; a Latin and a CJK
    // subset are embedded for the rest.
    std::set<std::string> standard, embedded;
    // Each listed font goes into one of two sets by whether it is embedded; a set also folds
    // repeated names into one.
    for (const ListedFont& f : fonts_of(pdf)) (f.embedded ? embedded : standard).insert(f.name);
    EXPECT_TRUE(standard.contains("Helvetica")) << fonts_of(pdf).size();
    EXPECT_TRUE(standard.contains("Helvetica-Bold"));
    bool latin = false, cjk = false;
    for (const std::string& name : embedded) {
        // Searched for as a part of the name, because an embedded subset carries a prefix of six
        // letters and a plus sign in front.
        latin = latin || name.find("LiberationSans") != std::string::npos;
        cjk = cjk || name.find("WenQuanYi") != std::string::npos;
    }
    EXPECT_TRUE(latin && cjk) << fmt::format("{}", fmt::join(embedded, ", "));
    EXPECT_TRUE(qpdf_check_clean(pdf));

    // Text the standard faces can show embeds nothing.
    for (const ListedFont& f : fonts_of(export_to(test::sample_report(), ReportLocale::english(), "plain.pdf")))
        EXPECT_FALSE(f.embedded) << f.name;
}

// ---- font choice over folders the test builds

class PdfFonts : public ::testing::Test {
protected:
    test::TempDir dir;

    // Copies Liberation files into a folder and returns their paths in the order regular, bold,
    // italic, bold italic. A style switched off is not copied, yet its path is still in the set,
    // so the set names a file that does not exist.
    LatinSet set_in(const std::string& folder, bool italic = true, bool bold_italic = true) {
        fs::create_directories(dir / folder);
        LatinSet s;
        const char* styles[4] = {"Regular", "Bold", "Italic", "BoldItalic"};
        for (int i = 0; i < 4; ++i) {
            const fs::path p = dir / folder / (std::string("LiberationSans-") + styles[i] + ".ttf");
            // Regular and bold are copied in every case; the flags govern only index 2 and index
            // 3.
            if ((i == 2 && italic) || (i == 3 && bold_italic) || i < 2)
                fs::copy_file(kLiberation + styles[i] + ".ttf", p);
            s[static_cast<std::size_t>(i)] = p.string();
        }
        return s;
    }
    // Gives a path that exists but cannot be loaded, to tell a check for existence from a real
    // attempt to load the font.
    std::string garbage(const std::string& name) {
        test::write_file(dir / name, "not a font at all");
        return (dir / name).string();
    }
};

TEST_F(PdfFonts, CompleteSetsGiveStandardFacesAndIncompleteOnesAreEmbedded) {
    FontSources s;
    const LatinSet partial = set_in("partial", false);
    const LatinSet complete = set_in("complete");
    // The incomplete set comes first, yet the complete one must win: all sets are tried for
    // standard faces before an incomplete one is accepted for embedding.
    s.latin = {partial, complete};
    auto f = choose_font_family(false, s);
    ASSERT_TRUE(f) << f.error().chain();
    EXPECT_EQ(f->regular, (FontFace{"Helvetica", complete[0]}));
    EXPECT_EQ(f->bold_italic, (FontFace{"Helvetica-BoldOblique", complete[3]}));

    s.latin = {partial};  // pass B: embedded, the italic copied from the regular face
    f = choose_font_family(false, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->regular, (FontFace{"", partial[0]}));
    EXPECT_EQ(f->italic, (FontFace{"", partial[0]}));
    // The bold italic file is there, so it is used as it is; only the missing italic is replaced.
    EXPECT_EQ(f->bold_italic, (FontFace{"", partial[3]}));

    // Three good files and one that does not load make this set no better than an incomplete one,
    // so the choice goes on to the next set and embeds it.
    LatinSet broken = complete;
    broken[2] = garbage("broken-italic.ttf");  // exists but does not load
    s.latin = {broken, partial};
    f = choose_font_family(false, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->regular, (FontFace{"", partial[0]}));
}

TEST_F(PdfFonts, FoldersAreTheLastLatinResort) {
    FontSources s;
    set_in("folder");
    // The first folder does not exist and has to be passed over without an error.
    s.latin_folders = {(dir / "missing").string(), (dir / "folder").string()};
    auto f = choose_font_family(false, s);
    ASSERT_TRUE(f);
    // Faces found through a folder are embedded, even though this folder holds all four styles.
    EXPECT_TRUE(f->regular.embedded());
    EXPECT_EQ(f->bold.file, dir / "folder" / "LiberationSans-Bold.ttf");

    // Now no source of any kind is left, which is the one case here where the choice itself fails.
    s.latin_folders.clear();
    auto none = choose_font_family(false, s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().top_message(), "Cannot generate PDF: no suitable font found on this system");
    EXPECT_EQ(none.error().cause()->message(), "No suitable font found for PDF generation");
}

TEST_F(PdfFonts, ChineseFontFirstThatLoadsWithTheLatinFacesBeside) {
    FontSources s;
    // Three candidates in order: a path without a file, a file that does not load, and a real
    // font. The third must be taken.
    s.chinese = {(dir / "absent.ttc").string(), garbage("cff-like.otf"), kMicroHei};
    s.latin = {set_in("latin")};
    auto f = choose_font_family(true, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->regular, (FontFace{"", kMicroHei}));
    // A Latin family is at hand, so only the regular face becomes the Chinese font and bold keeps
    // its standard name.
    EXPECT_EQ(f->bold.standard, "Helvetica-Bold");

    s.latin.clear();  // no Latin family: the Chinese font for every face
    f = choose_font_family(true, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bold, (FontFace{"", kMicroHei}));
    EXPECT_EQ(f->bold_italic, (FontFace{"", kMicroHei}));

    // Every face the Chinese font: its program is written once.
    test::TempDir out;
    auto written = export_pdf_with_fonts(test::sample_report(), out / "zh.pdf", ReportLocale::chinese(), *f);
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(fonts_of(out / "zh.pdf").size(), 1u);
}

TEST_F(PdfFonts, ChineseWithoutAChineseFontCannotShowItsLabels) {
    FontSources s;
    s.chinese = {(dir / "absent.ttc").string()};
    s.latin = {set_in("latin")};
    // The choice succeeds with Latin faces alone. The lack shows only when the Chinese labels are
    // to be drawn, so the error must come from the export below.
    auto f = choose_font_family(true, s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->regular.standard, "Helvetica");
    auto r = export_pdf_with_fonts(test::sample_report(), dir / "zh.pdf", ReportLocale::chinese(), *f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "Failed to render PDF to \"" + (dir / "zh.pdf").string() + "\"");
    // A document with labels it cannot show must not be left on disk.
    EXPECT_FALSE(fs::exists(dir / "zh.pdf"));
}

// ---- completing embedded glyph subsets

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}

// A TrueType program with the glyphs given (bytes each), short offsets.
std::string tiny_font(const std::vector<std::string>& glyphs) {
    std::string glyf, loca;
    for (const std::string& g : glyphs) {
        // Short offsets are stored halved, so each glyph must have an even length. A first glyph
        // of 12 bytes puts the second at 6.
        put16(loca, static_cast<unsigned>(glyf.size() / 2));
        glyf += g;
    }
    // The table has one offset more than there are glyphs; the last one marks the end of the last
    // glyph.
    put16(loca, static_cast<unsigned>(glyf.size() / 2));
    // The offset format is a field of this table, and zero there means short offsets, in line with
    // the halving above.
    std::string head(54, '\0');
    std::string maxp(6, '\0');
    // The glyph count is a 16-bit number in bytes 4 and 5. Only the low byte is set, which limits
    // this helper to 255 glyphs.
    maxp[5] = static_cast<char>(glyphs.size());
    // The map keeps the tags sorted, the order a TrueType table directory needs.
    const std::map<std::string, std::string> tables{{"glyf", glyf}, {"head", head}, {"loca", loca}, {"maxp", maxp}};
    std::string out = std::string("\0\1\0\0", 4);
    put16(out, static_cast<unsigned>(tables.size()));
    out += std::string(6, '\0');
    std::string body;
    // Offsets count from the start of the file: a header of 12 bytes and four records of 16 put
    // the first table at 76.
    const std::size_t start = 12 + 16 * tables.size();
    for (const auto& [tag, data] : tables) {
        out += tag;
        // Four bytes for the table's checksum, left at zero.
        out += std::string(4, '\0');
        const std::size_t at = start + body.size();
        put16(out, static_cast<unsigned>(at >> 16));
        put16(out, static_cast<unsigned>(at & 0xFFFF));
        // Upper half of the 32-bit length, so a table must stay below 65536 bytes.
        put16(out, 0);
        put16(out, static_cast<unsigned>(data.size()));
        body += data;
    }
    return out + body;
}

// A composite glyph naming `parts` (byte arguments, no scale).
std::string composite(const std::vector<unsigned>& parts) {
    // A contour count of -1, written FF FF, marks a composite glyph; the eight zero bytes are its
    // bounding box.
    std::string g = std::string("\xFF\xFF", 2) + std::string(8, '\0');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Flag 0x0020 says that another component follows, so every part but the last carries it.
        // The zero flags otherwise mean two one-byte arguments, the two bytes added below.
        put16(g, i + 1 < parts.size() ? 0x0020 : 0);
        put16(g, parts[i]);
        g += std::string(2, '\0');
    }
    return g;
}

TEST(PdfGlyphSubsets, AFaceIsCompletedOnlyFromItsOwnFile) {
    // The regular and the bold file have as many glyphs; only the outlines
    // tell them apart.
    const std::string regular = test::read_file(kLiberation + "Regular.ttf");
    const std::string bold = test::read_file(kLiberation + "Bold.ttf");
    // A complete font counts as a subset of itself and is accepted.
    EXPECT_TRUE(complete_glyph_subset(regular, regular));
    EXPECT_FALSE(complete_glyph_subset(regular, bold));
    EXPECT_FALSE(complete_glyph_subset(bold, regular));
}

TEST(PdfGlyphSubsets, ComponentsOfComponentsAreKept) {
    // One contour and ten filler bytes: not a drawable outline, only content to compare and copy.
    // The length of 12 is even, as short offsets require.
    const std::string simple = std::string("\0\1", 2) + std::string(10, '\x11');
    // Glyph 1 is built from glyph 2, itself built from glyphs 3 and 4; glyph
    // 5 is unused.
    const std::string original = tiny_font({simple, composite({2}), composite({3, 4}), simple, simple, simple});
    // The library's cut: glyph 1 and its first-level component only.
    const std::string cut = tiny_font({simple, composite({2}), composite({3, 4}), "", "", ""});

    auto completed = complete_glyph_subset(cut, original);
    ASSERT_TRUE(completed) << completed.error().top_message();
    // Read the rebuilt loca (long offsets) back: glyphs 0 to 4 have bytes, 5 none.
    const std::size_t n = static_cast<unsigned char>((*completed)[5]);
    std::map<std::string, std::pair<std::size_t, std::size_t>> dir;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string rec = completed->substr(12 + 16 * i, 16);
        const auto word = [&](std::size_t at) {
            std::size_t v = 0;
            // Puts four bytes together, highest first. The cast to unsigned char keeps a byte from
            // 0x80 up from being taken as negative.
            for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(rec[at + k]);
            return v;
        };
        // A record holds tag, checksum, offset and length, four bytes each, so offset and length
        // start at 8 and 12.
        dir[rec.substr(0, 4)] = {word(8), word(12)};
    }
    const std::string loca = completed->substr(dir["loca"].first, dir["loca"].second);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i + 4 <= loca.size(); i += 4) {
        std::size_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(loca[i + k]);
        offsets.push_back(v);
    }
    // Six glyphs need seven offsets; the loop below reads up to index 5 and the last check index
    // 6.
    ASSERT_EQ(offsets.size(), 7u);
    // A glyph's length is the distance to the next offset, so a growing offset means that it has
    // content.
    for (std::size_t g = 0; g < 5; ++g) EXPECT_GT(offsets[g + 1], offsets[g]) << "glyph " << g;
    // Equal offsets mean an empty glyph: the unused one must not be brought back.
    EXPECT_EQ(offsets[6], offsets[5]) << "glyph 5";

    // Two glyphs against six: the original cannot be the font the subset was cut from.
    EXPECT_FALSE(complete_glyph_subset(cut, tiny_font({simple, simple})));  // another font
}

// ---- size reduction on a crafted document

// A document with a font program at objects 12 and 7 (same bytes, told apart
// by a marker in their dictionaries) and two identical streams without
// "Length1".
std::string crafted_pdf() {
    // Keyed by object number, so object 7 is written before object 12 although the first font
    // refers to 12. Number 9 is left out, which gives the renumbering a gap to close. Each /Length
    // must equal the stream's bytes: 16 for the font program, 5 for "SAME!".
    std::map<int, std::string> objects{
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3,
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /Font << /F1 4 0 R /F2 5 0 R >> "
         "/XObject << /X1 10 0 R /X2 11 0 R >> >> >>"},
        {4, "<< /Type /Font /Subtype /TrueType /BaseFont /A /FontDescriptor 6 0 R >>"},
        {5, "<< /Type /Font /Subtype /TrueType /BaseFont /B /FontDescriptor 8 0 R >>"},
        {6, "<< /Type /FontDescriptor /FontName /A /FontFile2 12 0 R >>"},
        {8, "<< /Type /FontDescriptor /FontName /B /FontFile2 7 0 R >>"},
        {7, "<< /Length 16 /Length1 16 /Marker 7 >>\nstream\nFONTPROGRAMBYTES\nendstream"},
        {12, "<< /Length 16 /Length1 16 /Marker 12 >>\nstream\nFONTPROGRAMBYTES\nendstream"},
        {10, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length 5 >>\nstream\nSAME!\nendstream"},
        {11, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length 5 >>\nstream\nSAME!\nendstream"},
    };
    std::string pdf = "%PDF-1.4\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [n, body] : objects) {
        // The offset is taken before the object is appended, as the cross-reference table must
        // point at its first byte.
        offsets[n] = pdf.size();
        pdf += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Thirteen entries, 0 to 12, with entry 0 as the head of the free list.
    pdf += "xref\n0 13\n0000000000 65535 f \n";
    for (int n = 1; n <= 12; ++n) {
        char line[32];
        // Each entry must be exactly 20 bytes, hence the blank before the line end. A number
        // without an object, here 9, gets a free entry instead.
        if (offsets.contains(n)) std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        else std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        pdf += line;
    }
    pdf += "trailer\n<< /Size 13 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

TEST(PdfSizeReduction, IdenticalFontProgramsMergeIntoTheFirst) {
    auto reduced = reduce_pdf(crafted_pdf());
    ASSERT_TRUE(reduced) << reduced.error().top_message();

    QPDF pdf;
    // QPDF reads from this buffer without copying it, so `reduced` has to outlive `pdf`.
    pdf.processMemoryFile("reduced", reduced->data(), reduced->size());
    int programs = 0, forms = 0;
    std::set<QPDFObjGen> kept;
    for (QPDFObjectHandle& obj : pdf.getAllObjects()) {
        if (!obj.isStream()) continue;
        // "Length1", the length of an uncompressed font program, tells the font streams from the
        // two form streams.
        if (obj.getDict().hasKey("/Length1")) {
            ++programs;
            // The marker shows which of the two copies survived: the one with the lower object
            // number, not the one the first font named.
            EXPECT_EQ(obj.getDict().getKey("/Marker").getIntValue(), 7);
            kept.insert(obj.getObjGen());
        } else {
            ++forms;
        }
    }
    EXPECT_EQ(programs, 1);
    EXPECT_EQ(forms, 2);  // without "Length1": never merged
    QPDFObjectHandle page = pdf.getAllPages().at(0);
    QPDFObjectHandle fonts = page.getKey("/Resources").getKey("/Font");
    // Follows both fonts through their descriptors to the program. The second copy may be dropped
    // only if each reference to it now leads to the kept object.
    for (const char* f : {"/F1", "/F2"})
        EXPECT_TRUE(kept.contains(fonts.getKey(f).getKey("/FontDescriptor").getKey("/FontFile2").getObjGen())) << f;

    // Renumbered consecutively from 1.
    int highest = 0;
    for (QPDFObjectHandle& obj : pdf.getAllObjects()) highest = std::max(highest, obj.getObjectID());
    // If the highest number equals the count of objects, the numbers run from 1 without a gap; the
    // dropped copy and the missing 9 would otherwise leave holes.
    EXPECT_EQ(static_cast<std::size_t>(highest), pdf.getAllObjects().size());

    // Input that does not parse as a PDF has to come back as an error, not as an exception or an
    // unchanged copy.
    EXPECT_FALSE(reduce_pdf("not a pdf"));
}

}  // namespace
}  // namespace korvel::rushes_log::pdf
