// The rushes-log commands through the real dispatcher, on a seeded database
// file and real destination folders.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "rushes_log/seed.hpp"
#include "util/subprocess.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Runs the rushes log commands on one seeded job and checks the answer, the exported files and the
// clipboard text. SetUp writes job j1 with reel A001, its two clip tasks and a seal on the drive.
// The tests then ask for 2025-03-01 through the harness, and exports go through export_as, so the
// entries they expect depend on the seeded job falling on that day.
class RushesLogCommands : public ::testing::Test {
protected:
    CommandHarness h;
    // Has to stay below h: members are initialised in the order they are declared, and this one
    // asks h for its folder.
    fs::path drive = h.dir() / "drive";

    void SetUp() override {
        // The guard ends with SetUp, so no test body starts with the database locked.
        auto conn = h.state().db->lock();
        ASSERT_TRUE(conn);
        seed_job(**conn, {.id = "j1", .brand = "ARRI", .reel = "A001"});
        // Two files of 1048576 bytes give 2097152 bytes, which the clipboard test expects as 2.0
        // MB; a MB is 1024 x 1024 bytes here.
        for (const char* clip : {"C001.mov", "C002.mov"})
            seed_task(**conn, "j1",
                      {.source = std::string("/media/card/A001/") + clip,
                       .dest = (drive / clip).string(),
                       .size = 1048576,
                       .resolution = "1920x1080"});
        // The seal names the same two files the tasks were written to.
        seal_for_job(**conn, "j1", drive, {"C001.mov", "C002.mov"});
    }

    // Without a locale the key is left out rather than sent as null, so a test can reach the
    // default of the command.
    Reply export_as(const std::string& format, const fs::path& out, std::optional<std::string> locale = {}) {
        json::Json args = {{"date", "2025-03-01"}, {"format", format}, {"outputPath", out.string()}};
        if (locale) args["locale"] = *locale;
        return h.call("export_rushes_log", args);
    }
};

TEST_F(RushesLogCommands, GetRushesLogAnswersTheRecord) {
    const Reply r = h.call("get_rushes_log", {{"date", "2025-03-01"}});
    ASSERT_TRUE(r.success()) << r.text;
    const json::Json& e = r.data().at("entries").at(0);
    EXPECT_EQ(e.at("reelName"), "A001");
    EXPECT_EQ(e.at("mhlVerified"), true);
    // The tasks went to two files, yet the folder is answered once: file names are dropped and the
    // folder is not repeated.
    EXPECT_EQ(e.at("destPaths"), json::Json::array({drive.string()}));
    EXPECT_EQ(r.data().at("summary").at("camerasUsed"), json::Json::array({"ARRI"}));
    // Without a date the call itself is rejected, which is more than a result with success set to
    // false.
    EXPECT_FALSE(h.call("get_rushes_log", json::Json::object()).resolved);
}

// Format and locale are matched without regard to case, and a locale counts by its language: EN-gb
// gives English headers, zh-CN and ZH give Chinese ones, and no locale gives English.
TEST_F(RushesLogCommands, FormatsAndLocalesOfTheExport) {
    struct Case {
        std::string format;
        std::optional<std::string> locale;
        std::string starts_with;
    };
    // An XLSX file is a ZIP archive and begins with PK, so those two rows check the container and
    // not the language.
    const Case cases[] = {
        {"CSV", std::nullopt, "Reel,Camera,Model,"},
        {"csv", "en", "Reel,Camera,Model,"},
        {"Csv", "EN-gb", "Reel,Camera,Model,"},
        {"tsv", std::nullopt, "Reel\tCamera\tModel\t"},
        {"TSV", "zh-CN", "卷名\t相机\t型号\t"},
        {"csv", "ZH", "卷名,相机,型号,"},
        {"xlsx", std::nullopt, "PK"},
        {"XLSX", "zh", "PK"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case, so no case can pass on an earlier file. The names have no
        // extension, which leaves the argument alone to decide the format.
        const fs::path out = h.dir() / ("export-" + std::to_string(++n));
        const Reply r = export_as(c.format, out, c.locale);
        ASSERT_TRUE(r.success()) << c.format << ": " << r.text;
        EXPECT_EQ(r.data(), out.string());
        EXPECT_TRUE(read_file(out).starts_with(c.starts_with)) << c.format << " " << c.locale.value_or("-");
    }
    // The verified reel with its own seal on the drive may be released.
    EXPECT_NE(read_file(h.dir() / "export-1").find("Safe to release source"), std::string::npos);
}

TEST_F(RushesLogCommands, PdfWithAThumbnailMadeByFfmpegInBothLanguages) {
    // A thumbnail as the media step makes it: one frame of a clip, 480
    // pixels wide, as JPEG.
    const fs::path thumb = h.dir() / "thumb_1.jpg";
    // A frame of 1920x1080 scaled to a width of 480 gets the height 1080 x 480 / 1920 = 270, the
    // size looked for in the PDF below.
    auto made = subprocess::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=1920x1080:rate=25:duration=1", "-frames:v", "1", "-vf",
                                         "scale=480:-2", "-y", thumb.string()});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error().top_message());
    {
        // The braces end the lock before the exports need the database. The UPDATE has no WHERE,
        // so both clips get the same thumbnail.
        auto conn = h.state().db->lock();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("UPDATE copy_tasks SET thumbnail_path = ?1", thumb.string()));
    }
    for (const auto& [format, locale] : {std::pair<std::string, std::string>{"pdf", "en"}, {"PDF", "zh-CN"}}) {
        const fs::path out = h.dir() / ("log-" + locale + ".pdf");
        const Reply r = export_as(format, out, locale);
        ASSERT_TRUE(r.success()) << r.text;
        EXPECT_EQ(r.data(), out.string());
        EXPECT_TRUE(read_file(out).starts_with("%PDF-"));
        // A finished export may leave no temporary file beside its output.
        for (const auto& e : fs::directory_iterator(h.dir().path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
        auto images = subprocess::run_process({"pdfimages", "-list", out.string()});
        ASSERT_TRUE(images && images->success());
        EXPECT_NE(images->stdout_bytes.find(" 480   270 "), std::string::npos) << images->stdout_bytes;
        auto check = subprocess::run_process({"qpdf", "--check", out.string()});
        EXPECT_TRUE(check && check->success()) << (check ? check->stdout_bytes : "");
        // Finding the Chinese text also needs glyphs in the PDF that map back to their characters.
        auto text = subprocess::run_process({"pdftotext", "-raw", out.string(), "-"});
        ASSERT_TRUE(text && text->success());
        EXPECT_NE(text->stdout_bytes.find(locale == "en" ? "Safe to release source" : "可释放源盘"), std::string::npos)
            << text->stdout_bytes;
    }
}

TEST_F(RushesLogCommands, ExporterFailuresAnswerAFailedResult) {
    // The folder "missing" is never created, so opening the output fails with the system's text
    // for it.
    const fs::path out = h.dir() / "missing" / "log.csv";
    const Reply r = export_as("csv", out);
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_FALSE(r.success());
    // The writer's reason follows the text of what failed.
    EXPECT_TRUE(r.error().starts_with("Failed to write rushes log to \"" + out.string() + "\": ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(": No such file or directory")) << r.error();
    // The PDF writer says why as well, after the text of what failed.
    const fs::path pdf = h.dir() / "missing" / "log.pdf";
    const Reply refused = export_as("pdf", pdf);
    ASSERT_TRUE(refused.resolved) << refused.text;
    EXPECT_FALSE(refused.success());
    EXPECT_TRUE(refused.error().starts_with("Failed to render PDF to \"" + pdf.string() + "\": ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(": No such file or directory")) << refused.error();
    // A missing format is an argument error: the call is rejected, unlike the failed writes above,
    // which resolve with an error.
    EXPECT_FALSE(h.call("export_rushes_log", {{"date", "2025-03-01"}, {"outputPath", "/tmp/x"}}).resolved);
}

TEST_F(RushesLogCommands, ClipboardTextIsAlwaysTabSeparated) {
    const Reply en = h.call("copy_rushes_log_clipboard", {{"date", "2025-03-01"}});
    ASSERT_TRUE(en.success()) << en.text;
    EXPECT_TRUE(en.data().get<std::string>().starts_with("Reel\tCamera\t"));
    const Reply zh = h.call("copy_rushes_log_clipboard", {{"date", "2025-03-01"}, {"locale", "ZH-Hant"}});
    ASSERT_TRUE(zh.success()) << zh.text;
    EXPECT_TRUE(zh.data().get<std::string>().starts_with("卷名\t相机\t"));
    // The total starts after a tab, so the first column of its row stays empty.
    EXPECT_NE(zh.data().get<std::string>().find("\t合计: 1 卷, 2 片段, 2 个文件, 2.0 MB | 相机: ARRI\n"),
              std::string::npos);
}

}  // namespace
}  // namespace korvel::test
