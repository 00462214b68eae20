// The XLSX export, read back with openpyxl: sheet name, formats by row,
// widths, heights, the thumbnail in its cell and the totals block.
#include "rushes_log/excel.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "rushes_log/damaged_pictures.hpp"
#include "rushes_log/sample_report.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace korvel::rushes_log {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "rushes_log";

// Runs the Python reader on the saved workbook and parses the JSON it prints. If the reader cannot
// run, exits with an error or prints something that does not parse, the failure is recorded and an
// empty object returned, so a test should assert on a key it needs before relying on the rest.
json::Json read_back(const fs::path& xlsx) {
    const fs::path script = fs::path(KORVEL_SOURCE_DIR) / "tests" / "rushes_log" / "read_xlsx.py";
    auto out = subprocess::run_process({"/usr/bin/python3", script.string(), xlsx.string()});
    // The message comes from the reader's error output if it ran, and from the result's own error
    // if it could not be run at all.
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error().top_message());
    if (!out || !out->success()) return json::Json::object();
    auto parsed = json::parse(out->stdout_bytes);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Json::object();
}

// GoogleTest builds a new fixture for each test, so the folder starts out empty and no workbook
// passes from one test to another. `dir` must stay declared before `target`, whose initialiser
// uses it.
class RushesLogXlsx : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path target = dir / "rushes.xlsx";

    // Exports to the one shared target, so a second call in a test writes over the first workbook
    // and only the JSON returned earlier still describes it.
    json::Json export_and_read(const RushesLogReport& report, const ReportLocale& locale = ReportLocale::english()) {
        auto written = excel::export_xlsx_localized(report, target, locale);
        // The message after the macro is evaluated only when the expectation fails, so error() is
        // not called on a success.
        EXPECT_TRUE(written) << written.error().top_message();
        // A working file left behind by the writer would show up in this scan. Pictures that a
        // test puts in the folder must therefore have neither "tmp" nor "draft" in their names.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name.find("tmp") == std::string::npos && name.find("draft") == std::string::npos) << name;
        }
        return written ? read_back(target) : json::Json::object();
    }

    // A third, plain entry after the sample's two, with a thumbnail.
    RushesLogReport three_entries() {
        RushesLogReport r = test::sample_report();
        RushesLogEntry c = r.entries.front();
        c.reel_name = "C003";
        // Just under the half, so it must round down to 12.2, where the 12.25 of the first entry
        // rounds up to 12.3.
        c.avg_speed_mbps = 12.24;
        fs::copy_file(kFixtures / "thumb.jpg", dir / "thumb.jpg");
        c.thumbnail_path = (dir / "thumb.jpg").string();
        r.entries.push_back(c);
        r.entries[1].backup_status = BackupStatus::Failed;  // failed by its status
        r.entries[1].failed_files = 0;
        return r;
    }
};

TEST_F(RushesLogXlsx, SheetHeaderWidthsAndRowFormats) {
    json::Json x = export_and_read(three_entries());
    // Stops here if the export or the reading failed, as the empty object returned then has no
    // cells to compare.
    ASSERT_TRUE(x.contains("cells"));
    EXPECT_EQ(x["sheets"], json::Json::array({"Rushes 2025-03-01"}));
    json::Json cells = x["cells"];

    EXPECT_EQ(cells["A1"]["value"], "Thumbnail");
    EXPECT_EQ(cells["Q1"]["value"], "Speed (MB/s)");
    EXPECT_EQ(cells["AD1"]["value"], "End Time");
    EXPECT_EQ(cells["A1"]["size"], 11);
    EXPECT_EQ(cells["A1"]["bold"], true);
    EXPECT_EQ(cells["A1"]["fill"], "D9D9D9");
    EXPECT_EQ(cells["A1"]["bottom"], "thin");
    EXPECT_TRUE(cells["A1"]["top"].is_null());

    // Widths in character units (the writer adds its fixed cell padding).
    const std::pair<const char*, double> widths[] = {{"A", 12}, {"E", 6},   {"M", 24}, {"S", 5},
                                                     {"Z", 28}, {"AA", 30}, {"AD", 20}};
    // A width of 12 is thus read back as 12.7109375; the tolerance only absorbs floating-point
    // noise.
    for (const auto& [col, w] : widths) EXPECT_NEAR(x["widths"][col].get<double>(), w + 0.7109375, 1e-6) << col;
    for (const char* row : {"2", "3", "4"}) EXPECT_EQ(x["heights"][row], 45) << row;

    // Row 2 plain, row 3 failed (status alone), row 4 plain again (even index).
    EXPECT_EQ(cells["B2"]["value"], "A001, \"B\"");
    EXPECT_TRUE(cells["B2"]["fill"].is_null());
    EXPECT_EQ(cells["B2"]["size"], 10);
    EXPECT_EQ(cells["E2"]["align"], "right");
    EXPECT_EQ(cells["E2"]["stored"], "n");
    EXPECT_EQ(cells["O2"]["value"], "3.0 GB");
    EXPECT_EQ(cells["O2"]["align"], "right");  // a text in the number family
    EXPECT_EQ(cells["P2"]["value"], "1h 2m");
    EXPECT_EQ(cells["Q2"]["value"], 12.3);  // 12.25: halves away from zero
    EXPECT_EQ(cells["Q4"]["value"], 12.2);  // 12.24
    EXPECT_EQ(cells["S2"]["value"], "Yes");
    EXPECT_EQ(cells["AA2"]["value"], "/mnt/a/Day1; /mnt/b/Day1");
    EXPECT_EQ(cells["AB2"]["value"], "Safe to release source");
    // A left-hand text column and a right-aligned one, so that the failure colours are checked in
    // both kinds of format.
    for (const char* c : {"B3", "H3"}) {
        EXPECT_EQ(cells[c]["fill"], "FFD9D9") << c;
        EXPECT_EQ(cells[c]["colour"], "CC0000") << c;
    }
    EXPECT_EQ(cells["H3"]["align"], "right");
    EXPECT_EQ(cells["AB3"]["value"], "Keep source mounted");
    // An absent resolution is still a cell of the row, empty, in the row's
    // format (the writer stores an empty text as a formatted blank).
    ASSERT_TRUE(cells.contains("U3"));
    EXPECT_TRUE(cells["U3"]["value"].is_null() || cells["U3"]["value"] == "");
    EXPECT_EQ(cells["U3"]["fill"], "FFD9D9");
    EXPECT_TRUE(cells["B4"]["fill"].is_null());
}

TEST_F(RushesLogXlsx, StripedAndFailedRowsByIndexAndCounts) {
    RushesLogReport r = test::sample_report();
    // With no failed files and a pending status the second entry is not a failure, which lets the
    // stripe of its odd index 1 show.
    r.entries[1].failed_files = 0;
    r.entries[1].backup_status = BackupStatus::Pending;
    r.entries.push_back(r.entries[0]);
    r.entries[2].backup_status = BackupStatus::Partial;
    r.entries[2].failed_files = 2;  // failed by its count
    json::Json cells = export_and_read(r)["cells"];
    EXPECT_EQ(cells["B3"]["fill"], "F5F5F5");  // the second entry is striped
    EXPECT_EQ(cells["E3"]["fill"], "F5F5F5");
    EXPECT_EQ(cells["E3"]["align"], "right");
    // Index 2 is even and would be plain, so this fill can come only from the failure.
    EXPECT_EQ(cells["B4"]["fill"], "FFD9D9");
}

TEST_F(RushesLogXlsx, ThumbnailSitsInItsCellScaledDown) {
    json::Json x = export_and_read(three_entries());
    ASSERT_EQ(x["images"].size(), 1u);
    // Anchors count from 0: column 0 is A, and row 3 is the sheet's row 4, below the header and
    // two entries.
    EXPECT_EQ(x["images"][0]["col"], 0);
    EXPECT_EQ(x["images"][0]["row"], 3);  // the third entry's row
    EXPECT_EQ(x["images"][0]["colOff"], 0);
    EXPECT_EQ(x["images"][0]["rowOff"], 0);
    // 480 x 270 pixels at 0.18, in EMU (9525 per pixel).
    ASSERT_EQ(x["extents"].size(), 1u);
    // 480 x 0.18 = 86.4 pixels, times 9525 is 822960; 270 x 0.18 = 48.6 pixels, times 9525 is
    // 462915.
    EXPECT_EQ(x["extents"][0], json::Json::array({822960, 462915}));
}

TEST_F(RushesLogXlsx, TotalsCamerasAndFooterInBothLanguages) {
    json::Json en = export_and_read(test::sample_report())["cells"];
    // The header is row 1, the two entries are rows 2 and 3, and the total stands in row 5 after a
    // gap. Cameras and footer follow in rows 6 and 7, so every reference here moves if the sample
    // gains an entry.
    EXPECT_EQ(en["B5"]["value"], "Total");
    EXPECT_EQ(en["B5"]["bold"], true);
    EXPECT_EQ(en["B5"]["top"], "thin");
    EXPECT_EQ(en["C5"]["value"], "2 reels");
    EXPECT_EQ(en["E5"]["value"], 5);
    EXPECT_EQ(en["I5"]["value"], 2);
    EXPECT_EQ(en["O5"]["value"], "3.0 GB");
    EXPECT_EQ(en["P5"]["value"], "1h 2m");
    // Speeds are not summed up: the total row has no cell at all in that column.
    EXPECT_FALSE(en.contains("Q5"));
    EXPECT_EQ(en["A6"]["value"], "Cameras Used: ARRI, Sony");
    EXPECT_EQ(en["A7"]["value"], "Generated by Korvel - Professional Card Offload Engine - 2025-03-01 20:15:00");

    json::Json zh = export_and_read(test::sample_report(), ReportLocale::chinese())["cells"];
    EXPECT_EQ(zh["B1"]["value"], "卷名");
    EXPECT_EQ(zh["Q1"]["value"], "Speed (MB/s)");
    EXPECT_EQ(zh["R3"]["value"], "部分完成");
    EXPECT_EQ(zh["T3"]["value"], "部分");
    EXPECT_EQ(zh["C5"]["value"], "2 卷");
    EXPECT_EQ(zh["A6"]["value"], "使用相机: ARRI, Sony");
}

TEST_F(RushesLogXlsx, NoEntriesAndNoCameras) {
    RushesLogReport empty;
    empty.shoot_date = "2025-03-02";
    empty.generated_at = "2025-03-02 08:00:00";
    json::Json cells = export_and_read(empty)["cells"];
    EXPECT_FALSE(cells.contains("B2"));
    // Header in row 1, a gap, then the total in row 3. The cameras line would be row 4; without
    // cameras that row stays unused and the footer keeps its place in row 5.
    EXPECT_EQ(cells["B3"]["value"], "Total");
    EXPECT_EQ(cells["C3"]["value"], "0 reels");
    EXPECT_EQ(cells["O3"]["value"], "0 B");
    EXPECT_EQ(cells["P3"]["value"], "0s");
    EXPECT_FALSE(cells.contains("A4"));
    EXPECT_EQ(cells["A5"]["value"], "Generated by Korvel - Professional Card Offload Engine - 2025-03-02 08:00:00");
}

TEST_F(RushesLogXlsx, PicturesThatCannotBeUsedAreLeftOut) {
    RushesLogReport r = test::sample_report();
    test::write_file(dir / "text.jpg", "not a picture");
    // One path names a file that was not created, the other a file whose content is no picture;
    // neither may fail the export.
    r.entries[0].thumbnail_path = (dir / "deleted.jpg").string();
    r.entries[1].thumbnail_path = (dir / "text.jpg").string();
    json::Json x = export_and_read(r);
    EXPECT_TRUE(x["images"].empty());
    EXPECT_EQ(x["cells"]["B2"]["value"], "A001, \"B\"");
}

TEST_F(RushesLogXlsx, DamagedPicturesAreLeftOut) {
    RushesLogReport r = test::sample_report();
    const std::vector<test::DamagedPicture> damaged = test::damaged_pictures(kFixtures);
    // One entry more than there are damaged files, all copies of the first; the extra one at the
    // end takes the good picture.
    r.entries.resize(damaged.size() + 1, r.entries.front());
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        test::write_file(dir / damaged[i].name, damaged[i].bytes);
        r.entries[i].thumbnail_path = (dir / damaged[i].name).string();
    }
    fs::copy_file(kFixtures / "thumb_rgb.png", dir / "good.png");
    r.entries.back().thumbnail_path = (dir / "good.png").string();
    json::Json x = export_and_read(r);
    // Only the good picture, in the last entry's row.
    ASSERT_EQ(x["images"].size(), 1u);
    // The last entry has index damaged.size(), and the header shifts it down by one row in this
    // count from 0.
    EXPECT_EQ(x["images"][0]["row"], static_cast<int>(damaged.size()) + 1);
}

TEST_F(RushesLogXlsx, NamesThatLookLikeFormulasStayText) {
    RushesLogReport r = test::sample_report();
    r.entries[0].reel_name = "=HYPERLINK(\"http://x\",\"y\")";
    r.entries[0].first_clip = "+1+1";
    r.entries[0].last_clip = "@SUM(A1)";
    r.entries[0].source_path = "-2+3";
    json::Json cells = export_and_read(r)["cells"];
    // Stored as text ("s"), unlike the number ("n") in E2 of the first test. The four values begin
    // with the four characters =, +, @ and - that can start a formula.
    for (const char* ref : {"B2", "M2", "N2", "Z2"}) EXPECT_EQ(cells[ref]["stored"], "s") << ref;
    EXPECT_EQ(cells["B2"]["value"], "=HYPERLINK(\"http://x\",\"y\")");
    EXPECT_EQ(cells["M2"]["value"], "+1+1");
}

TEST_F(RushesLogXlsx, FailuresLeaveNoFile) {
    const fs::path missing = dir / "no-such-folder" / "r.xlsx";
    auto r = excel::export_xlsx_localized(test::sample_report(), missing, ReportLocale::english());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "Failed to save Excel file to \"" + missing.string() + "\"");
    // The export must not create the parent folder on its own.
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    RushesLogReport bad = test::sample_report();
    // Excel allows no slash in a sheet name and at most 31 characters, so each date breaks one of
    // the two rules once it becomes part of the name.
    for (const char* date : {"2025/03/01", "a date far longer than thirty-one characters"}) {
        bad.shoot_date = date;
        auto refused = excel::export_xlsx_localized(bad, target, ReportLocale::english());
        ASSERT_FALSE(refused) << date;
        EXPECT_EQ(refused.error().top_message(), "Failed to set sheet name");
    }
    // Nothing else writes into this folder here, so an empty folder rules out both a finished
    // workbook and a leftover working file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel::rushes_log
