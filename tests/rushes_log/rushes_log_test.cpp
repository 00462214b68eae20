// Building the rushes log from a real database file and real destination
// folders (hash-list histories, "Proxies" folders).
#include "rushes_log/rushes_log.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "rushes_log/job_seal.hpp"
#include "rushes_log/seed.hpp"
#include "support/temp_dir.hpp"

namespace korvel::rushes_log {
namespace {

namespace fs = std::filesystem;
using test::SeedJob;
using test::SeedTask;

// Shared fixture for the database tests. Each test gets its own fixture object, so seeded rows and
// folders do not leak from one test to the next. A test seeds jobs and tasks first, then reads the
// log back through log() or only_entry(), which query the database again at each call; that is why
// a test can change rows or files and simply ask again.
class RushesLog : public ::testing::Test {
protected:
    // Declared before conn on purpose to keep: members are destroyed in reverse order, so the
    // connection goes before the folder that holds its database file.
    test::TempDir dir;
    db::Connection conn;

    void SetUp() override {
        auto opened = db::init_database((dir / "korvel.db").string());
        // A fatal assertion here ends SetUp, and gtest then skips the test body, so no test runs
        // on a connection that did not open.
        ASSERT_TRUE(opened) << opened.error().top_message();
        conn = std::move(*opened);
    }

    // The same name gives the same path within a test, so tasks seeded under root("A") and files
    // written there later meet in one destination.
    std::string root(std::string_view name) const { return (dir / name).string(); }

    void job(const SeedJob& j) { test::seed_job(conn, j); }
    void task(const std::string& job_id, const SeedTask& t) { test::seed_task(conn, job_id, t); }

    // A failed query is recorded as a non-fatal failure and an empty report comes back, so the
    // caller can go on without dereferencing an error. A test that expects the query to fail must
    // call get_rushes_log itself. The default date is the one that jobs seeded without .created
    // are looked up under.
    RushesLogReport log(std::string_view date = "2025-03-01") {
        auto r = get_rushes_log(conn, date);
        EXPECT_TRUE(r) << r.error().top_message();
        return r ? *r : RushesLogReport{};
    }
    // For tests with exactly one job on the date. Any other count fails the test; with none, a
    // default entry is returned because front() on an empty vector is undefined. Loops over cases
    // must therefore clear the jobs table between rounds.
    RushesLogEntry only_entry(std::string_view date = "2025-03-01") {
        RushesLogReport r = log(date);
        EXPECT_EQ(r.entries.size(), 1u);
        return r.entries.empty() ? RushesLogEntry{} : r.entries.front();
    }
};

// Returns the keys in iteration order, and the callers compare whole vectors, so a key that is
// moved, renamed, added or dropped fails the test.
std::vector<std::string> keys_of(const json::OJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST_F(RushesLog, ADateWithoutJobsHasZeroTotalsAndTheRecordShapes) {
    // One second before midnight: the closest a job can come to the asked date, at this
    // resolution, while still belonging to the day before.
    job({.id = "other-day", .created = "2025-02-28 23:59:59"});
    const RushesLogReport r = log();
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.shoot_date, "2025-03-01");
    // Nineteen characters is the length of a date and time to the second, such as "2025-03-01
    // 10:00:00". The value depends on the clock, so only its length is checked.
    EXPECT_EQ(r.generated_at.size(), 19u);
    const json::OJson j = r.to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"generatedAt", "shootDate", "entries", "summary"}));
    // Compared as dumped text, which also pins what a value comparison would let pass: the
    // duration stays a floating 0.0 and camerasUsed is an empty array, not null.
    EXPECT_EQ(json::dump(j["summary"]),
              R"({"totalReels":0,"totalClips":0,"totalFiles":0,"totalSize":0,"videoFiles":0,"audioFiles":0,)"
              R"("imageFiles":0,"otherFiles":0,"totalDurationSeconds":0.0,"camerasUsed":[]})");
}

TEST_F(RushesLog, AJobWithoutTasksKeepsItsStoredCameraFacts) {
    // With no task rows there are no copied files to count clips from, so the reel name, clip
    // count and first and last clip must come from the job row itself.
    job({.id = "j1",
         .status = "pending",
         .brand = "ARRI",
         .reel = "A001R2",
         .clip_count = 12,
         .first_clip = "A001C001.mxf",
         .last_clip = "A001C012.mxf"});
    const RushesLogEntry e = only_entry();
    EXPECT_EQ(e.reel_name, "A001R2");
    EXPECT_EQ(e.clip_count, 12u);
    EXPECT_EQ(e.first_clip, "A001C001.mxf");
    EXPECT_EQ(e.last_clip, "A001C012.mxf");
    EXPECT_EQ(e.total_files, 0u);
    EXPECT_EQ(e.total_size, 0u);
    EXPECT_EQ(e.backup_status, BackupStatus::Pending);
    EXPECT_FALSE(e.mhl_verified);
    EXPECT_EQ(e.proxy_status, ProxyStatus::None);
    EXPECT_TRUE(e.dest_paths.empty());
    // Each of these is an optional, so the || chain asks whether any holds a value; one filled
    // with an empty string would fail here as well.
    EXPECT_FALSE(e.resolution || e.frame_rate || e.codec || e.color_space || e.timecode_range || e.thumbnail_path);

    const json::OJson j = e.to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"jobId",       "jobName",         "reelName",     "cameraBrand",
                                                    "cameraModel", "clipCount",       "firstClip",    "lastClip",
                                                    "sourcePath",  "totalSize",       "totalFiles",   "completedFiles",
                                                    "failedFiles", "videoFiles",      "audioFiles",   "imageFiles",
                                                    "otherFiles",  "videoSize",       "audioSize",    "imageSize",
                                                    "otherSize",   "durationSeconds", "avgSpeedMbps", "backupStatus",
                                                    "mhlVerified", "proxyStatus",     "destPaths",    "startedAt",
                                                    "completedAt", "resolution",      "frameRate",    "codec",
                                                    "colorSpace",  "timecodeRange",   "thumbnailPath"}));
    // An absent value keeps its key and is written as null, so a reader finds the same 35 keys in
    // an entry with metadata and in one without.
    EXPECT_TRUE(j["resolution"].is_null());
}

TEST_F(RushesLog, ReelNameFallsBackToTheSourceFolder) {
    job({.id = "j1", .source = "/media/card/B002/"});
    EXPECT_EQ(only_entry().reel_name, "B002");  // a trailing separator does not count
    // The path "/" has no last folder to take a name from, so the fallback ends in an empty reel
    // name rather than an error or a slash.
    conn.execute("UPDATE jobs SET source_path = '/'").value();
    EXPECT_EQ(only_entry().reel_name, "");
}

TEST_F(RushesLog, ClipsFollowTheCardsClipRuleNotItsSidecars) {
    // The stored_ fields go into the job row; clips, first and last are what the entry must say
    // after the same fourteen files are copied. Both cases expect the same result, so stored facts
    // do not sway it.
    struct Case {
        const char* name;
        long long stored_count;
        const char* stored_first;
        const char* stored_last;
        std::uint32_t clips;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        // The copied clips count, whatever the stored facts say.
        {"stored facts agree", 5, "A001C001_230101.mxf", "A001C005_230101.mxf", 5, "A001C001_230101.mxf",
         "A001C005_230101.mxf"},
        {"nothing stored", 0, "", "", 5, "A001C001_230101.mxf", "A001C005_230101.mxf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("j-") + c.name;
        // Both cases share one database, and only_entry() wants a single job on the date, so the
        // rows of the round before are removed.
        conn.execute("DELETE FROM copy_tasks").value();
        conn.execute("DELETE FROM jobs").value();
        job({.id = id,
             .status = "completed",
             .clip_count = c.stored_count,
             .first_clip = c.stored_first,
             .last_clip = c.stored_last});
        const std::string card = "/media/card/A001";
        // Four files that are no clips. The "._" one is the hard case: it ends in .mxf like a real
        // clip and carries a clip's name, so a rule that looked at the extension alone would count
        // six clips instead of five.
        std::vector<std::string> files = {"/.arri_card_info.json", "/._A001C001_230101.mxf", "/show_rec709.cube",
                                          "/notes.txt"};
        // Each clip lies in a folder of its own with an .xml beside the .mxf, for example
        // /A001C003_230101/A001C003_230101.mxf. This adds ten files but only five clips.
        for (int k = 1; k <= 5; ++k) {
            const std::string clip = fmt::format("A001C00{}_230101", k);
            files.push_back("/" + clip + "/" + clip + ".mxf");
            files.push_back("/" + clip + "/" + clip + ".xml");
        }
        for (const std::string& f : files) task(id, {.source = card + f, .dest = root("D") + f});
        const RushesLogEntry e = only_entry();
        // 4 loose files + 5 clips x 2 files = 14. Sidecars count as files of the card even though
        // they do not count as clips.
        EXPECT_EQ(e.total_files, 14u);
        EXPECT_EQ(e.clip_count, c.clips);
        EXPECT_EQ(e.first_clip, c.first);
        EXPECT_EQ(e.last_clip, c.last);
    }
}

TEST_F(RushesLog, CountsSizesClassesAndRootsOfOneJob) {
    const std::string a = root("A"), b = root("B");
    job({.id = "j1",
         .status = "completed_with_errors",
         .created = "2025-03-01 10:00:00",
         .updated = "2025-03-01 10:00:10"});
    const std::string card = "/media/card/A001";
    // Inserted B before A: the roots come out sorted.
    for (const std::string& dest : {b, a}) {
        // The larger recorded size of a source counts, once.
        task("j1", {.source = card + "/CLIPS/C001.MOV",
                    .dest = dest + "/CLIPS/C001.MOV",
                    .size = dest == a ? 4194304 : 4194000});
        // The resolution is recorded on B's row only. One row with a resolution is enough to class
        // the source as video, whichever destination it belongs to.
        task("j1", {.source = card + "/SOUND/S01.wav",
                    .dest = dest + "/SOUND/S01.wav",
                    .size = 2097152,
                    .resolution = dest == b ? "1920x1080" : ""});
        task("j1", {.source = card + "/STILLS/P1.JPG", .dest = dest + "/STILLS/P1.JPG", .size = 1048576});
        task("j1", {.source = card + "/NOTES", .dest = dest + "/NOTES", .size = 1048576});
        // One source with two outcomes, failed on A and completed on B, to show how the rows of a
        // source are folded into one state.
        task("j1", {.source = card + "/meta.xml",
                    .dest = dest + "/meta.xml",
                    .size = 2097152,
                    .status = dest == a ? "failed" : "completed"});
    }
    const RushesLogEntry e = only_entry();
    // Ten task rows, five sources on two destinations, make five files: the entry counts sources,
    // not copies.
    EXPECT_EQ(e.total_files, 5u);
    EXPECT_EQ(e.clip_count, 1u);  // only the camera clip; sound, stills and notes are no clips
    EXPECT_EQ(e.completed_files, 4u);
    EXPECT_EQ(e.failed_files, 1u);  // failed on one root, copied on the other: one failed source
    EXPECT_EQ(e.backup_status, BackupStatus::Partial);
    // 4194304 + 2097152 + 1048576 + 1048576 + 2097152 = 10485760. C001.MOV enters with the larger
    // of its two sizes, and meta.xml enters although one of its copies failed.
    EXPECT_EQ(e.total_size, 10485760u);
    EXPECT_EQ(e.first_clip, "C001.MOV");
    EXPECT_EQ(e.last_clip, "C001.MOV");
    // MOV in capitals without metadata is video; a wav with a resolution too.
    EXPECT_EQ(e.video_files, 2u);
    EXPECT_EQ(e.video_size, 4194304u + 2097152u);
    // The only wav was classed as video above, so nothing is left for audio; a source belongs to
    // one class and is not counted in two.
    EXPECT_EQ(e.audio_files, 0u);
    EXPECT_EQ(e.image_files, 1u);
    EXPECT_EQ(e.other_files, 2u);
    // NOTES, which has no extension, and meta.xml: 1048576 + 2097152 = 3145728.
    EXPECT_EQ(e.other_size, 3145728u);
    EXPECT_EQ(e.dest_paths, (std::vector<std::string>{a, b}));
    EXPECT_DOUBLE_EQ(e.duration_seconds, 10.0);
    // 10485760 bytes are 10 x 1048576, moved in 10 seconds, so the speed is 1.0. The unit is
    // 1048576 bytes per second, and each source is counted once, not once per destination.
    EXPECT_DOUBLE_EQ(e.avg_speed_mbps, 1.0);
    EXPECT_EQ(e.started_at, "2025-03-01 10:00:00");
    EXPECT_EQ(e.completed_at, "2025-03-01 10:00:10");
    EXPECT_FALSE(e.mhl_verified);
}

TEST_F(RushesLog, BackupStatusFromTheSourceStates) {
    // The table fixes an order of precedence. A failed source decides first, even while the job is
    // still running: Partial if another source was completed, Failed if none was. Without a
    // failure, Verified needs each source completed or skipped and a job status of completed or
    // completed_with_errors; anything else is Pending.
    struct Case {
        std::vector<std::string> statuses;  // one source each
        BackupStatus expected;
        std::string job_status = "completed";
    };
    // A word no copy state has (a row of another build) is a copy not yet
    // proven: the reel is still pending, never verified. So is every copy
    // of a job whose run has not ended past its verification (killed while
    // verifying, paused, terminated), however its rows read.
    const std::vector<Case> cases{
        {{"completed", "skipped"}, BackupStatus::Verified},
        {{"completed", "skipped"}, BackupStatus::Verified, "completed_with_errors"},
        {{"completed", "skipped"}, BackupStatus::Pending, "verifying"},
        {{"completed", "skipped"}, BackupStatus::Pending, "copying"},
        {{"completed", "skipped"}, BackupStatus::Pending, "paused"},
        {{"completed", "skipped"}, BackupStatus::Pending, "terminated"},
        {{"completed", "skipped"}, BackupStatus::Pending, "failed"},
        {{"completed", "failed"}, BackupStatus::Partial},
        {{"completed", "failed"}, BackupStatus::Partial, "verifying"},
        {{"failed", "failed"}, BackupStatus::Failed},
        {{"failed", "copying"}, BackupStatus::Failed},
        {{"completed", "pending"}, BackupStatus::Pending},
        {{"verifying"}, BackupStatus::Pending},
        {{"odd"}, BackupStatus::Pending},
        {{"completed", "odd"}, BackupStatus::Pending},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh id for each case, j1, j2 and so on, while the deletes below keep just one job on
        // the date for only_entry().
        const std::string id = "j" + std::to_string(++n);
        conn.execute("DELETE FROM copy_tasks").value();
        conn.execute("DELETE FROM jobs").value();
        job({.id = id, .status = c.job_status});
        int f = 0;
        for (const std::string& s : c.statuses) {
            // Numbered names keep the sources apart. Two statuses under one path would be folded
            // into a single source and test something else.
            const std::string name = "/f" + std::to_string(++f) + ".mov";
            task(id, {.source = "/media/card/A001" + name, .dest = root("A") + name, .status = s});
        }
        EXPECT_EQ(only_entry().backup_status, c.expected) << testing::PrintToString(c.statuses) << " " << c.job_status;
    }
}

TEST_F(RushesLog, DurationAndSpeedNeedTwoTimesInOrder) {
    // duration is the expected number of seconds between the two times; 0 stands for a pair that
    // gives none.
    struct Case {
        const char* created;
        const char* updated;
        double duration;
    };
    // 10:00:00 to 11:02:05 is 3600 + 120 + 5 = 3725 seconds. An end before the start and an end
    // that is no time at all both give 0 rather than a negative number or a failed log.
    for (const Case& c :
         {Case{"2025-03-01 10:00:00", "2025-03-01 11:02:05", 3725.0},
          Case{"2025-03-01 10:00:00", "2025-03-01 09:59:00", 0.0}, Case{"2025-03-01 10:00:00", "soon", 0.0}}) {
        conn.execute("DELETE FROM copy_tasks").value();
        conn.execute("DELETE FROM jobs").value();
        job({.id = "j", .created = c.created, .updated = c.updated});
        task("j", {.source = "/media/card/A001/a.mov", .dest = root("A") + "/a.mov", .size = 1048576});
        const RushesLogEntry e = only_entry();
        EXPECT_DOUBLE_EQ(e.duration_seconds, c.duration) << c.updated;
        // The one file is 1048576 bytes, so the speed is 1 / duration, here 1 / 3725. With no
        // duration the speed must be 0, not the result of a division by zero.
        EXPECT_DOUBLE_EQ(e.avg_speed_mbps, c.duration > 0 ? 1.0 / c.duration : 0.0) << c.updated;
    }
}

TEST_F(RushesLog, MetadataOfTheFirstProbedClip) {
    job({.id = "j1"});
    // Seeded first and sorted first by path, but without metadata, so the entry has to pass over
    // it and take its facts from b.mov.
    task("j1", {.source = "/media/card/A001/a.wav", .dest = root("A") + "/a.wav"});
    task("j1", {.source = "/media/card/A001/b.mov",
                .dest = root("A") + "/b.mov",
                .resolution = "3840x2160",
                .frame_rate = "25",
                .codec = "prores",
                .color_space = "bt709",
                .timecode = "01:00:00:00",
                .thumbnail = "/thumbs/thumb_1.jpg"});
    const RushesLogEntry e = only_entry();
    EXPECT_EQ(e.resolution, "3840x2160");
    EXPECT_EQ(e.frame_rate, "25");
    EXPECT_EQ(e.codec, "prores");
    EXPECT_EQ(e.color_space, "bt709");
    EXPECT_EQ(e.timecode_range, "01:00:00:00");
    EXPECT_EQ(e.thumbnail_path, "/thumbs/thumb_1.jpg");
}

TEST_F(RushesLog, CamerasInFirstAppearanceOrderAndSummaryTotals) {
    // Chosen so that each rule shows: Sony twice must appear once, "Unknown" and the empty brand
    // must not appear at all, and ARRI comes after Sony although it sorts before it.
    const std::vector<std::pair<const char*, const char*>> jobs{{"Sony", "2025-03-01 08:00:00"},
                                                                {"Unknown", "2025-03-01 09:00:00"},
                                                                {"", "2025-03-01 10:00:00"},
                                                                {"ARRI", "2025-03-01 11:00:00"},
                                                                {"Sony", "2025-03-01 12:00:00"}};
    int n = 0;
    for (const auto& [brand, created] : jobs) {
        const std::string id = "j" + std::to_string(++n);
        job({.id = id, .created = created, .updated = created, .brand = brand, .clip_count = 3});
        // The job id in the destination gives each job a folder of its own, though all of them
        // copy a source of the same name.
        task(id, {.source = "/media/card/A001/c.mov", .dest = root("A") + "/" + id + "/c.mov", .size = 100});
    }
    const RushesLogReport r = log();
    ASSERT_EQ(r.entries.size(), 5u);
    EXPECT_EQ(r.entries.front().job_id, "j1");  // oldest first
    EXPECT_EQ(r.summary.cameras_used, (std::vector<std::string>{"Sony", "ARRI"}));
    EXPECT_EQ(r.summary.total_reels, 5u);
    // Each job stores a clip count of 3 but copied one clip. The copied files win, so the total is
    // 5 x 1 and not 15.
    EXPECT_EQ(r.summary.total_clips, 5u);
    EXPECT_EQ(r.summary.total_size, 500u);
    EXPECT_EQ(r.summary.video_files, 5u);
}

TEST_F(RushesLog, AStoredClipCountOutOfRangeFailsTheLog) {
    job({.id = "j1", .clip_count = -1});
    // Called directly because log() would report the expected error as a test failure. The entry's
    // clip count is unsigned, so -1 has no valid value there; the whole query fails instead of
    // leaving the job out or wrapping to a huge number.
    auto r = get_rushes_log(conn, "2025-03-01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "Failed to query jobs for rushes log");
}

// ---- proxies: stored paths, and the "Proxies" folders as the proxy step
// writes them (the clip's sub-folder kept; a clip at the card root flat).

TEST_F(RushesLog, ProxiesFoundInTheFoldersOfAnyDestination) {
    // Four video clips on two destinations, each with a different source of proof: C001 a file
    // under A, C002 a file under B, C003 a stored path, C004 nothing at first.
    const std::string a = root("A"), b = root("B");
    const std::string card = "/media/card/A001";
    job({.id = "j1", .source = card});
    const std::vector<std::string> clips{"CLIPS/C001.mov", "C002.mov", "C003.mov", "C004.mov"};
    for (const std::string& dest : {a, b})
        for (const std::string& clip : clips)
            task("j1", {.source = card + "/" + clip,
                        .dest = dest + "/" + clip,
                        .resolution = "1920x1080",
                        .proxy = clip == "C003.mov" && dest == b ? a + "/Proxies/C003_proxy.mp4" : ""});
    task("j1", {.source = card + "/S01.wav", .dest = a + "/S01.wav"});  // not video: not counted

    // The clip lies in CLIPS on the card, so its proxy is looked for in the same sub-folder below
    // Proxies. The other clips lie at the card root and have theirs directly in Proxies.
    test::write_file(fs::path(a) / "Proxies/CLIPS/C001_proxy.mp4", "p");
    test::write_file(fs::path(a) / "Proxies/._C002_proxy.mov", "sidecar");  // does not count
    test::write_file(fs::path(b) / "Proxies/C002_proxy.mov", "p");          // second destination counts
    EXPECT_EQ(only_entry().proxy_status, ProxyStatus::Partial);             // C004 has none

    // With C004 covered, the four video clips all have a proxy. The wav has none and does not hold
    // the status back.
    test::write_file(fs::path(a) / "Proxies/C004_proxy.mov", "p");
    EXPECT_EQ(only_entry().proxy_status, ProxyStatus::Generated);

    // With the folders gone, only C003 is left, through the path in its task row. No file was ever
    // written at that path, so a stored path counts without a look at the disk.
    fs::remove_all(fs::path(a) / "Proxies");
    fs::remove_all(fs::path(b) / "Proxies");
    EXPECT_EQ(only_entry().proxy_status, ProxyStatus::Partial);  // the stored path alone
    conn.execute("UPDATE copy_tasks SET proxy_path = ''").value();
    EXPECT_EQ(only_entry().proxy_status, ProxyStatus::None);
}

TEST_F(RushesLog, EitherProxyExtensionMatchesAndAFolderNamedLikeAProxyDoesNot) {
    const std::string a = root("A");
    job({.id = "j1"});
    task("j1", {.source = "/media/card/A001/C001.mov", .dest = a + "/C001.mov", .resolution = "1920x1080"});
    // A folder bearing the exact name a proxy file would have; the name alone must not be enough,
    // it has to be a file.
    fs::create_directories(fs::path(a) / "Proxies/C001_proxy.mov");
    EXPECT_EQ(only_entry().proxy_status, ProxyStatus::None);
    for (const char* name : {"C001_proxy.mov", "C001_proxy.mp4"}) {
        // Clears the folder made above, which would block writing a file of that name, and in the
        // second round the .mov, so that the .mp4 has to match by itself.
        fs::remove_all(fs::path(a) / "Proxies");
        test::write_file(fs::path(a) / "Proxies" / name, "p");
        EXPECT_EQ(only_entry().proxy_status, ProxyStatus::Generated) << name;
    }
}

// ---- the hash-list flag needs this job's own sealed generation, as the job
// recorded it when it made it

class JobSeal : public RushesLog {
protected:
    // These initialisers may call root() because the base fixture, with its temporary folder, is
    // built before the members of the derived class.
    std::string a = root("A"), b = root("B");
    // Used both for the task rows and for the sealed lists, so by default a seal covers just what
    // the job copied. Tests that need a mismatch pass a list of their own.
    const std::vector<std::string> files{"CLIPS/C001.mov", "CLIPS/C002.mov"};

    // Builds the row by hand instead of reading it back, so a test can vary the start time or
    // status without touching the database. The id must stay "j1", since tasks and seals are found
    // by it. updated_at is copied from r.created_at, not from created, which has been moved from
    // by then.
    JobRow row(std::string created = "2025-03-01 10:00:00", std::string status = "completed") {
        JobRow r;
        r.id = "j1";
        r.name = "Job";
        r.source_path = "/media/card/A001";
        r.status = job_store::parse_job_status(status);
        r.created_at = std::move(created);
        r.updated_at = r.created_at;
        return r;
    }
    void SetUp() override {
        // Must come first: it opens the connection that the seeding below writes through.
        RushesLog::SetUp();
        job({.id = "j1"});
        for (const std::string& dest : {a, b})
            for (const std::string& f : files) task("j1", {.source = "/media/card/A001/" + f, .dest = dest + "/" + f});
    }
    // Goes to build_entry directly, past the date query, so a row dated 2099 or with another
    // status can be tried against the same stored tasks and seals.
    RushesLogEntry entry(const JobRow& r) {
        auto e = build_entry(conn, r);
        EXPECT_TRUE(e) << e.error().top_message();
        return e ? *e : RushesLogEntry{};
    }
    // Leaves both destinations with a chain on the drive and a record in the database. Tests that
    // need only one of the two use test::seal or test::record_seal.
    void seal_both() {
        test::seal_for_job(conn, "j1", a, files);
        test::seal_for_job(conn, "j1", b, files);
    }
    // The job as one a release that kept no seal records wrote it.
    void recorded_before_seals_were() {
        // Marks j1 as a job for which missing seal records mean "not known" instead of "not
        // sealed", so the chains on its drives are consulted.
        conn.execute("INSERT INTO job_seals_unrecorded (job_id) VALUES ('j1')").value();
    }
};

TEST_F(JobSeal, EveryDestinationSealedByThisJobIsSafeToRelease) {
    seal_both();
    const RushesLogEntry e = entry(row());
    EXPECT_EQ(e.backup_status, BackupStatus::Verified);
    EXPECT_TRUE(e.mhl_verified);
    EXPECT_TRUE(safe_to_release(e));
}

TEST_F(JobSeal, AChainTheJobDidNotRecordIsNotItsSeal) {
    // Both drives carry a chain (another job's, or a generation made by
    // hand), but the job recorded a seal of one of them only.
    test::seal_for_job(conn, "j1", a, files);
    // Writes a chain on B but no record for the job, unlike the call for A above.
    test::seal(b, files);
    // Shows that both drives do carry a chain, so the refusal below comes from the missing record
    // and not from a missing chain.
    EXPECT_TRUE(all_destinations_have_mhl_chain({a, b}));
    RushesLogEntry e = entry(row());
    EXPECT_FALSE(e.mhl_verified);
    EXPECT_FALSE(safe_to_release(e));
    // Another job's record of the same drive is not this job's either.
    test::seed_job(conn, {.id = "j2"});
    // The record names the right drive but the wrong job; records are matched by job and
    // destination together.
    test::record_seal(conn, "j2", b);
    EXPECT_FALSE(entry(row()).mhl_verified);

    // The one thing that was missing. Nothing on the drives changes between the refusal above and
    // the acceptance below.
    test::record_seal(conn, "j1", b);
    EXPECT_TRUE(entry(row()).mhl_verified);
}

// A shuttle that left the set, or came back at another mount folder, is
// still sealed by the job that sealed it; so is a drive whose folder now
// holds another drive's history.
TEST_F(JobSeal, ASealedJobReadsSealedWhenItsDriveIsGone) {
    seal_both();
    // The recorded root no longer exists. There is nothing to compare with, so the job's own
    // record stands.
    fs::rename(b, root("B-plugged-in-elsewhere"));
    EXPECT_TRUE(entry(row()).mhl_verified);
    // Another drive at the folder, with a chain of its own (sealed under
    // its own name, so that none of its generations shares the recorded
    // one's name).
    test::seal(root("OTHER"), {"OTHER/X.mov"});
    // Works as a plain move because b was renamed away above. The folder now holds a chain in
    // which the recorded generation does not occur, which is taken as a different drive and not as
    // a contradiction.
    fs::rename(root("OTHER"), b);
    EXPECT_TRUE(entry(row()).mhl_verified);
    fs::remove_all(b);
    fs::create_directories(b);  // an empty folder where the drive was
    EXPECT_TRUE(entry(row()).mhl_verified);
}

// Where the drive is there to ask, the generation the job recorded must
// still be what its chain names.
TEST_F(JobSeal, AManifestThatNoLongerMatchesItsChainLineIsNo) {
    seal_both();
    // Establishes a yes before the edit, so the later no can only come from the changed manifest.
    ASSERT_TRUE(entry(row()).mhl_verified);
    for (const auto& it : fs::directory_iterator(fs::path(b) / "ascmhl"))
        if (it.path().extension() == ".mhl") {
            std::string xml = test::read_file(it.path());
            // An XML comment before the closing tag leaves the listed hashes as they were and the
            // document well formed. Only the bytes differ, which is enough for the digest in the
            // chain to stop matching.
            xml.insert(xml.find("</hashlist>"), "<!-- edited -->");
            test::write_file(it.path(), xml);
        }
    EXPECT_FALSE(entry(row()).mhl_verified);
}

TEST_F(JobSeal, AChainLineWithAnotherDigestThanTheRecordIsNo) {
    seal_both();
    // Here chain and manifest still agree with each other; only the database record differs. The
    // check has to compare the record as well, not just the drive with itself.
    conn.execute("UPDATE job_seals SET manifest_digest = 'c4other' WHERE dest_root = ?1", b).value();
    EXPECT_FALSE(entry(row()).mhl_verified);
    // A chain there that cannot be read confirms nothing either.
    conn.execute("DELETE FROM job_seals WHERE dest_root = ?1", b).value();
    // The altered record is replaced first, so that the unreadable chain is what the second
    // refusal turns on. An unreadable chain is a no, unlike an absent one, which leaves the record
    // standing.
    test::record_seal(conn, "j1", b);
    test::write_file(fs::path(b) / "ascmhl" / "ascmhl_chain.xml", "<not a chain");
    EXPECT_FALSE(entry(row()).mhl_verified);
}

TEST_F(JobSeal, TheNewestGenerationOfADriveIsTheOneThatCounts) {
    seal_both();
    test::seal_for_job(conn, "j1", b, files);  // a resume's second generation
    ASSERT_TRUE(entry(row()).mhl_verified);
    // The older generation edited: the newer one still stands.
    fs::path oldest;
    // Directory iteration has no set order, so the smallest path is searched for; generations are
    // taken to sort by name from oldest to newest.
    for (const auto& it : fs::directory_iterator(fs::path(b) / "ascmhl"))
        if (it.path().extension() == ".mhl" && (oldest.empty() || it.path() < oldest)) oldest = it.path();
    // One trailing space changes the file's digest, so this older manifest no longer matches its
    // chain line.
    test::write_file(oldest, test::read_file(oldest) + " ");
    EXPECT_TRUE(entry(row()).mhl_verified);
}

TEST_F(JobSeal, OnlyACompletedJobWithoutFailuresIsSealed) {
    seal_both();
    // The copies and both seals are the same as in the passing case; only the job status differs.
    // The backup status still reads Verified, so release hangs on the seal flag, which this status
    // turns off.
    const RushesLogEntry e = entry(row("2025-03-01 10:00:00", "completed_with_errors"));
    EXPECT_EQ(e.backup_status, BackupStatus::Verified);
    EXPECT_FALSE(e.mhl_verified);
    EXPECT_FALSE(safe_to_release(e));
}

// ---- a job recorded before seals were: its drives are the only witness

TEST_F(JobSeal, BeforeSealRecordsTheJobsOwnChainOnEveryDriveIsItsSeal) {
    recorded_before_seals_were();
    test::seal(a, files);
    // A is sealed but B has no chain yet. Without records each destination has to show a chain, so
    // one out of two is a no.
    EXPECT_FALSE(entry(row()).mhl_verified);
    // This chain lists C001 but not C002. Partial cover is not enough: each file the job copied to
    // the drive must be listed.
    test::seal(b, {"CLIPS/C001.mov", "OTHER/X.mov"});  // another job's files
    EXPECT_FALSE(entry(row()).mhl_verified);
    test::seal(b, files);
    // The second seal on B lists both files and outweighs the partial one before it. This row's
    // start time lies before the chains were written, which is also required: the same drives with
    // a start in 2099 are refused below.
    EXPECT_TRUE(entry(row()).mhl_verified);
    // The chains were written before this job began: not its seal.
    EXPECT_FALSE(entry(row("2099-01-01 00:00:00")).mhl_verified);
}

TEST_F(JobSeal, BeforeSealRecordsASealListingOtherDigestsThanTheJobRecordedIsNo) {
    recorded_before_seals_were();
    test::seal(a, files);
    test::seal(b, files);
    // Confirms that the seeded digests match the sealed ones, so that changing one of them is the
    // only difference in what follows.
    ASSERT_TRUE(entry(row()).mhl_verified);
    // The job proved another copy of C002 on B than the sealed one.
    conn.execute("UPDATE copy_tasks SET hash_xxh64 = 'fedcba9876543210' WHERE dest_path = ?1", b + "/CLIPS/C002.mov")
        .value();
    // One differing copy on one destination is enough to withdraw the flag for the whole job, and
    // with it the release.
    RushesLogEntry e = entry(row());
    EXPECT_FALSE(e.mhl_verified);
    EXPECT_FALSE(safe_to_release(e));
    // A copy with no digest recorded cannot be compared: not proven either.
    conn.execute("UPDATE copy_tasks SET hash_xxh64 = NULL").value();
    EXPECT_FALSE(entry(row()).mhl_verified);
}

TEST(RushesLogTimes, ParsingDatabaseAndManifestTimes) {
    // The result counts seconds from 1970 in UTC: one minute and 40 seconds make 100.
    EXPECT_EQ(parse_sqlite_utc("1970-01-01 00:01:40"), 100);
    // 11:00 at an offset of +01:00 is 10:00 UTC, and the .250 is dropped, so both sides give the
    // same whole second. This lets database times be compared with manifest times.
    EXPECT_EQ(parse_sqlite_utc("2025-03-01 10:00:00"), parse_rfc3339("2025-03-01T11:00:00.250+01:00"));
    EXPECT_EQ(parse_rfc3339("2025-03-01T10:00:00Z"), parse_sqlite_utc("2025-03-01 10:00:00"));
    // The first has no offset, so its instant is unknown; the others lack the seconds, have a
    // month 13, or are empty. Each gives no value rather than a guess.
    for (const char* bad : {"2025-03-01T10:00:00", "2025-03-01 10:00", "2025-13-01 10:00:00", ""})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // The database form is exact: even a harmless-looking Z after the seconds is refused.
    EXPECT_FALSE(parse_sqlite_utc("2025-03-01 10:00:00Z"));
}

// ---- pure helpers

TEST(RushesLogHelpers, DestinationRootOfATask) {
    // The root is found by going up from dest as many levels as source lies below job_source.
    // CLIPS/C001.mov is two levels deep, so /Volumes/RAID/Day1/A001/CLIPS/C001.mov gives
    // /Volumes/RAID/Day1/A001.
    struct Case {
        const char* job_source;
        const char* source;
        const char* dest;
        const char* root;
    };
    // The second case has a trailing and a doubled slash, which add no level. A0011 begins with
    // the text A001 but is another folder, so comparison goes by path parts. A relative dest
    // without a folder gives an empty root.
    const Case cases[] = {
        {"/Volumes/A001", "/Volumes/A001/CLIPS/C001.mov", "/Volumes/RAID/Day1/A001/CLIPS/C001.mov",
         "/Volumes/RAID/Day1/A001"},
        {"/Volumes/A001/", "/Volumes/A001//C001.mov", "/mnt/b/C001.mov", "/mnt/b"},
        {"/Volumes/A001", "/Volumes/A0011/C001.mov", "/mnt/b/x/C001.mov", "/mnt/b/x"},  // not below: parent
        {"/Volumes/A001", "/Volumes/A001", "/mnt/b/A001", "/mnt/b"},                    // equal: parent
        {"/Volumes/A001", "/Volumes/A001/a/b/c.mov", "/c.mov", "/"},                    // stops at the root
        {"/Volumes/A001", "/Volumes/A001/a/b/c.mov", "c.mov", ""},
        {"/Volumes/A001", "/elsewhere/c.mov", "c.mov", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(destination_root_from_task(c.job_source, c.source, c.dest), c.root) << c.dest;
}

TEST(RushesLogHelpers, MediaClassByResolutionThenExtension) {
    struct Case {
        const char* path;
        const char* resolution;
        MediaClass expected;
    };
    // A resolution outranks the extension, but one of blanks and tabs counts as none. Extensions
    // match in either case. "/c/.mov" is a file name with a leading dot and has no extension, and
    // bytes that are not valid UTF-8 must end in Other without an error.
    const Case cases[] = {
        {"/c/A.MOV", "", MediaClass::Video},          {"/c/a.braw", "", MediaClass::Video},
        {"/c/a.wav", "1920x1080", MediaClass::Video}, {"/c/a.wav", "  \t", MediaClass::Audio},
        {"/c/a.FLAC", "", MediaClass::Audio},         {"/c/a.heic", "", MediaClass::Image},
        {"/c/a.txt", "", MediaClass::Other},          {"/c/README", "", MediaClass::Other},
        {"/c/.mov", "", MediaClass::Other},           {"/c/a.\xff\xfe", "", MediaClass::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(media_class(c.path, c.resolution), c.expected) << c.path;
}

TEST(RushesLogHelpers, DurationTexts) {
    // Parts are cut off, not rounded: 3725 is 1h 2m 5s and loses its seconds once there are hours,
    // 125.9 gives 5s and 59.9 stays below a minute. Negative and NaN durations read as "0s", and a
    // full hour keeps its "0m".
    const std::pair<double, const char*> cases[] = {{3725, "1h 2m"}, {125.9, "2m 5s"},     {59.9, "59s"},
                                                    {-4, "0s"},      {std::nan(""), "0s"}, {3600, "1h 0m"}};
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

}  // namespace
}  // namespace korvel::rushes_log
