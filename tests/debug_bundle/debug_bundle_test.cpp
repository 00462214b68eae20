// The diagnostic bundle: its parsers and collectors on tables, a bundle
// from a seeded database and a fake log folder (keys in order, no planted
// secret), and export_debug_bundle through the real dispatcher.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/harness.hpp"
#include "debug_bundle/debug_bundle.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "version/version.hpp"

namespace korvel::debug_bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Called on a parsed json::Json, whose keys come back sorted, so the result tells which keys an
// object has and how many, but not how the text ordered them.
std::vector<std::string> keys_of(const json::Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// nlohmann::json sorts keys; the order of the text is read with ordered_json.
std::vector<std::string> ordered_keys(const std::string& text, const std::string& member = "") {
    const auto doc = json::OJson::parse(text);
    // Both branches are const lvalues of one type, so object refers into doc without a copy and
    // must not outlive it. at() throws when the member is absent, which fails the calling test.
    const auto& object = member.empty() ? doc : doc.at(member);
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Suffixes are decimal and may be of either case: "1.5T" is 1.5 * 10^12 bytes, not 1.5 * 2^40.
// Blanks around the text are ignored, and a bare number counts bytes. Text that is no size, a
// negative one included, gives 0 rather than an error. A product too large for 64 bits stops at
// 2^64 - 1, as the last row shows.
TEST(DebugBundle, DfSizes) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"1.5T", 1500000000000ULL},
        {"512K", 512000},
        {"0B", 0},
        {"123", 123},
        {"", 0},
        {"  20G ", 20000000000ULL},
        {"4.2g", 4200000000},
        {"7m", 7000000},
        {"xM", 0},
        {"-3G", 0},
        {"+42", 42},
        {"99999999999T", 18446744073709551615ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_df_size(c.text), c.bytes);
    }
}

// Of the ten lines under the heading or beside it, those mounted at "/" or below /media,
// /run/media and /mnt are kept. The tmpfs row, /boot/efi and /srv/Volumes/x are left out by where
// they are mounted, the last one although its path contains "Volumes". "CARD TWO" splits its row
// into seven fields instead of six and is left out too, as is the line with too few fields.
TEST(DebugBundle, DfListingKeepsLocalVolumes) {
    const std::string out =
        "Filesystem      Size  Used Avail Use% Mounted on\n"
        "/dev/nvme0n1p2  500G   20G  400G   5% /\n"
        "tmpfs           8.4G     0  8.4G   0% /dev/shm\n"
        "/dev/nvme0n1p1  536M  6.3M  530M   2% /boot/efi\n"
        "/dev/sdb1       2.0T  1.1T  900G  55% /media/dit/A001\n"
        "/dev/sdc1       1.0T  100G  900G  10% /run/media/dit/SHUTTLE\n"
        "/dev/md0         16T    8T    8T  50% /mnt/raid\n"
        "/dev/sdd1        64G   10G   54G  16% /media/dit/CARD TWO\n"
        "/dev/sde1        64G   10G   54G  16% /srv/Volumes/x\n"
        "short line here\n";
    // Each entry holds mount point, Size, Avail and device, in the order of the listing. The Used
    // column is not carried over: for "/" the 500G and 400G appear, the 20G does not.
    const std::vector<DiskInfo> expected = {
        {"/", 500000000000ULL, 400000000000ULL, "/dev/nvme0n1p2"},
        {"/media/dit/A001", 2000000000000ULL, 900000000000ULL, "/dev/sdb1"},
        {"/run/media/dit/SHUTTLE", 1000000000000ULL, 900000000000ULL, "/dev/sdc1"},
        {"/mnt/raid", 16000000000000ULL, 8000000000000ULL, "/dev/md0"},
    };
    EXPECT_EQ(parse_df_listing(out), expected);
    EXPECT_TRUE(parse_df_listing("").empty());
}

// A name is trimmed first, then cut to eight bytes with an ellipsis to mark the cut. "studio-mac"
// has ten bytes and loses two. "mac-mini" has exactly eight once its newline is gone, so it stays
// whole and unmarked.
TEST(DebugBundle, HostnamePrefix) {
    EXPECT_EQ(hostname_prefix("studio-mac"), "studio-m\u2026");
    EXPECT_EQ(hostname_prefix("mac-mini\n"), "mac-mini");
    // The eighth byte falls inside "ü": the cut comes before it.
    EXPECT_EQ(hostname_prefix("kamera-\u00fc1"), "kamera-\u2026");
    // Nothing is left after trimming, so a fixed word stands in for the name.
    EXPECT_EQ(hostname_prefix("  "), "unknown");
}

TEST(DebugBundle, LogTail) {
    test::TempDir dir;
    EXPECT_EQ(log_tail(dir / "missing"), std::vector<std::string>{"(no log directory found)"});
    EXPECT_EQ(log_tail(std::nullopt), std::vector<std::string>{"(no log directory found)"});

    // A folder that exists but holds no .log file gets a different answer from a folder that is
    // missing, so a reader of the bundle can tell the two apart.
    test::write_file(dir / "logs" / "c.txt", "not a log");
    EXPECT_EQ(log_tail(dir / "logs"), std::vector<std::string>{"(could not read log file)"});

    std::string lines;
    for (int i = 1; i <= 350; ++i) lines += fmt::format("line {}\r\n", i);
    test::write_file(dir / "logs" / "b.log", "older\n");
    test::write_file(dir / "logs" / "a.log", lines);
    // Both files are written within moments of each other, so their times could be too close to
    // tell apart. Setting b.log back an hour makes a.log the newest whatever the resolution of the
    // clock.
    fs::last_write_time(dir / "logs" / "b.log", fs::file_time_type::clock::now() - 1h);
    const auto tail = log_tail(dir / "logs");
    ASSERT_EQ(tail.size(), 200u);
    EXPECT_EQ(tail.front(), "line 151");
    EXPECT_EQ(tail.back(), "line 350");

    // An empty newest log gives an empty tail; the text in the older b.log is not used instead.
    test::write_file(dir / "logs" / "a.log", "");
    EXPECT_TRUE(log_tail(dir / "logs").empty());
    // The byte 0xff cannot occur in UTF-8. One such byte makes the whole file unreadable for the
    // tail, which answers the fixed message instead of the raw bytes.
    test::write_file(dir / "logs" / "a.log", "bad \xff bytes\n");
    EXPECT_EQ(log_tail(dir / "logs"), std::vector<std::string>{"(could not read log file)"});
    // The last line counts even without a newline after it.
    test::write_file(dir / "logs" / "a.log", "one\ntwo");
    EXPECT_EQ(log_tail(dir / "logs"), (std::vector<std::string>{"one", "two"}));
}

// A database with jobs, tasks and error-log rows, and settings with a
// planted value in every place the bundle must not show.
class SeededBundle : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. dir has to stay first, because
    // data_dir and the database path are made from it and conn must be closed before dir goes
    // away.
    test::TempDir dir;
    fs::path data_dir = dir / "data";
    db::Connection conn = *db::init_database((dir / "korvel.db").string());
    settings::AppSettings settings = settings::AppSettings::defaults();

    // Each entry is only the start of a value set in SetUp, so a leak of part of a value, such as
    // a host without its domain, is found too. A new planted value in SetUp needs an entry here,
    // or no test looks for it.
    static constexpr const char* kPlanted[] = {
        "planted-smtp-host", "planted-smtp-user", "planted-from",      "planted-to",          "planted-s3-endpoint",
        "planted-s3-bucket", "planted-s3-access", "planted-s3-secret", "planted-remote-path",
    };

    void SetUp() override {
        fs::create_directories(data_dir);
        // job-new is inserted second but has the later times, so its place in the bundle shows
        // sorting and not insertion order. Its seven tasks are three completed, one verifying, two
        // copying and one failed. Only t7 has size 77, which lets a test recognise its row.
        auto seeded = conn.execute_batch(
            "INSERT INTO jobs (id, name, status, source_path, created_at, updated_at) VALUES "
            "('job-old', 'Day 1', 'completed', '/media/dit/A001', '2026-05-10 08:00:00', '2026-05-10 09:00:00'),"
            "('job-new', 'Day 2', 'copying', '/media/dit/B001', '2026-05-11 08:00:00', '2026-05-11 08:02:00');"
            "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status, error_msg, updated_at) "
            "VALUES ('t1', 'job-new', '/s/1', '/d/1', 10, 'completed', NULL, '2026-05-11 08:01:00'),"
            "('t2', 'job-new', '/s/2', '/d/2', 10, 'completed', NULL, '2026-05-11 08:01:00'),"
            "('t3', 'job-new', '/s/3', '/d/3', 10, 'completed', NULL, '2026-05-11 08:01:00'),"
            "('t4', 'job-new', '/s/4', '/d/4', 10, 'verifying', NULL, '2026-05-11 08:01:00'),"
            "('t5', 'job-new', '/s/5', '/d/5', 10, 'copying', NULL, '2026-05-11 08:01:00'),"
            "('t6', 'job-new', '/s/6', '/d/6', 10, 'copying', NULL, '2026-05-11 08:01:00'),"
            "('t7', 'job-new', '/s/7', '/d/7', 77, 'failed', 'Checksum mismatch', '2026-05-11 08:02:00');"
            "INSERT INTO error_log (error_code, severity, category, module, message) VALUES "
            "('E1101', 'error', 'HASH', 'workflow::offload', 'Checksum mismatch for /d/7');");
        ASSERT_TRUE(seeded) << seeded.error().chain();

        // The switch and the port are the two email values the bundle does show, so they are set
        // to figures a test can recognise. The other email fields must not appear.
        settings.email.enabled = true;
        settings.email.smtp_host = "planted-smtp-host.example";
        settings.email.smtp_port = 2525;
        settings.email.smtp_username = "planted-smtp-user";
        settings.email.smtp_password_set = true;
        settings.email.from_address = "planted-from@studio.example";
        settings.email.to_address = "planted-to@studio.example";
        settings.cloud.enabled = true;
        settings.cloud.remote_path = "/planted-remote-path";
        settings.cloud.provider.target =
            cloud_sync::CloudProvider::S3{"https://planted-s3-endpoint.example", "eu-1", "planted-s3-bucket",
                                          "planted-s3-access", "planted-s3-secret"};
    }
};

TEST_F(SeededBundle, KeysInOrderFiguresAndNoPlantedSecret) {
    test::write_file(dir / "logs" / "Korvel.log", "[2026-05-11][08:02:00][korvel::workflow][WARN] one file was odd\n");
    Options options;
    // The tail is read from the folder given here; without it the bundle reports that no log
    // directory was found, as the empty database test shows.
    options.log_dir = dir / "logs";
    const auto path = create_debug_bundle(conn, data_dir, settings, options);
    ASSERT_TRUE(path) << path.error().chain();

    const std::string name = path->filename().string();
    const std::string prefix = "korvel-debug-v" + version::VersionInfo::current().full_string + "-";
    EXPECT_EQ(path->parent_path(), data_dir / "reports");
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".json")) << name;
    // The time in the name changes with each run, so only its length is compared: eight digits, a
    // dash, six digits and ".json" make 20 characters.
    EXPECT_EQ(name.size(), prefix.size() + std::string("20260512-093012.json").size()) << name;

    const std::string text = test::read_file(*path);
    EXPECT_EQ(ordered_keys(text), (std::vector<std::string>{"bundleVersion", "generatedAt", "systemInfo", "diskInfo",
                                                            "dbStats", "recentJobs", "failedTasks", "errorLog",
                                                            "errorSummary", "settings", "logTail"}));
    EXPECT_EQ(ordered_keys(text, "systemInfo"),
              (std::vector<std::string>{"appVersion", "os", "arch", "cpuCount", "osVersion", "hardwareModel",
                                        "totalMemoryBytes", "hostnamePrefix", "locale", "frameworkVersion",
                                        "compilerVersion"}));
    EXPECT_EQ(ordered_keys(text, "settings"),
              (std::vector<std::string>{"offload", "ioScheduling", "emailEnabled", "smtpPort", "report"}));
    EXPECT_NE(text.find("\n  \"bundleVersion\": 2,\n"), std::string::npos) << "pretty-printed, two blanks";

    // The search runs over the raw text and not over chosen members, so a planted value is found
    // under whatever key it turns up.
    for (const char* planted : kPlanted) EXPECT_EQ(text.find(planted), std::string::npos) << planted;
    // Not even the fact that a password is stored may appear.
    EXPECT_EQ(text.find("smtpPasswordSet"), std::string::npos);

    const json::Json b = *json::parse(text);
    EXPECT_EQ(b["bundleVersion"], 2);
    EXPECT_TRUE(b["generatedAt"].get<std::string>().ends_with("+00:00")) << b["generatedAt"];
    // Going through text yields a json::Json with sorted keys, so the comparison does not depend
    // on the order in which to_json() writes them.
    EXPECT_EQ(b["systemInfo"]["appVersion"], json::parse(version::VersionInfo::current().to_json().dump()).value());
    EXPECT_GE(b["systemInfo"]["cpuCount"].get<int>(), 1);
    EXPECT_GT(b["systemInfo"]["totalMemoryBytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(b["systemInfo"]["os"].get<std::string>().starts_with("linux "));
    EXPECT_EQ(b["dbStats"],
              json::Json({{"jobsCount", 2}, {"copyTasksCount", 7}, {"errorLogCount", 1}, {"volumesCount", 0}}));
    ASSERT_EQ(b["recentJobs"].size(), 2u);
    EXPECT_EQ(b["recentJobs"][0]["id"], "job-new");
    EXPECT_EQ(b["recentJobs"][0]["createdAt"], "2026-05-11 08:00:00");
    EXPECT_EQ(b["recentJobs"][0]["updatedAt"], "2026-05-11 08:02:00");
    // The task in state verifying is counted under copying: t4, t5 and t6 make 3. The parts add up
    // to the total, 3 + 1 + 0 + 3 + 0 = 7.
    EXPECT_EQ(b["recentJobs"][0]["taskSummary"],
              json::Json(
                  {{"total", 7}, {"completed", 3}, {"failed", 1}, {"pending", 0}, {"copying", 3}, {"skipped", 0}}));
    ASSERT_EQ(b["failedTasks"].size(), 1u);
    EXPECT_EQ(b["failedTasks"][0]["taskId"], "t7");
    EXPECT_EQ(b["failedTasks"][0]["fileSize"], 77);
    EXPECT_EQ(b["failedTasks"][0]["errorMsg"], "Checksum mismatch");
    ASSERT_EQ(b["errorLog"].size(), 1u);
    EXPECT_EQ(b["errorSummary"]["total"], 1);
    EXPECT_EQ(b["settings"]["emailEnabled"], true);
    EXPECT_EQ(b["settings"]["smtpPort"], 2525);
    EXPECT_EQ(b["logTail"], json::Json::array({"[2026-05-11][08:02:00][korvel::workflow][WARN] one file was odd"}));
    // The disks are those of the machine running the test, so only the number of keys in each
    // entry is checked. The list may be empty, and the loop then checks nothing.
    for (const auto& disk : b["diskInfo"]) EXPECT_EQ(keys_of(disk).size(), 4u);
}

// Sections without data are still written, as empty arrays and zero counts, so a reader of the
// bundle need not handle missing members.
TEST_F(SeededBundle, AnEmptyDatabaseStillGivesABundle) {
    test::TempDir other;
    db::Connection empty = *db::init_database((other / "korvel.db").string());
    const auto path = create_debug_bundle(empty, other / "data", settings::AppSettings::defaults());
    ASSERT_TRUE(path) << path.error().chain();
    const json::Json b = *json::parse(test::read_file(*path));
    EXPECT_EQ(b["recentJobs"], json::Json::array());
    EXPECT_EQ(b["dbStats"]["jobsCount"], 0);
    EXPECT_EQ(b["logTail"], json::Json::array({"(no log directory found)"}));
    // A count on a table that does not exist is 0 and not an error, and an unknown job gives a
    // default TaskSummary.
    EXPECT_EQ(collect_db_stats(empty, "no_such_table"), 0);
    EXPECT_EQ(collect_task_summary(empty, "nobody"), TaskSummary{});
}

TEST_F(SeededBundle, AFolderThatCannotBeMadeFailsTheExport) {
    // A plain file under the folder's name blocks its creation for root as well, which permission
    // bits would not do.
    test::write_file(data_dir / "reports", "a file where the folder should be");
    const auto path = create_debug_bundle(conn, data_dir, settings);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().top_message().starts_with("Cannot create ")) << path.error().top_message();
}

// The bundle takes the same target check as every export: a reports folder
// its user may not write is refused (also when running as root), and
// nothing is written there.
TEST_F(SeededBundle, AReportsFolderTheUserMayNotWriteIsRefused) {
    const fs::path reports = data_dir / "reports";
    fs::create_directories(reports);
    // Root passes over permission bits, so removing write permission would prove nothing there.
    // The folder is given to another user id instead, with 0755 letting only that owner write. A
    // normal user keeps ownership and loses the write bit through 0555.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(reports.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(reports.c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);
    const auto path = create_debug_bundle(conn, data_dir, settings);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().top_message(), "Failed to write debug bundle file");
    // The outer message names the step that failed, and its cause carries the reason the user can
    // act on. Both levels are pinned, since a caller may show either.
    ASSERT_NE(path.error().cause(), nullptr);
    EXPECT_EQ(path.error().cause()->message(),
              "The folder " + text::quoted(reports) + " is not writable by you; choose another folder");
    EXPECT_TRUE(fs::is_empty(reports));
    ::chmod(reports.c_str(), 0755);
}

TEST(DebugBundleCommand, ExportAnswersTheFileThroughTheDispatcher) {
    test::CommandHarness h;
    h.add_job("job-1", "completed");
    ASSERT_TRUE(h.credentials().set(credential_accounts::smtp_password, "planted-smtp-password"));
    ASSERT_TRUE(h.credentials().set(credential_accounts::webdav_password, "planted-webdav-password"));
    {
        // The lock lives only in this block. It must be released before h.call below, since the
        // command may need the same settings and would otherwise wait on this thread. The first
        // dereference opens the result, the second goes through the guard.
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        (*settings)->email.smtp_host = "planted-smtp-host.example";
        (*settings)->email.to_address = "planted-to@studio.example";
        (*settings)->cloud.provider.target =
            cloud_sync::CloudProvider::WebDav{"https://planted-dav.example", "planted-dav-user",
                                              "planted-webdav-password", "/planted-root"};
    }
    const test::Reply r = h.call("export_debug_bundle");
    ASSERT_TRUE(r.success()) << r.text;
    // The command answers with the path of the written file as a plain JSON string, not with the
    // bundle itself.
    const fs::path path = r.data().get<std::string>();
    EXPECT_EQ(path.parent_path(), h.data_dir() / "reports");
    const std::string text = test::read_file(path);
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ((*parsed)["dbStats"]["jobsCount"], 1);
    // "planted-dav" covers both the WebDAV address and its user name, as both begin with it.
    for (const char* planted : {"planted-smtp-password", "planted-webdav-password", "planted-smtp-host", "planted-to",
                                "planted-dav", "planted-root"})
        EXPECT_EQ(text.find(planted), std::string::npos) << planted;
}

}  // namespace
}  // namespace korvel::debug_bundle
