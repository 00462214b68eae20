// What the rushes log says of real offloads, through the real dispatcher: a
// card of real clips (made with ffmpeg) offloaded to two destinations, then
// the log's record and its tab-separated text (the clipboard's). The MHL word
// and the release advice hold for every road a job can take to its seal
// (two destinations, proxies, the cascade's two legs, a resume's second
// generation, drive roots, a later generation listing more files); the proxy
// word counts every clip the proxy step set out to make.
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "camera/media_clips.hpp"
#include "commands/harness.hpp"
#include "shell/tray.hpp"
#include "support/loop_mount.hpp"
#include "support/write_fault.hpp"
#include "volume/volume.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// The UTC day of now: the log's shoot date of a job made by this test.
std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == by) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Fails every write to a copy of `clip` below `folder` as a full drive does.
class FullFor {
public:
    FullFor(fs::path folder, std::string clip) {
        copy_engine::testing::set_write_fault(
            [folder = std::move(folder), clip = std::move(clip)](const fs::path& temp, std::uint64_t) {
                const bool hit = temp.native().starts_with(folder.native() + "/") && temp.filename() == clip + ".tmp";
                return hit ? std::optional<int>(ENOSPC) : std::nullopt;
            });
    }
    ~FullFor() { copy_engine::testing::set_write_fault({}); }
    FullFor(const FullFor&) = delete;
    FullFor& operator=(const FullFor&) = delete;
};

class RushesLogRuns : public ::testing::Test {
protected:
    CommandHarness h;
    fs::path card = h.dir() / "card";

    void SetUp() override {
        ASSERT_TRUE(tray::setup_tray(h.shell()));
        for (int i = 1; i <= 3; ++i)
            camera::test_clips::make_drop_frame_clip(card / "A001" / fmt::format("A001C00{}.MOV", i));
        write_file(card / "NOTES.txt", "roll 1");
    }

    bool running(const std::string& job) {
        auto map = h.state().workflows->lock();
        return map && (*map)->contains(job);
    }
    void finish(const std::string& job) {
        ASSERT_TRUE(wait_until([&] { return !running(job); }, std::chrono::seconds(240))) << job;
        h.state().offload_tasks->wait_idle();
    }
    std::string start(json::Json request) {
        const Reply r = h.call("start_offload", {{"request", std::move(request)}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() ? r.data().get<std::string>() : "";
    }
    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }

    // The job's entry of today's log and its line of the clipboard text.
    struct Said {
        json::Json entry;
        std::vector<std::string> cells;  // the tab-separated cells of its line
    };
    Said said_of(const std::string& job) {
        Said out;
        const Reply log = h.call("get_rushes_log", {{"date", today_utc()}});
        EXPECT_TRUE(log.success()) << log.text;
        std::size_t row = 0;
        for (std::size_t i = 0; log.success() && i < log.data().at("entries").size(); ++i)
            if (log.data().at("entries").at(i).at("jobId") == job) {
                out.entry = log.data().at("entries").at(i);
                row = i;
            }
        EXPECT_FALSE(out.entry.is_null()) << "no entry of " << job;
        const Reply text = h.call("copy_rushes_log_clipboard", {{"date", today_utc()}});
        EXPECT_TRUE(text.success()) << text.text;
        if (text.success() && !out.entry.is_null())
            out.cells = split(split(text.data().get<std::string>(), '\n')[row + 1], '\t');
        return out;
    }
};

// Columns of the delimited text.
constexpr std::size_t kMhlColumn = 17;
constexpr std::size_t kProxyColumn = 18;
constexpr std::size_t kReleaseColumn = 26;

TEST_F(RushesLogRuns, EveryRoadToASealedJobReadsSealedAndSafe) {
    const fs::path media = h.dir() / "media";
    volume::testing::set_mount_roots(std::vector<fs::path>{media});
    struct Reset {
        ~Reset() { volume::testing::set_mount_roots(std::nullopt); }
    } reset;

    struct Case {
        std::string road;
        std::function<std::vector<fs::path>()> destinations;  // empty: skip the road (with a reason logged)
        json::Json options;
        std::string proxy_word;
        bool resume_after_full = false;  // the second destination is full for one clip, then resumed
    };
    std::vector<std::unique_ptr<LoopMount>> drives;
    const Case cases[] = {
        {"two destinations",
         [&] {
             return std::vector<fs::path>{h.dir() / "a" / "DAY1", h.dir() / "b" / "DAY1"};
         },
         json::Json::object(), "None"},
        {"proxies",
         [&] {
             return std::vector<fs::path>{h.dir() / "pa", h.dir() / "pb"};
         },
         {{"generateProxies", true}},
         "Generated"},
        {"the cascade's two legs",
         [&] {
             return std::vector<fs::path>{h.dir() / "ca", h.dir() / "cb"};
         },
         {{"cascade", true}},
         "None"},
        {"a resume's second generation",
         [&] {
             return std::vector<fs::path>{h.dir() / "ra", h.dir() / "rb"};
         },
         json::Json::object(), "None", true},
        {"drive roots",
         [&]() -> std::vector<fs::path> {
             for (const char* name : {"BACKUP_A", "BACKUP_B"}) {
                 drives.push_back(
                     std::make_unique<LoopMount>(h.dir() / (std::string(name) + ".img"), media / name, 64));
                 if (drives.back()->problem()) {
                     std::cerr << "drive roots skipped: " << *drives.back()->problem() << "\n";
                     return {};
                 }
             }
             return {media / "BACKUP_A", media / "BACKUP_B"};
         },
         {{"generateProxies", true}},
         "Generated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        const std::vector<fs::path> dests = c.destinations();
        if (dests.empty()) continue;
        json::Json request = {{"name", c.road}, {"sourcePath", card.string()}, {"destPaths", json::Json::array()}};
        for (const fs::path& d : dests) request["destPaths"].push_back(d.string());
        request.update(c.options);

        std::string job;
        if (c.resume_after_full) {
            {
                FullFor full(dests[1] / "A001", "A001C002.MOV");
                job = start(request);
                finish(job);
            }
            ASSERT_EQ(status_of(job), "completed_with_errors");
            const Said before = said_of(job);
            EXPECT_EQ(before.entry.at("mhlVerified"), false);
            ASSERT_GT(before.cells.size(), kReleaseColumn);
            EXPECT_EQ(before.cells[kReleaseColumn], "Keep source mounted");
            const Reply resumed = h.call("resume_offload", {{"jobId", job}});
            ASSERT_TRUE(resumed.success()) << resumed.text;
            finish(job);
        } else {
            job = start(request);
            finish(job);
        }
        ASSERT_EQ(status_of(job), "completed");
        for (const fs::path& d : dests) EXPECT_TRUE(fs::is_regular_file(d / "ascmhl" / "ascmhl_chain.xml")) << d;

        const Said now = said_of(job);
        EXPECT_EQ(now.entry.at("mhlVerified"), true);
        EXPECT_EQ(now.entry.at("proxyStatus"), c.proxy_word);
        ASSERT_GT(now.cells.size(), kReleaseColumn);
        EXPECT_EQ(now.cells[kMhlColumn], "Yes");
        EXPECT_EQ(now.cells[kProxyColumn], c.proxy_word);
        EXPECT_EQ(now.cells[kReleaseColumn], "Safe to release source");
    }
}

// The seal of a job is what was recorded when it was made: a sealed job
// reads sealed with one of its drives gone (a shuttle that left for the
// lab), and again once the drive is back.
TEST_F(RushesLogRuns, ASealedJobReadsSealedWhenOneOfItsDrivesIsGone) {
    const fs::path media = h.dir() / "media";
    std::vector<std::unique_ptr<LoopMount>> drives;
    for (const char* name : {"RAID", "SHUTTLE1"}) {
        drives.push_back(std::make_unique<LoopMount>(h.dir() / (std::string(name) + ".img"), media / name, 64));
        if (drives.back()->problem()) GTEST_SKIP() << *drives.back()->problem();
    }
    const fs::path raid = media / "RAID" / "DAY1", shuttle = media / "SHUTTLE1" / "DAY1";
    const std::string job = start(
        {{"name", "two drives"}, {"sourcePath", card.string()}, {"destPaths", {raid.string(), shuttle.string()}}});
    finish(job);
    ASSERT_EQ(status_of(job), "completed");

    ASSERT_TRUE(drives[1]->unmount());
    ASSERT_FALSE(fs::exists(shuttle));
    Said now = said_of(job);
    EXPECT_EQ(now.entry.at("mhlVerified"), true);
    EXPECT_EQ(now.entry.at("backupStatus"), "Verified");
    ASSERT_GT(now.cells.size(), kReleaseColumn);
    EXPECT_EQ(now.cells[kMhlColumn], "Yes");
    EXPECT_EQ(now.cells[kReleaseColumn], "Safe to release source");

    ASSERT_TRUE(drives[1]->mount_again());
    now = said_of(job);
    EXPECT_EQ(now.entry.at("mhlVerified"), true);
    ASSERT_GT(now.cells.size(), kReleaseColumn);
    EXPECT_EQ(now.cells[kMhlColumn], "Yes");
}

// A generation that lists more than the job's own copies (proxies, an
// earlier job's files) still seals the job: what counts is that it lists
// each of the job's copies with the job's digests.
TEST_F(RushesLogRuns, AGenerationListingMoreThanTheJobsCopiesStillSealsIt) {
    const fs::path a = h.dir() / "a", b = h.dir() / "b";
    const std::string job =
        start({{"name", "more"}, {"sourcePath", card.string()}, {"destPaths", {a.string(), b.string()}}});
    finish(job);
    ASSERT_EQ(status_of(job), "completed");

    // A newer generation on each drive: the job's copies with their digests
    // and a file of someone else's.
    const Reply report = h.call("get_job_report", {{"jobId", job}});
    ASSERT_TRUE(report.success()) << report.text;
    for (const fs::path& root : {a, b}) {
        write_file(root / "Proxies" / "A001C001_proxy.mp4", "proxy bytes");
        json::Json hashes = {
            {"Proxies/A001C001_proxy.mp4", {{{"algorithm", "XXH64"}, {"hexDigest", "0123456789abcdef"}}}}};
        json::Json facts = {{"Proxies/A001C001_proxy.mp4", {11, "2026-01-01T00:00:00Z"}}};
        for (const auto& t : report.data().at("tasks")) {
            const std::string dest = t.at("destPath");
            if (!dest.starts_with(root.string() + "/")) continue;
            const std::string rel = dest.substr(root.string().size() + 1);
            hashes[rel] = {{{"algorithm", "XXH64"}, {"hexDigest", t.at("hashXxh64")}}};
            facts[rel] = {t.at("fileSize"), "2026-01-01T00:00:00Z"};
        }
        const Reply made = h.call("create_mhl_generation", {{"rootPath", root.string()},
                                                            {"processType", "transfer"},
                                                            {"fileHashes", hashes},
                                                            {"fileMetadata", facts}});
        ASSERT_TRUE(made.success()) << made.text;
    }
    const Said now = said_of(job);
    EXPECT_EQ(now.entry.at("mhlVerified"), true);
    ASSERT_GT(now.cells.size(), kReleaseColumn);
    EXPECT_EQ(now.cells[kReleaseColumn], "Safe to release source");
}

// Clips no tool could read get no proxy: the word is "Partial" while some
// clips lack one, "Generated" only when every clip has its proxy.
TEST_F(RushesLogRuns, TheProxyWordCountsTheClipsWhoseProxyFailed) {
    for (int i = 4; i <= 5; ++i) write_file(card / "A001" / fmt::format("A001C00{}.MOV", i), noise(200000, i));
    const std::string job = start({{"name", "two proxies fail"},
                                   {"sourcePath", card.string()},
                                   {"generateProxies", true},
                                   {"destPaths", {(h.dir() / "a").string(), (h.dir() / "b").string()}}});
    finish(job);
    std::size_t failed = 0, made = 0;
    for (const auto& e : h.shell().events()) {
        if (e.event != "offload-event" || e.payload["jobId"] != job) continue;
        const auto& ev = e.payload["event"];
        if (ev["type"] == "warning" && ev["message"].get<std::string>().starts_with("Proxy failed for ")) ++failed;
        if (ev["type"] == "proxyTranscodeCompleted") ++made;
    }
    ASSERT_EQ(failed, 2u);
    ASSERT_EQ(made, 3u);
    const Said now = said_of(job);
    EXPECT_EQ(now.entry.at("proxyStatus"), "Partial");
    ASSERT_GT(now.cells.size(), kProxyColumn);
    EXPECT_EQ(now.cells[kProxyColumn], "Partial");
    // The proxies that failed take nothing from the copies: the drives are
    // sealed and the card may go.
    EXPECT_EQ(status_of(job), "completed");
    EXPECT_EQ(now.entry.at("mhlVerified"), true);
    ASSERT_GT(now.cells.size(), kReleaseColumn);
    EXPECT_EQ(now.cells[kMhlColumn], "Yes");
    EXPECT_EQ(now.cells[kReleaseColumn], "Safe to release source");

    // Once the two proxies exist after all (made by hand into the folder the
    // step writes), every clip has one.
    for (int i = 4; i <= 5; ++i)
        write_file(h.dir() / "a" / "Proxies" / "A001" / fmt::format("A001C00{}_proxy.mp4", i), "p");
    EXPECT_EQ(said_of(job).entry.at("proxyStatus"), "Generated");
}

}  // namespace
}  // namespace korvel::test
