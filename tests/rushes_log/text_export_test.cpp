// The delimited-text exports and the label set, against golden files kept
// with the tests.
#include "rushes_log/text_export.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "rushes_log/sample_report.hpp"
#include "support/temp_dir.hpp"

namespace korvel::rushes_log {
namespace {

namespace fs = std::filesystem;

// The root comes from a build macro, not from the directory the tests are started in.
fs::path golden(std::string_view name) {
    return fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "rushes_log" / name;
}

TEST(RushesLogText, GoldensInBothLanguagesAndSeparators) {
    struct Case {
        Delimited kind;
        bool chinese;
        const char* file;
    };
    const RushesLogReport report = test::sample_report();
    // Each golden is compared whole, so a changed label, column or number format shows up in the
    // files of that language.
    for (const Case& c : {Case{Delimited::Csv, false, "en.csv"}, Case{Delimited::Tsv, false, "en.tsv"},
                          Case{Delimited::Csv, true, "zh.csv"}, Case{Delimited::Tsv, true, "zh.tsv"}}) {
        const std::string text = export_to_string_localized(report, c.kind, ReportLocale::from_flag(c.chinese));
        EXPECT_EQ(text, test::read_file(golden(c.file))) << c.file;
        // Lines end in a bare line feed. The sample holds no carriage return of its own, so one
        // found here could only come from the writer.
        EXPECT_EQ(text.find('\r'), std::string::npos);
        // These three bytes are the UTF-8 byte order mark; the exported string must start directly
        // with the first header cell.
        EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    }
}

// With no entries the text is still the header line, an empty line and the total line. The total
// line opens with a separator, which leaves its first cell empty and puts the words in the second.
TEST(RushesLogText, ALogWithoutEntries) {
    RushesLogReport empty;
    const std::string csv = export_to_string_localized(empty, Delimited::Csv, ReportLocale::english());
    EXPECT_TRUE(csv.starts_with("Reel,Camera,Model,Clips,"));
    EXPECT_TRUE(csv.ends_with("End Time\n\n,Total: 0 reels, 0 clips, 0 files, 0 B\n")) << csv;
    const std::string tsv = export_to_string_localized(empty, Delimited::Tsv, ReportLocale::chinese());
    EXPECT_TRUE(tsv.starts_with("卷名\t相机\t型号\t")) << tsv;
    EXPECT_TRUE(tsv.ends_with("\n\n\t合计: 0 卷, 0 片段, 0 个文件, 0 B\n")) << tsv;
}

TEST(RushesLogText, EscapingOfOneCell) {
    struct Case {
        const char* in;
        const char* csv;
        const char* tsv;
    };
    // CSV wraps a cell for a comma, a quote or a line feed, but not for a tab or a lone carriage
    // return. TSV never wraps: tab and line feed become one space each. The formula mark looks at
    // the first character only, so A=1 stays bare. For =HYPERLINK("x") in CSV an apostrophe goes
    // in front, the inner quotes are doubled and the wrapping quotes go around it all, apostrophe
    // included. A leading tab earns the apostrophe even in TSV, where the tab itself ends up as a
    // space.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a,b", "\"a,b\"", "a,b"},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"two\nlines", "\"two\nlines\"", "two lines"},
        {"tab\there", "tab\there", "tab here"},
        {"cr\ronly", "cr\ronly", "cr\ronly"},
        {"", "", ""},
        // A name that starts like a formula is shown as text.
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "'=HYPERLINK(\"x\")"},
        {"+1+1", "'+1+1", "'+1+1"},
        {"-2+3", "'-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'\t=1", "' =1"},
        {"\r=1", "'\r=1", "'\r=1"},
        {"=cmd,x", "\"'=cmd,x\"", "'=cmd,x"},
        {"A=1", "A=1", "A=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_field(c.in, Delimited::Csv), c.csv) << c.in;
        EXPECT_EQ(escape_field(c.in, Delimited::Tsv), c.tsv) << c.in;
    }
}

TEST(RushesLogText, WritingAFileReplacesItWholeOrNotAtAll) {
    test::TempDir dir;
    const fs::path target = dir / "log.csv";
    // Old content has to be there first, so that the comparison below proves a replacement and not
    // just a creation.
    test::write_file(target, "old");
    auto written = export_to_file_localized(test::sample_report(), Delimited::Csv, target, ReportLocale::english());
    ASSERT_TRUE(written) << written.error().top_message();
    EXPECT_EQ(*written, target.string());
    EXPECT_EQ(test::read_file(target), test::read_file(golden("en.csv")));

    // The parent folder is not created on demand: the write fails, the message names the full
    // target path and the underlying error stays attached as its cause.
    const fs::path missing = dir / "no-such-folder" / "log.csv";
    auto refused = export_to_file_localized(test::sample_report(), Delimited::Csv, missing, ReportLocale::english());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top_message(), "Failed to write rushes log to \"" + missing.string() + "\"");
    EXPECT_NE(refused.error().cause(), nullptr);

    // A target the finished file cannot replace (a folder) stays as it was,
    // and no temporary file is left beside it.
    const fs::path folder = dir / "taken";
    // The nested folder makes the target non-empty, so its survival shows that nothing was cleared
    // out of the way before the failure.
    fs::create_directories(folder / "inside");
    EXPECT_FALSE(export_to_file_localized(test::sample_report(), Delimited::Tsv, folder, ReportLocale::english()));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // The search covers the whole path, not just the file name, so the temporary folder's own path
    // must not contain .tmp either.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(RushesLogLabels, LocaleChoice) {
    // Only the first two letters count, in either case and with either separator after them. A
    // lone z is too short, xzh has the letters in the wrong place, and an absent or empty locale
    // falls back to English.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {{std::nullopt, false}, {"", false},
                                                                      {"en-US", false},      {"z", false},
                                                                      {"zh", true},          {"ZH-Hant", true},
                                                                      {"zh-CN", true},       {"ZH_tw", true},
                                                                      {"xzh", false}};
    for (const auto& [locale, chinese] : cases) EXPECT_EQ(wants_chinese(locale), chinese) << locale.value_or("(none)");
}

TEST(RushesLogLabels, TableAndWordsOfBothLanguages) {
    // A label added to or taken from the table fails here until the count is adjusted.
    ASSERT_EQ(kLabelTable.size(), 53u);
    const ReportLocale en = ReportLocale::english(), zh = ReportLocale::chinese();
    EXPECT_EQ(en[Label::title], "Korvel - Offload Verification Report");
    EXPECT_EQ(zh[Label::unit_files], "个文件");
    EXPECT_EQ(zh[Label::mhl], "MHL");
    EXPECT_EQ(zh[Label::proxy], "Proxy");

    struct Word {
        BackupStatus status;
        std::string_view en, zh;
    };
    // The two columns are paired by status and need not translate each other literally: the
    // Chinese word for Pending says "in progress".
    for (const Word& w :
         {Word{BackupStatus::Verified, "Verified", "已验证"}, Word{BackupStatus::Partial, "Partial", "部分完成"},
          Word{BackupStatus::Failed, "Failed", "失败"}, Word{BackupStatus::Pending, "Pending", "进行中"}}) {
        EXPECT_EQ(en.backup_status(w.status), w.en);
        EXPECT_EQ(zh.backup_status(w.status), w.zh);
    }
    struct ProxyWord {
        ProxyStatus status;
        std::string_view en, zh;
    };
    for (const ProxyWord& w :
         {ProxyWord{ProxyStatus::Generated, "Generated", "已生成"}, ProxyWord{ProxyStatus::Partial, "Partial", "部分"},
          ProxyWord{ProxyStatus::None, "None", "无"}}) {
        EXPECT_EQ(en.proxy_word(w.status), w.en);
        EXPECT_EQ(zh.proxy_word(w.status), w.zh);
    }
    EXPECT_EQ(zh.mhl_word(true), "是");
    // The flag says whether the source may be released: false advises keeping it, true allows
    // letting it go.
    EXPECT_EQ(en.release_advice(false), "Keep source mounted");
    EXPECT_EQ(zh.release_advice(true), "可释放源盘");
}

}  // namespace
}  // namespace korvel::rushes_log
