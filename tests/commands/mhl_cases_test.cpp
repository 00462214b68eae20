// Drives as Korvel leaves them, each judged by Korvel's own verification
// through the real dispatcher: offloads of real folders (and of real
// loop-mounted ext4 drives where the case needs one), then verify_mhl_path
// on every destination. A sealed drive must verify clean, its history must
// list every file on it, and every document of its history must be valid
// against the ASC MHL schemas; a drive that could not be written is left
// unsealed.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "camera/media_clips.hpp"
#include "commands/harness.hpp"
#include "files/ignore.hpp"
#include "mhl/history.hpp"
#include "mhl/ignore_rules.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/reader.hpp"
#include "support/fs_hook.hpp"
#include "support/loop_mount.hpp"
#include "support/write_fault.hpp"
#include "util/text.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// What a case expects of one destination after its offloads.
struct Drive {
    fs::path root;
    bool sealed = true;
    // Files Korvel's verification must report as listed by no generation
    // (the verdict then fails); empty: the drive verifies clean.
    std::set<std::string> not_in_history;
    // Files that must be among those the history lists.
    std::set<std::string> listed;
};

// Every file below `root` as a path relative to it, but what the ignore
// patterns Korvel records cover (history folders, desktop litter) and the
// file system's own lost+found.
std::set<std::string> files_on(const fs::path& root) {
    const mhl::IgnoreRules ignored(files::default_ignore_patterns());
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (ignored.ignores(rel, it->is_directory()) || rel == "lost+found") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) out.insert(rel);
    }
    return out;
}

// Every path some generation of `root`'s history lists; each manifest and
// the chain checked against the schemas on the way.
std::set<std::string> listed_on(const fs::path& root) {
    std::set<std::string> out;
    auto history = mhl::load_or_create_history(root);
    EXPECT_TRUE(history);
    if (!history) return out;
    EXPECT_FALSE(history->chain.empty()) << root;
    EXPECT_EQ(mhl::test::schema_problems(history->chain_path(), mhl::test::chain_xsd()), "");
    for (const auto& entry : history->chain) {
        const fs::path manifest = history->history_dir() / entry.path;
        EXPECT_EQ(mhl::test::schema_problems(manifest, mhl::test::manifest_xsd()), "") << manifest;
        auto read = mhl::reader::parse_manifest_file(manifest);
        EXPECT_TRUE(read) << manifest;
        if (read)
            for (const auto& f : read->files) out.insert(f.path);
    }
    return out;
}

class MhlCases : public ::testing::Test {
protected:
    CommandHarness h;
    fs::path card = h.dir() / "card" / "A001";
    fs::path mounts = h.dir() / "mnt";

    void SetUp() override {
        write_file(card / "CLIPS" / "A001C001.MOV", noise(300000, 1));
        write_file(card / "CLIPS" / "A001C002.MOV", noise(6 << 20, 2));
        write_file(card / "CLIPS" / "名前 & <sp>.txt", "take 2, good");
        write_file(card / ".DS_Store", "left out");
    }

    json::Json request(const std::vector<fs::path>& dests) {
        json::Json paths = json::Json::array();
        for (const fs::path& d : dests) paths.push_back(d.string());
        return {{"name", "Day 1 A-cam"}, {"sourcePath", card.string()}, {"destPaths", paths}};
    }
    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    // An ext4 drive mounted for the test, or none with the reason skipped.
    std::unique_ptr<LoopMount> mount(const std::string& name) {
        auto m = std::make_unique<LoopMount>(h.dir() / (name + ".img"), mounts / name, 32);
        if (m->problem()) return nullptr;
        return m;
    }

    // Korvel's verdict on each drive, as the case expects it.
    void check(const std::vector<Drive>& drives) {
        for (const Drive& d : drives) {
            SCOPED_TRACE(d.root.string());
            const Reply r = h.call("verify_mhl_path", {{"path", d.root.string()}});
            if (!d.sealed) {
                EXPECT_FALSE(fs::exists(d.root / "ascmhl"));
                EXPECT_EQ(r.error(), "No ascmhl/ directory found in: " + d.root.string());
                continue;
            }
            ASSERT_TRUE(r.success()) << r.text;
            const json::Json& summary = r.data().at("summary");
            std::set<std::string> reported;
            for (const json::Json& issue : r.data().at("issues")) {
                EXPECT_EQ(issue.at("kind"), "notInHistory") << issue.dump();
                reported.insert(issue.at("relPath").get<std::string>());
            }
            EXPECT_EQ(reported, d.not_in_history);
            EXPECT_EQ(summary.at("notInHistory"), d.not_in_history.size());
            EXPECT_EQ(summary.at("success"), d.not_in_history.empty()) << r.text;
            EXPECT_EQ(summary.at("passed"), summary.at("totalFiles"));

            // The history lists every file on the drive but those reported.
            const std::set<std::string> listed = listed_on(d.root);
            std::set<std::string> expected = files_on(d.root);
            for (const std::string& f : d.not_in_history) expected.erase(f);
            EXPECT_EQ(listed, expected);
            for (const std::string& f : d.listed) EXPECT_TRUE(listed.contains(f)) << f;
        }
    }
};

TEST_F(MhlCases, ProxiesAreListedByTheFirstDestinationsHistory) {
    camera::test_clips::make_drop_frame_clip(card / "CLIPS" / "A001C003.MOV");
    json::Json req = request({h.dir() / "d1", h.dir() / "d2"});
    req["generateProxies"] = true;
    req["proxyConfig"] = {{"format", "H264"}, {"width", 160}, {"burnTimecode", false}, {"crf", 35}};
    const std::string job = h.offload_to_end(req);
    EXPECT_EQ(status_of(job), "completed");
    ASSERT_TRUE(fs::exists(h.dir() / "d1" / "Proxies" / "CLIPS" / "A001C003_proxy.mp4"));
    check({{h.dir() / "d1", true, {}, {"Proxies/CLIPS/A001C003_proxy.mp4", "CLIPS/A001C003.MOV"}},
           {h.dir() / "d2", true, {}, {"CLIPS/A001C003.MOV"}}});

    // The same card offloaded again: a second generation, the new proxy
    // beside the first recorded as a new file.
    const std::string again = h.offload_to_end(req);
    EXPECT_EQ(status_of(again), "completed");
    EXPECT_EQ(mhl::load_or_create_history(h.dir() / "d1")->chain.size(), 2u);
    check({{h.dir() / "d1", true, {}, {"Proxies/CLIPS/A001C003_proxy_1.mp4"}}, {h.dir() / "d2", true, {}, {}}});
}

TEST_F(MhlCases, ASecondCardIntoTheSameFolderIsASecondGeneration) {
    const fs::path dest = h.dir() / "shuttle";
    EXPECT_EQ(status_of(h.offload_to_end(request({dest}))), "completed");
    card = h.dir() / "card2" / "B001";
    write_file(card / "CLIPS" / "B001C001.MOV", noise(100000, 3));
    write_file(card / "B001.xml", "<clip/>");
    EXPECT_EQ(status_of(h.offload_to_end(request({dest}))), "completed");
    EXPECT_EQ(mhl::load_or_create_history(dest)->chain.size(), 2u);
    check({{dest, true, {}, {"CLIPS/A001C001.MOV", "CLIPS/B001C001.MOV", "B001.xml"}}});
}

TEST_F(MhlCases, AFileAddedAfterSealingIsNotInTheHistory) {
    const fs::path dest = h.dir() / "shuttle";
    EXPECT_EQ(status_of(h.offload_to_end(request({dest}))), "completed");
    write_file(dest / "CLIPS" / "A001C009.MOV", "added at the lab");
    write_file(dest / "CLIPS" / ".DS_Store", "litter");
    write_file(dest / "CLIPS" / "._A001C001.MOV", "sidecar");
    check({{dest, true, {"CLIPS/A001C009.MOV"}, {}}});
}

TEST_F(MhlCases, AReadOnlyDestinationDoesNotCostTheOtherItsSeal) {
    auto ro = mount("RO");
    if (!ro) GTEST_SKIP() << "No loop mount here";
    fs::create_directories(ro->folder() / "DAY1");
    ASSERT_TRUE(ro->remount_read_only());
    const fs::path ok = h.dir() / "ok";
    const std::string job = h.offload_to_end(request({ok, ro->folder() / "DAY1"}));
    EXPECT_EQ(status_of(job), "completed_with_errors");
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status = 'failed'", job)),
              3);
    check({{ok, true, {}, {}}, {ro->folder() / "DAY1", false, {}, {}}});
}

TEST_F(MhlCases, AFileWithTheLongestNameIsCopiedVerifiedAndSealed) {
    const std::string longest = std::string(251, 'L') + ".MOV";
    ASSERT_EQ(longest.size(), 255u);
    write_file(card / "CLIPS" / longest, noise(70000, 4));
    const fs::path dest = h.dir() / "shuttle";
    const std::string job = h.offload_to_end(request({dest}));
    EXPECT_EQ(status_of(job), "completed");
    EXPECT_EQ(read_file(dest / "CLIPS" / longest), read_file(card / "CLIPS" / longest));
    check({{dest, true, {}, {"CLIPS/" + longest}}});
}

// Holds the first write past 1 MiB into the temporary copy of `name` below
// `folder` until released: that copy is under way when the drive is pulled.
class HeldWrite : public Gate {
public:
    HeldWrite(fs::path folder, std::string name) : Gate(std::chrono::seconds(120)) {
        copy_engine::testing::set_write_fault(
            [hold = holder(), folder = std::move(folder),
             name = std::move(name)](const fs::path& temp, std::uint64_t offset) -> std::optional<int> {
                if (offset >= (1u << 20) && temp.filename() == name &&
                    text::path_text(temp).starts_with(text::path_text(folder) + "/"))
                    hold();
                return std::nullopt;
            });
    }
    ~HeldWrite() {
        release();
        copy_engine::testing::set_write_fault({});
    }
};

TEST_F(MhlCases, ADrivePulledMidCopyAndResumedVerifiesClean) {
    auto b = mount("BACKUP_B");
    if (!b) GTEST_SKIP() << "No loop mount here";
    const fs::path a = h.dir() / "backup_a";
    const fs::path dest_b = b->folder() / "DAY1";
    std::string job;
    {
        HeldWrite held(dest_b / "CLIPS", "A001C002.MOV.tmp");
        const Reply started = h.call("start_offload", {{"request", request({a, dest_b})}});
        ASSERT_TRUE(started.success()) << started.text;
        job = started.data().get<std::string>();
        ASSERT_TRUE(held.wait_reached());
        ASSERT_TRUE(b->unmount());
    }
    ASSERT_TRUE(h.wait_job_end(job));
    EXPECT_EQ(status_of(job), "completed_with_errors");

    // The drive comes back and the job is resumed: both drives end sealed.
    ASSERT_TRUE(b->mount_again());
    const Reply resumed = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(resumed.success()) << resumed.text;
    ASSERT_TRUE(h.wait_job_end(job));
    EXPECT_EQ(status_of(job), "completed");
    check({{a, true, {}, {}}, {dest_b, true, {}, {"CLIPS/A001C002.MOV"}}});
}

// The shuttle pulled mid-copy, plugged in again, and finished as a DIT
// would: a new offload of the same card to it, keeping "Skip" for every
// file the drive already holds. The drive's new generation lists every file
// of the card, the skipped ones as the drive holds them, and the drive
// verifies clean.
TEST_F(MhlCases, ADrivePulledMidCopyThenOffloadedAgainKeepingSkipVerifiesClean) {
    auto b = mount("SHUTTLE1");
    if (!b) GTEST_SKIP() << "No loop mount here";
    const fs::path raid = h.dir() / "raid";
    const fs::path shuttle = b->folder() / "DAY1";
    std::string first;
    {
        // The pull cuts off the copy of the large clip, after the others.
        HeldWrite held(shuttle / "CLIPS", "A001C002.MOV.tmp");
        const Reply started = h.call("start_offload", {{"request", request({raid, shuttle})}});
        ASSERT_TRUE(started.success()) << started.text;
        first = started.data().get<std::string>();
        ASSERT_TRUE(held.wait_reached());
        // The small files have landed beside it.
        ASSERT_TRUE(wait_until([&] {
            return fs::exists(shuttle / "CLIPS" / "A001C001.MOV") && fs::exists(shuttle / "CLIPS" / "名前 & <sp>.txt");
        }));
        ASSERT_TRUE(b->unmount());
    }
    ASSERT_TRUE(h.wait_job_end(first));
    EXPECT_EQ(status_of(first), "completed_with_errors");
    ASSERT_TRUE(b->mount_again());
    EXPECT_FALSE(fs::exists(shuttle / "ascmhl"));

    // The window's road: the conflict check, every conflict left at "Skip".
    const Reply conflicts = h.call("detect_conflicts", {{"sourcePath", card.string()},
                                                        {"destPaths", json::Json::array({shuttle.string()})}});
    ASSERT_TRUE(conflicts.success()) << conflicts.text;
    json::Json skips = json::Json::array();
    std::set<std::string> skipped;
    for (const json::Json& c : conflicts.data()) {
        skips.push_back({{"relPath", c.at("relPath")}, {"destPath", c.at("destPath")}, {"action", "skip"}});
        skipped.insert(c.at("relPath").get<std::string>());
    }
    ASSERT_FALSE(skipped.empty()) << conflicts.text;
    ASSERT_FALSE(skipped.contains("CLIPS/A001C002.MOV")) << conflicts.text;
    json::Json again = request({shuttle});
    again["conflictResolutions"] = skips;
    const std::string second = h.offload_to_end(again);
    EXPECT_EQ(status_of(second), "completed");

    auto history = mhl::load_or_create_history(shuttle);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->chain.size(), 1u);
    auto manifest = mhl::reader::parse_manifest_file(history->history_dir() / history->chain[0].path);
    ASSERT_TRUE(manifest);
    std::set<std::string> listed;
    for (const auto& f : manifest->files) listed.insert(f.path);
    EXPECT_EQ(listed, (std::set<std::string>{"CLIPS/A001C001.MOV", "CLIPS/A001C002.MOV", "CLIPS/名前 & <sp>.txt"}));
    check({{shuttle, true, {}, skipped}, {raid, true, {}, {}}});
}

// Holds the making of the history folder below `root` until released: the
// run is then sealing that drive, every copy on it verified.
class HeldSeal : public Gate {
public:
    explicit HeldSeal(fs::path root) : Gate(std::chrono::seconds(120)) {
        set_fs_hook([hold = holder(), folder = root / "ascmhl"](FsCall call, const fs::path& path) {
            if (call == FsCall::MakeFolder && path == folder) hold();
        });
    }
    ~HeldSeal() {
        release();
        set_fs_hook({});
    }
};

// A drive that turned read-only after its copies could not be sealed; made
// writable again, the job's resume seals it without copying anything.
TEST_F(MhlCases, ADriveReadOnlyAtItsSealIsSealedByTheResumeOnceWritable) {
    auto b = mount("SHUTTLE1");
    if (!b) GTEST_SKIP() << "No loop mount here";
    const fs::path raid = h.dir() / "raid";
    const fs::path shuttle = b->folder() / "DAY1";
    std::string job;
    {
        HeldSeal held(shuttle);
        const Reply started = h.call("start_offload", {{"request", request({raid, shuttle})}});
        ASSERT_TRUE(started.success()) << started.text;
        job = started.data().get<std::string>();
        ASSERT_TRUE(held.wait_reached());
        ASSERT_TRUE(b->remount_read_only());
    }
    ASSERT_TRUE(h.wait_job_end(job));
    EXPECT_EQ(status_of(job), "completed_with_errors");
    EXPECT_FALSE(fs::exists(shuttle / "ascmhl"));
    bool told = false;
    for (const auto& e : h.shell().events())
        if (e.event == "offload-event" && e.payload["event"]["type"] == "warning")
            told = told || e.payload["event"]["message"].get<std::string>().find("Failed to create ascmhl directory") !=
                               std::string::npos;
    EXPECT_TRUE(told);
    EXPECT_EQ(h.count_of(
                  fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status <> 'completed'", job)),
              0);
    std::map<fs::path, fs::file_time_type> written;
    for (const std::string& f : files_on(shuttle)) written[shuttle / f] = fs::last_write_time(shuttle / f);

    ASSERT_TRUE(b->remount_writable());
    const Reply resumed = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(resumed.success()) << resumed.text;
    ASSERT_TRUE(h.wait_job_end(job));
    EXPECT_EQ(status_of(job), "completed");
    for (const auto& [path, time] : written) EXPECT_EQ(fs::last_write_time(path), time) << path;
    // Each drive's seal is recorded (the resume seals every drive it read
    // back, the RAID a second time).
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(DISTINCT dest_root) FROM job_seals WHERE job_id = '{}'", job)), 2);
    check({{raid, true, {}, {}}, {shuttle, true, {}, {"CLIPS/A001C002.MOV"}}});
}

}  // namespace
}  // namespace korvel::test
