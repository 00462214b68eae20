// What a job's figures say against what was written, through the real
// dispatcher on real folders and loop-mounted drives: the live card's last
// figures (its events), the history row (list_jobs), the job report and the
// mail agree with what lies on the destinations, when the card is pulled
// mid-copy, when a drive is too small, when one of two drives is lost, and
// when a job is resumed; and the figures of each phase only grow. The
// card's loss is logged under its own code.
//
// Mounting needs root and loop devices; where the machine has neither, the
// tests that need a mount say so and are skipped.
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "files/source_paths.hpp"
#include "platform/credential_store.hpp"
#include "shell/tray.hpp"
#include "support/local_server.hpp"
#include "support/loop_mount.hpp"
#include "support/stat_hook.hpp"
#include "support/write_fault.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Blocks the first write past 1 MiB into the temporary file `name` under
// `folder` until released.
class HeldWrite : public Gate {
public:
    HeldWrite(fs::path folder, std::string name) : Gate(std::chrono::seconds(120)) {
        copy_engine::testing::set_write_fault(
            [hold = holder(), folder = std::move(folder),
             name = std::move(name)](const fs::path& temp, std::uint64_t offset) -> std::optional<int> {
                if (offset < (1u << 20) || temp.filename() != name) return std::nullopt;
                if (!temp.native().starts_with(folder.native() + "/")) return std::nullopt;
                hold();
                return std::nullopt;
            });
    }
    ~HeldWrite() {
        release();
        copy_engine::testing::set_write_fault({});
    }
};

// Fails every write to a copy below `folder` whose file name is in `names`,
// as a full drive does.
class FullFor {
public:
    FullFor(fs::path folder, std::set<std::string> names) {
        copy_engine::testing::set_write_fault(
            [folder = std::move(folder), names = std::move(names)](const fs::path& temp, std::uint64_t) {
                const std::string name = temp.filename().string();
                const bool hit = temp.native().starts_with(folder.native() + "/") && name.ends_with(".tmp") &&
                                 names.contains(name.substr(0, name.size() - 4));
                return hit ? std::optional<int>(ENOSPC) : std::nullopt;
            });
    }
    ~FullFor() { copy_engine::testing::set_write_fault({}); }
    FullFor(const FullFor&) = delete;
    FullFor& operator=(const FullFor&) = delete;
};

class Counters : public ::testing::Test {
protected:
    CommandHarness h;
    fs::path media = h.dir() / "media";
    fs::path images = h.dir() / "images";

    void SetUp() override {
        ASSERT_TRUE(tray::setup_tray(h.shell()));
        fs::create_directories(images);
        volume::testing::set_mount_roots(std::vector<fs::path>{media});
    }
    void TearDown() override {
        set_stat_hook({});
        volume::testing::set_mount_roots(std::nullopt);
    }

    std::unique_ptr<LoopMount> drive(const std::string& name, unsigned mib = 64) {
        return std::make_unique<LoopMount>(images / (name + ".img"), media / name, mib);
    }
    std::string start(const fs::path& source, const std::vector<fs::path>& dests,
                      const json::Json& options = json::Json::object()) {
        json::Json paths = json::Json::array();
        for (const fs::path& d : dests) paths.push_back(d.string());
        json::Json request = {{"name", "Day 2"}, {"sourcePath", source.string()}, {"destPaths", paths}};
        request.update(options);
        const Reply r = h.call("start_offload", {{"request", request}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() ? r.data().get<std::string>() : "";
    }
    void finish(const std::string& job) { ASSERT_TRUE(h.wait_job_end(job, std::chrono::seconds(240))); }
    // The job's events of one type, in order, from event number `from` on.
    std::vector<json::OJson> events_of(const std::string& job, std::string_view type, std::size_t from = 0) {
        std::vector<json::OJson> out;
        const auto all = h.shell().events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].event == "offload-event" && all[i].payload["jobId"] == job &&
                all[i].payload["event"]["type"] == type)
                out.push_back(all[i].payload["event"]);
        return out;
    }
    json::Json row_of(const std::string& job) {
        const Reply r = h.call("list_jobs");
        EXPECT_TRUE(r.success()) << r.text;
        for (const auto& j : r.data())
            if (j.at("id") == job) return j;
        ADD_FAILURE() << "no row of " << job;
        return json::Json::object();
    }
    std::string task_of(const std::string& job, const fs::path& dest) {
        return h.text_of(fmt::format(
            "SELECT status || '|' || COALESCE(error_msg, '') FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'",
            job, text::path_text(dest)));
    }
};

#define SKIP_UNLESS_MOUNTED(d) \
    if ((d)->problem()) GTEST_SKIP() << "No loop mount here: " << *(d)->problem()

// The card is pulled while its first, large clip is being written and the
// clips after it have been copied whole (each one written, in place on both
// drives, and its source found unchanged after its copy) but not yet
// recorded: those copies are recorded as made, the large clip fails with the
// card, and the live card's last figures, the history row and the drives
// agree. The error log names the card's loss by its own code.
TEST_F(Counters, TheCardPulledMidCopyCountsTheCopiesMadeBeforeIt) {
    const auto card = drive("CARD");
    SKIP_UNLESS_MOUNTED(card);
    const fs::path source = media / "CARD";
    const std::map<std::string, std::string> files = {{"A001/C0001.MOV", noise(6 << 20, 7)},
                                                      {"A001/C0002.MOV", noise(300000, 8)},
                                                      {"A001/C0003.MOV", noise(200000, 9)},
                                                      {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(source / rel, content);
    const fs::path dest_a = h.dir() / "raid" / "DAY2";
    const fs::path dest_b = h.dir() / "shuttle" / "DAY2";
    const std::vector<std::string> made = {"A001/C0002.MOV", "A001/C0003.MOV", "NOTES.txt"};

    // Each clip after the first counts as made once its source was looked
    // at with both its copies in place: the check after its copy.
    std::mutex mutex;
    std::set<std::string> checked;
    set_stat_hook([&](const fs::path& path, bool found) {
        for (const std::string& rel : made)
            if (found && path == source / rel && fs::exists(dest_a / rel) && fs::exists(dest_b / rel)) {
                std::lock_guard lock(mutex);
                checked.insert(rel);
            }
    });
    HeldWrite held(dest_a / "A001", "C0001.MOV.tmp");
    const std::string job = start(source, {dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return checked.size() == made.size();
    }));
    ASSERT_TRUE(card->unmount());
    held.release();
    finish(job);

    const std::string gone = fmt::format("Source {} is no longer mounted", text::quoted(source));
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "failed");
    std::uint64_t made_bytes = 0;
    for (const std::string& rel : made) {
        made_bytes += files.at(rel).size();
        for (const fs::path& dest : {dest_a, dest_b}) {
            EXPECT_EQ(task_of(job, dest / rel), "completed|") << rel;
            EXPECT_EQ(read_file(dest / rel), files.at(rel)) << rel;
        }
    }
    for (const fs::path& dest : {dest_a, dest_b}) EXPECT_EQ(task_of(job, dest / "A001/C0001.MOV"), "failed|" + gone);

    // The history row and the report count the copies made; the live card's
    // last figures count the files made (each on both drives) and their bytes.
    const json::Json row = row_of(job);
    EXPECT_EQ(row.at("completedTasks"), 2 * made.size());
    EXPECT_EQ(row.at("failedTasks"), 2u);
    EXPECT_EQ(row.at("copiedBytes"), 2 * made_bytes);
    const Reply report = h.call("get_job_report", {{"jobId", job}});
    ASSERT_TRUE(report.success()) << report.text;
    EXPECT_EQ(report.data().at("summary").at("completedFiles"), 2 * made.size());
    const auto progress = events_of(job, "jobProgress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["phase"], "Copying");
    EXPECT_EQ(progress.back()["completedFiles"], made.size());
    EXPECT_EQ(progress.back()["completedBytes"], made_bytes);
    EXPECT_EQ(progress.back()["totalFiles"], files.size());
    EXPECT_EQ(progress.back()["totalBytes"], made_bytes + files.at("A001/C0001.MOV").size());
    const auto errors = events_of(job, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], gone);

    // The error log: the card's loss has its own code, in the drives' block.
    EXPECT_EQ(h.text_of(fmt::format("SELECT error_code || '|' || category || '|' || severity || '|' || message FROM "
                                    "error_log WHERE job_id = '{}'",
                                    job)),
              fmt::format("E1406|IO|critical|[E1406] Source ejected during operation: {}", text::quoted(source)));
}

// A drive too small for the card, the offload started anyway: the end
// counts the files written and their bytes, not the card's.
TEST_F(Counters, ADriveTooSmallEndsWithTheFilesItHolds) {
    const auto tiny = drive("TINY", 8);
    SKIP_UNLESS_MOUNTED(tiny);
    const fs::path source = h.dir() / "card";
    std::uint64_t total = 0;
    for (int i = 1; i <= 24; ++i) {
        const std::size_t size = i > 18 ? (4u << 20) : (100u << 10);
        write_file(source / fmt::format("B001C{:03}.MOV", i), noise(size, 100 + i));
        total += size;
    }
    const std::string job = start(source, {media / "TINY"});
    ASSERT_FALSE(job.empty());
    finish(job);
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");

    std::uint64_t held_files = 0, held_bytes = 0;
    for (const auto& e : fs::directory_iterator(media / "TINY"))
        if (e.is_regular_file() && e.path().extension() == ".MOV") {
            ++held_files;
            held_bytes += e.file_size();
        }
    ASSERT_GT(held_files, 0u);
    ASSERT_LT(held_files, 24u);
    const auto complete = events_of(job, "complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["totalFiles"], 24);
    EXPECT_EQ(complete[0]["totalBytes"], total);
    EXPECT_EQ(complete[0]["completedFiles"], held_files);
    EXPECT_EQ(complete[0]["completedBytes"], held_bytes);
    EXPECT_EQ(complete[0]["failedFiles"], 24 - held_files);
    const json::Json row = row_of(job);
    EXPECT_EQ(row.at("completedTasks"), held_files);
    EXPECT_EQ(row.at("copiedBytes"), held_bytes);
}

// A cascade whose primary drive is too small for its last clips: the
// secondaries that were to be copied from those primary copies are not
// made, and they fail with the primary's cause; the history row and the
// report count them failed, never done.
TEST_F(Counters, ACascadeWhosePrimaryCopyFailsFailsTheSecondariesWithItsCause) {
    const auto tiny = drive("TINY", 8);
    const auto raid = drive("RAID");
    const auto shuttle = drive("SHUTTLE");
    SKIP_UNLESS_MOUNTED(tiny);
    SKIP_UNLESS_MOUNTED(raid);
    SKIP_UNLESS_MOUNTED(shuttle);
    const fs::path source = h.dir() / "card";
    for (int i = 1; i <= 6; ++i)
        write_file(source / fmt::format("C{:03}.MOV", i), noise(i > 4 ? (4u << 20) : (100u << 10), 200 + i));
    const std::vector<fs::path> dests = {media / "TINY" / "DAY1", media / "RAID" / "DAY1", media / "SHUTTLE" / "DAY1"};
    json::Json paths = json::Json::array();
    for (const fs::path& d : dests) paths.push_back(d.string());
    const Reply r =
        h.call("start_offload",
               {{"request",
                 {{"name", "Day 2"}, {"sourcePath", source.string()}, {"destPaths", paths}, {"cascade", true}}}});
    ASSERT_TRUE(r.success()) << r.text;
    const std::string job = r.data().get<std::string>();
    finish(job);
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");

    std::size_t failed_primaries = 0;
    for (int i = 1; i <= 6; ++i) {
        const std::string name = fmt::format("C{:03}.MOV", i);
        const std::string primary = task_of(job, dests[0] / name);
        if (primary.starts_with("completed|")) {
            for (std::size_t k = 1; k < dests.size(); ++k)
                EXPECT_EQ(task_of(job, dests[k] / name), "completed|") << dests[k] / name;
            continue;
        }
        ++failed_primaries;
        ASSERT_TRUE(primary.starts_with("failed|")) << primary;
        const std::string cause = primary.substr(primary.find('|') + 1);
        for (std::size_t k = 1; k < dests.size(); ++k) {
            EXPECT_EQ(task_of(job, dests[k] / name), fmt::format("failed|Primary copy failed for {}: {}", name, cause))
                << dests[k] / name;
            EXPECT_FALSE(fs::exists(dests[k] / name));
        }
    }
    ASSERT_GT(failed_primaries, 0u);
    const json::Json row = row_of(job);
    EXPECT_EQ(row.at("failedTasks"), 3 * failed_primaries);
    EXPECT_EQ(row.at("completedTasks"), 3 * (6 - failed_primaries));
}

// A job resumed after its second drive was full for some clips: its figures
// are the job's own throughout, in every phase of both runs and at the end
// of each, never the remaining work's or the copies' sum over both drives.
TEST_F(Counters, AResumedJobCountsAgainstItsOwnTotals) {
    const fs::path source = h.dir() / "card";
    std::set<std::string> late;
    std::uint64_t total = 0;
    for (int i = 1; i <= 15; ++i) {
        const std::string name = fmt::format("C{:04}.MOV", i);
        const std::size_t size = 100000 + 1000u * static_cast<unsigned>(i);
        write_file(source / "A001" / name, noise(size, 200 + i));
        total += size;
        if (i > 8) late.insert(name);
    }
    const fs::path dest_a = h.dir() / "raid" / "DAY2";
    const fs::path dest_b = h.dir() / "shuttle" / "DAY2";
    std::string job;
    {
        FullFor full(dest_b, late);
        job = start(source, {dest_a, dest_b});
        ASSERT_FALSE(job.empty());
        finish(job);
    }
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");
    const std::size_t first_run = h.shell().events().size();
    // The first run counts files, not copies: no figure above the card's
    // (its retry of the failed copies counts those alone).
    const auto before = events_of(job, "jobProgress");
    ASSERT_FALSE(before.empty());
    for (const auto& e : before) {
        EXPECT_LE(e["totalFiles"].get<std::uint64_t>(), 15u) << e.dump();
        EXPECT_LE(e["totalBytes"].get<std::uint64_t>(), total) << e.dump();
        EXPECT_LE(e["completedBytes"].get<std::uint64_t>(), e["totalBytes"].get<std::uint64_t>()) << e.dump();
    }
    const auto first_end = events_of(job, "complete");
    ASSERT_EQ(first_end.size(), 1u);
    EXPECT_EQ(first_end[0]["completedFiles"], 8);

    const Reply resumed = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(resumed.success()) << resumed.text;
    finish(job);
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");
    const auto progress = events_of(job, "jobProgress", first_run);
    ASSERT_FALSE(progress.empty());
    bool copied = false;
    for (const auto& e : progress) {
        EXPECT_EQ(e["totalFiles"], 15) << e.dump();
        EXPECT_EQ(e["totalBytes"], total) << e.dump();
        if (e["phase"] != "Copying") continue;
        // The copy step goes on from the eight files done before it.
        EXPECT_GE(e["completedFiles"].get<std::uint64_t>(), 8u) << e.dump();
        copied = true;
    }
    EXPECT_TRUE(copied);
    const auto end = events_of(job, "complete", first_run);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["totalFiles"], 15);
    EXPECT_EQ(end[0]["totalBytes"], total);
    EXPECT_EQ(end[0]["completedFiles"], 15);
    EXPECT_EQ(end[0]["completedBytes"], total);
    EXPECT_EQ(end[0]["failedFiles"], 0);
}

// One of two drives is lost (pulled mid-copy, or full for every copy) while
// the other takes and seals every copy: the "complete" event's accounts of
// the destinations, the job's row, the history row, the job report and the
// mail tell one story, in the stored status's words.
TEST_F(Counters, OneDriveLostWhileTheOtherIsSealedGivesOneAccount) {
    LocalServer smtp{{kDebianPython, support_script("smtp_server.py").string(), "--out", (h.dir() / "smtp").string()},
                     h.dir() / "smtp"};
    {
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        settings::EmailSettings& e = (*settings)->email;
        e.enabled = true;
        e.smtp_host = "127.0.0.1";
        e.smtp_port = static_cast<std::uint16_t>(smtp.port());
        e.from_address = "korvel@studio.example";
        e.to_address = "dit@studio.example";
        e.use_tls = false;
    }
    const fs::path source = h.dir() / "card";
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (int i = 1; i <= 7; ++i) {
        const std::string name = fmt::format("C{:04}.MOV", i);
        const std::size_t size = i == 1 ? (6u << 20) : 50000u + 1000u * static_cast<unsigned>(i);
        write_file(source / name, noise(size, 300 + i));
        names.insert(name);
        total += size;
    }
    const std::uint64_t n = names.size();

    struct Case {
        const char* name;
        bool pulled;  // else full
    } cases[] = {{"pulled mid-copy", true}, {"full for every copy", false}};
    int mails = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path raid = h.dir() / (c.pulled ? "pulled" : "full") / "RAID";
        const fs::path shuttle = c.pulled ? media / "SHUTTLE" : h.dir() / "full" / "SHUTTLE";
        std::string job;
        if (c.pulled) {
            const auto drive = this->drive("SHUTTLE");
            if (drive->problem()) {
                std::cout << "The drive is not pulled here, no loop mount: " << *drive->problem() << "\n";
                continue;
            }
            HeldWrite held(shuttle, "C0001.MOV.tmp");
            job = start(source, {raid, shuttle});
            ASSERT_FALSE(job.empty());
            ASSERT_TRUE(held.wait_reached());
            ASSERT_TRUE(drive->unmount());
            held.release();
            finish(job);
        } else {
            FullFor full(shuttle, names);
            job = start(source, {raid, shuttle});
            ASSERT_FALSE(job.empty());
            finish(job);
        }
        ++mails;

        // The job's row.
        const std::string status = h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
        EXPECT_EQ(status, "completed_with_errors");

        // The end as the live card takes it: the stored status, and each
        // drive's copies, the shuttle's all failed, the RAID's all made and
        // sealed.
        const auto complete = events_of(job, "complete");
        ASSERT_EQ(complete.size(), 1u);
        const json::OJson& end = complete[0];
        EXPECT_EQ(end["status"], status);
        ASSERT_EQ(end["destinations"].size(), 2u);
        const json::OJson& a = end["destinations"][0];
        const json::OJson& b = end["destinations"][1];
        EXPECT_EQ(a, json::OJson({{"path", raid.string()},
                                  {"totalCopies", n},
                                  {"completedCopies", n},
                                  {"failedCopies", 0},
                                  {"pendingCopies", 0},
                                  {"totalBytes", total},
                                  {"completedBytes", total},
                                  {"sealed", true}}));
        EXPECT_EQ(b, json::OJson({{"path", shuttle.string()},
                                  {"totalCopies", n},
                                  {"completedCopies", 0},
                                  {"failedCopies", n},
                                  {"pendingCopies", 0},
                                  {"totalBytes", total},
                                  {"completedBytes", 0},
                                  {"sealed", false}}));
        // The keys before them keep their meaning: the failed copies, and
        // the files all of whose copies were made.
        EXPECT_EQ(end["failedFiles"], n);
        EXPECT_EQ(end["completedFiles"], 0);
        ASSERT_EQ(end["mhlPaths"].size(), 1u);
        EXPECT_TRUE(end["mhlPaths"][0].get<std::string>().starts_with(source_paths::dest_prefix(raid)));

        // The history row is the sum of the drives' accounts.
        const json::Json row = row_of(job);
        EXPECT_EQ(row.at("status"), status);
        EXPECT_EQ(row.at("totalTasks"), 2 * n);
        EXPECT_EQ(row.at("completedTasks"), n);
        EXPECT_EQ(row.at("failedTasks"), n);
        EXPECT_EQ(row.at("totalBytes"), 2 * total);
        EXPECT_EQ(row.at("copiedBytes"), total);

        // The report counts the same copies, drive by drive.
        const Reply report = h.call("get_job_report", {{"jobId", job}});
        ASSERT_TRUE(report.success()) << report.text;
        const json::Json& summary = report.data().at("summary");
        EXPECT_EQ(summary.at("status"), status);
        EXPECT_EQ(summary.at("totalFiles"), 2 * n);
        EXPECT_EQ(summary.at("completedFiles"), n);
        EXPECT_EQ(summary.at("failedFiles"), n);
        std::map<std::string, std::map<std::string, std::uint64_t>> by_drive;
        for (const auto& t : report.data().at("tasks")) {
            const std::string dest = t.at("destPath");
            const fs::path& drive_path = dest.starts_with(source_paths::dest_prefix(raid)) ? raid : shuttle;
            ++by_drive[drive_path.string()][t.at("status").get<std::string>()];
        }
        EXPECT_EQ(by_drive[raid.string()], (std::map<std::string, std::uint64_t>{{"completed", n}}));
        EXPECT_EQ(by_drive[shuttle.string()], (std::map<std::string, std::uint64_t>{{"failed", n}}));

        // The mail says the stored status.
        const fs::path mail = smtp.out() / fmt::format("message-{}.json", mails);
        ASSERT_TRUE(wait_until([&] { return fs::exists(mail); }));
        const std::string subject = json::parse(read_file(mail))->at("subject");
        EXPECT_TRUE(subject.starts_with("[Korvel] Offload Completed With Errors: Day 2 (")) << subject;
    }
}

// The progress reports of one phase measure one thing: from the phase's
// start (a change of phase, by its own event or by a report of another
// phase) to its end, the completed files and bytes never go down, never
// pass their totals, which stay as they were, and reach them by the end.
// A real run of several files to two destinations, each copy read back,
// directly and in cascade, with every copy made and with a drive that is
// full for a large and a small clip (a copy that fails after its bytes
// were read, and a retry).
TEST_F(Counters, TheFiguresOfEachPhaseOnlyGrow) {
    const fs::path source = h.dir() / "card";
    for (int i = 1; i <= 10; ++i) {
        const std::size_t size = i <= 3 ? (static_cast<std::size_t>(i) + 3) << 20 : 40000u + 7000u * i;
        write_file(source / "A001" / fmt::format("C{:04}.MOV", i), noise(size, 400 + i));
    }
    struct Case {
        const char* name;
        bool cascade;
        std::set<std::string> full;  // the clips the second drive has no room for
    } cases[] = {
        {"direct", false, {}},
        {"cascade", true, {}},
        {"direct, a drive full for two clips", false, {"C0002.MOV", "C0007.MOV"}},
        {"cascade, a drive full for two clips", true, {"C0002.MOV", "C0007.MOV"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path raid = h.dir() / fmt::format("raid{}", k);
        const fs::path shuttle = h.dir() / fmt::format("shuttle{}", k++);
        const std::size_t from = h.shell().events().size();
        std::string job;
        {
            FullFor full(shuttle, c.full);
            job =
                start(source, {raid, shuttle}, {{"sourceVerify", true}, {"postVerify", true}, {"cascade", c.cascade}});
            ASSERT_FALSE(job.empty());
            finish(job);
        }
        EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)),
                  c.full.empty() ? "completed" : "completed_with_errors");

        std::string phase;
        std::optional<json::OJson> last;  // the phase's last report
        std::vector<std::string> told;    // the phases that reported, in order
        auto phase_ends = [&] {
            if (!last) return;
            EXPECT_EQ((*last)["completedFiles"], (*last)["totalFiles"]) << last->dump();
            EXPECT_EQ((*last)["completedBytes"], (*last)["totalBytes"]) << last->dump();
            last.reset();
        };
        const auto all = h.shell().events();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].event != "offload-event" || all[i].payload["jobId"] != job) continue;
            const json::OJson& e = all[i].payload["event"];
            if (e["type"] != "phaseChanged" && e["type"] != "jobProgress") continue;
            if (e["phase"] != phase) {
                phase_ends();
                phase = e["phase"];
            }
            if (e["type"] != "jobProgress") continue;
            if (!last) told.push_back(phase);
            const auto figure = [&e](const char* key) { return e[key].get<std::uint64_t>(); };
            EXPECT_LE(figure("completedFiles"), figure("totalFiles")) << e.dump();
            EXPECT_LE(figure("completedBytes"), figure("totalBytes")) << e.dump();
            if (last) {
                EXPECT_EQ(e["totalFiles"], (*last)["totalFiles"]) << e.dump();
                EXPECT_EQ(e["totalBytes"], (*last)["totalBytes"]) << e.dump();
                EXPECT_GE(figure("completedFiles"), (*last)["completedFiles"].get<std::uint64_t>())
                    << last->dump() << " then " << e.dump();
                EXPECT_GE(figure("completedBytes"), (*last)["completedBytes"].get<std::uint64_t>())
                    << last->dump() << " then " << e.dump();
            }
            last = e;
        }
        phase_ends();

        std::vector<std::string> expected =
            c.cascade ? std::vector<std::string>{"SourceVerify", "Copying", "Verifying", "Cascading", "Verifying"}
                      : std::vector<std::string>{"SourceVerify", "Copying", "Verifying"};
        // The failed copies are made again and read back once more.
        if (!c.full.empty()) {
            expected.push_back(c.cascade ? "Cascading" : "Copying");
            expected.push_back("Verifying");
        }
        EXPECT_EQ(told, expected);
    }
}

}  // namespace
}  // namespace korvel::test
