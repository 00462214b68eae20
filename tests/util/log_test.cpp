/*
 * Checks logging from the text of one record up to the global log. The RotatingFile tests use an
 * object of their own, where append() queues records and flush() writes them, deleting the file
 * first when it would grow past the limit. The LogFacility tests go through init() and the KLOG
 * macros, which share global state, so each test sets up its own file and the fixture puts plain
 * logging back afterwards.
 */
#include "util/log.hpp"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvel::log {
namespace {

using namespace std::chrono;

TEST(LogRecord, LineFormat) {
    const TimePoint t = TimePoint(seconds(1740837909));  // 2025-03-01 14:05:09 UTC
    EXPECT_EQ(format_record(t, "korvel::workflow", Level::Warn, "Disk slow"),
              "[2025-03-01][14:05:09][korvel::workflow][WARN] Disk slow\n");
    // The 999 milliseconds are cut off, not rounded up: the second stays 05.
    EXPECT_EQ(format_record(TimePoint(seconds(1735787045)) + milliseconds(999), "korvel", Level::Error, "x"),
              "[2025-01-02][03:04:05][korvel][ERROR] x\n");
    const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"},
                                                   {Level::Warn, "WARN"},
                                                   {Level::Info, "INFO"},
                                                   {Level::Debug, "DEBUG"},
                                                   {Level::Trace, "TRACE"}};
    for (const auto& [level, name] : names) EXPECT_EQ(level_name(level), name);
}

struct RotationCase {
    const char* name;
    // No value means that no file exists at the start, while 0 means an empty one.
    std::optional<std::size_t> existing;            // size of the file found at start
    // {{600, 600}} queues two records for one flush; {{600}, {600}} flushes after each.
    std::vector<std::vector<std::size_t>> flushes;  // record sizes, grouped by flush
    std::size_t kept_existing;                      // bytes of the old file still there at the end
    std::size_t kept_records;                       // trailing record bytes in the file at the end
};

// The records are filled with 'r' and the old content with 'o', so the
// final file tells which bytes survived.
TEST(LogFile, DeleteAndRestartRule) {
    // The default limit is 40,000 bytes. While writing, only going past it deletes the file:
    // 39,980 + 20 = 40,000 still appends, 39,990 + 20 = 40,010 restarts. At the start, reaching it
    // is enough. A flush is judged as a whole: 39,000 + 1,200 restarts and keeps all 1,200 bytes,
    // whereas two flushes of 600 first append to 39,600 and then restart, which leaves only the
    // second 600.
    const RotationCase cases[] = {
        {"39,990 bytes + 20 restarts with that record", 39'990, {{20}}, 0, 20},
        {"reaching exactly 40,000 appends", 39'980, {{20}}, 39'980, 20},
        {"empty file takes an oversized record whole", 0, {{40'001}}, 0, 40'001},
        {"missing file takes an oversized record whole", std::nullopt, {{40'001}}, 0, 40'001},
        {"the record after an oversized one restarts", std::nullopt, {{40'001}, {10}}, 0, 10},
        {"start: 40,000 bytes are deleted", 40'000, {{5}}, 0, 5},
        {"start: 39,999 bytes are appended to", 39'999, {{1}}, 39'999, 1},
        {"start: more than the limit is deleted", 50'000, {}, 0, 0},
        {"pending records count together", 39'000, {{600, 600}}, 0, 1'200},
        {"records flushed one by one", 39'000, {{600}, {600}}, 0, 600},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        // Where no old file is written first, these folders do not exist yet and open() has to
        // make them.
        const auto path = dir / "state/com.example.korvel/Korvel.log";
        if (c.existing) test::write_file(path, std::string(*c.existing, 'o'));
        auto file = RotatingFile::open(path);
        ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message();
        for (const auto& group : c.flushes) {
            for (std::size_t n : group) file->append(std::string(n, 'r'));
            ASSERT_TRUE(file->flush().has_value()) << c.name;
        }
        EXPECT_EQ(file->pending_bytes(), 0u);
        const std::string content = test::read_file(path);
        // Checked apart from the content, since the case without any flush must still leave a
        // file, though an empty one.
        EXPECT_TRUE(std::filesystem::exists(path)) << c.name;
        EXPECT_EQ(content, std::string(c.kept_existing, 'o') + std::string(c.kept_records, 'r')) << c.name;
    }
}

TEST(LogFile, WritesToTheFileThePathNamesAfterItWasRemoved) {
    test::TempDir dir;
    const auto path = dir / "Korvel.log";
    auto file = RotatingFile::open(path);
    ASSERT_TRUE(file.has_value());
    file->append("one\n");
    ASSERT_TRUE(file->flush().has_value());
    // A descriptor kept open across the removal would send the next flush into a file that no
    // longer has a name, so flush() has to go by the path again.
    std::filesystem::remove(path);
    file->append("two\n");
    ASSERT_TRUE(file->flush().has_value());
    EXPECT_EQ(test::read_file(path), "two\n");
}

TEST(LogFile, OpenFailsWhenTheFolderCannotBeMade) {
    test::TempDir dir;
    // A regular file stands where the folder should be, so the failure must show at open() and not
    // at the first write.
    test::write_file(dir / "blocker", "a file, not a folder");
    auto file = RotatingFile::open(dir / "blocker/Korvel.log");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().message().find("Cannot create log folder"), std::string::npos);
}

// Gives each test a fresh folder and a log path in it, and undoes the global setup that the test
// made.
class LogFacility : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so the log lets go of its file while the folder still exists.
    // The new init() then gives later tests in this process a working log.
    void TearDown() override {
        shutdown();
        (void)init(Config{.to_stdout = true});
    }
    // Must stay declared before path_, whose initializer uses it.
    test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "logs/Korvel.log";
};

TEST_F(LogFacility, WarnAndErrorOnlyByDefault) {
    // The fixed clock makes whole lines comparable, and leaving the level out tests the default.
    ASSERT_TRUE(init(Config{.to_stdout = false, .file = path_, .clock = [] { return TimePoint(seconds(1740837909)); }})
                    .has_value());
    EXPECT_EQ(file_path(), path_);
    int evaluated = 0;
    // Counts how often a macro evaluates its arguments. Since a disabled level skips them, a log
    // argument must not have side effects that the program relies on.
    const auto costly = [&] { return ++evaluated; };
    KLOG_WARN("korvel::camera::metadata", "Cannot probe {}", text::quoted(std::string_view("a.mov")));
    KLOG_INFO("korvel", "Database initialized at {}", costly());
    KLOG_DEBUG("korvel", "{}", costly());
    KLOG_TRACE("korvel", "{}", costly());
    KLOG_ERROR("korvel", "Failed {}", 1);
    EXPECT_EQ(evaluated, 0);  // disabled records format nothing
    // Read without a flush or shutdown, so a record has to be in the file by the time its macro
    // returns.
    EXPECT_EQ(test::read_file(path_),
              "[2025-03-01][14:05:09][korvel::camera::metadata][WARN] Cannot probe \"a.mov\"\n"
              "[2025-03-01][14:05:09][korvel][ERROR] Failed 1\n");
}

TEST_F(LogFacility, LevelIsConfigurable) {
    ASSERT_TRUE(init(Config{.level = Level::Info, .to_stdout = false, .file = path_}).has_value());
    KLOG_INFO("korvel", "shown");
    KLOG_DEBUG("korvel", "hidden");
    // Takes effect on the running log, without another init(): the warning that follows is dropped
    // although Info let warnings through.
    set_level(Level::Error);
    KLOG_WARN("korvel", "hidden too");
    const std::string content = test::read_file(path_);
    EXPECT_NE(content.find("[korvel][INFO] shown\n"), std::string::npos);
    EXPECT_EQ(content.find("hidden"), std::string::npos);
}

TEST_F(LogFacility, ThreadsWriteWholeLines) {
    // The raised limit matters: 800 lines of about 66 bytes make over 52,000 bytes, so the default
    // of 40,000 would restart the file midway and lose lines from the count.
    ASSERT_TRUE(init(Config{.to_stdout = false, .file = path_, .max_file_bytes = 10'000'000}).has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) KLOG_WARN("korvel::workflow", "thread {} record {}", t, i);
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(test::read_file(path_));
    // regex_match must cover the entire line, so two records mixed into one line, or one torn
    // apart, fail here.
    const std::regex form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[korvel::workflow\]\[WARN\] thread \d record \d+)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(count, 800);
}

TEST_F(LogFacility, StartingOnAFullFileStartsAfresh) {
    // Exactly the limit, which at the start already counts as full.
    test::write_file(path_, std::string(40'000, '#'));
    ASSERT_TRUE(init(Config{.to_stdout = false, .file = path_}).has_value());
    KLOG_WARN("korvel", "fresh");
    const std::string content = test::read_file(path_);
    EXPECT_EQ(content.find('#'), std::string::npos);
    EXPECT_NE(content.find("[korvel][WARN] fresh\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel::log
