// Drives that leave in the middle of an offload, on real file systems: small
// ext4 images on loop devices, mounted under a temporary mount root, started
// through the real dispatcher and lazily unmounted (as a desktop does when a
// drive is pulled) while a large file is being written. The run is held at
// that point by blocking the copy's writes, not by timing.
//
// Mounting needs root and loop devices; where the machine has neither, the
// tests say so and are skipped.
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "commands/loop_drive.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"
#include "workflow/copy_slots.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class DriveLoss : public DriveTest {};

TEST_F(DriveLoss, ADestinationPulledMidCopyIsFinishedAndTheOtherIsSealed) {
    const auto card = drive("CARD");
    SKIP_UNLESS_MOUNTED(card);
    const auto [a, b, dest_a, dest_b] = backup_drives();
    SKIP_UNLESS_MOUNTED(a);
    SKIP_UNLESS_MOUNTED(b);
    fill(media / "CARD");

    HeldWrite held(h.state(), dest_b / "A001", "C0001.MOV.tmp");
    const std::string job = start(media / "CARD", {dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(b->pull());
    held.release();
    wait_end(job);

    // Nothing at all landed in the folder the drive left behind.
    EXPECT_EQ(entries_below(media / "BACKUP_B"), std::vector<std::string>{});

    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");
    const std::string gone = fmt::format("Drive {} is no longer mounted: {}", q(media / "BACKUP_B"), q(dest_b));
    const std::string on_b = source_paths::dest_prefix(dest_b);
    const std::string on_a = source_paths::dest_prefix(dest_a);
    auto tasks_below = [&](const std::string& prefix, std::string_view condition) {
        return h.count_of(
            fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND "
                        "substr(dest_path, 1, {}) = '{}' AND {}",
                        job, prefix.size(), prefix, condition));
    };
    EXPECT_EQ(tasks_below(on_b, fmt::format("status = 'failed' AND error_msg = '{}'", gone)),
              static_cast<std::int64_t>(files.size()));
    // The other drive holds every file, verified from its medium, and its seal.
    EXPECT_EQ(tasks_below(on_a, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest_a / rel), content) << rel;
    std::set<std::string> verified_on_a;
    for (const auto& e : events_of("fileVerified")) {
        const std::string dest = e["destPath"].get<std::string>();
        if (dest.starts_with(on_b)) EXPECT_NE(e["verified"], true) << e.dump();
        else if (e["verified"] == true) verified_on_a.insert(dest);
    }
    EXPECT_EQ(verified_on_a.size(), files.size());
    EXPECT_TRUE(fs::is_directory(dest_a / "ascmhl"));
    const auto complete = events_of("complete");
    ASSERT_EQ(complete.size(), 1u);
    ASSERT_EQ(complete[0]["mhlPaths"].size(), 1u);
    EXPECT_TRUE(complete[0]["mhlPaths"][0].get<std::string>().starts_with(text::path_text(dest_a) + "/"));

    // The live card's warning and the error log name the drive.
    bool warned = false;
    for (const auto& e : events_of("warning")) warned = warned || e["message"] == gone;
    EXPECT_TRUE(warned);
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM error_log WHERE job_id = '{}' AND instr(message, '{}') > 0",
                                     job, gone)),
              1);
}

// Holds the reads past 1 MiB of `file` until released, in the runs `state`
// starts while it lives: the copy's read-back is then under way when the
// test pulls its drive.
class HeldRead : public Gate {
public:
    HeldRead(AppState& state, fs::path file) : Gate(std::chrono::seconds(120)), state_(state) {
        auto faults = std::make_shared<FileFaults>();
        faults->read_fault = [hold = holder(), file = std::move(file)](const fs::path& path,
                                                                       std::uint64_t offset) -> std::optional<int> {
            if (offset >= (1u << 20) && path == file) hold();
            return std::nullopt;
        };
        state_.file_calls = std::move(faults);
    }
    ~HeldRead() {
        release();
        state_.file_calls = nullptr;
    }

private:
    AppState& state_;
};

// A drive pulled while its copies are read back: none of its copies is
// called verified, its tasks fail with the drive, and the other drive is
// verified and sealed.
TEST_F(DriveLoss, ADestinationPulledMidVerificationIsFinishedAndTheOtherIsSealed) {
    const auto [a, b, dest_a, dest_b] = backup_drives();
    SKIP_UNLESS_MOUNTED(a);
    SKIP_UNLESS_MOUNTED(b);
    fill(h.dir() / "card");

    HeldRead held(h.state(), dest_b / "A001" / "C0001.MOV");
    const std::string job = start(h.dir() / "card", {dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(b->pull());
    held.release();
    wait_end(job);

    EXPECT_EQ(entries_below(media / "BACKUP_B"), std::vector<std::string>{});
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");
    const std::string gone = fmt::format("Drive {} is no longer mounted: {}", q(media / "BACKUP_B"), q(dest_b));
    for (const auto& [rel, content] : files) {
        EXPECT_EQ(h.text_of(fmt::format("SELECT status || '|' || COALESCE(error_msg, '') FROM copy_tasks WHERE "
                                        "job_id = '{}' AND dest_path = '{}'",
                                        job, text::path_text(dest_b / rel))),
                  "failed|" + gone)
            << rel;
        EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'", job,
                                        text::path_text(dest_a / rel))),
                  "completed")
            << rel;
    }
    const std::string on_b = source_paths::dest_prefix(dest_b);
    for (const auto& e : events_of("fileVerified"))
        if (e["destPath"].get<std::string>().starts_with(on_b)) {
            EXPECT_NE(e["verified"], true) << e.dump();
        }
    EXPECT_TRUE(fs::is_directory(dest_a / "ascmhl"));
    const auto complete = events_of("complete");
    ASSERT_EQ(complete.size(), 1u);
    ASSERT_EQ(complete[0]["mhlPaths"].size(), 1u);
    EXPECT_TRUE(complete[0]["mhlPaths"][0].get<std::string>().starts_with(text::path_text(dest_a) + "/"));
}

TEST_F(DriveLoss, TheCardPulledMidCopyFailsTheJobWithoutASeal) {
    const auto card = drive("CARD");
    SKIP_UNLESS_MOUNTED(card);
    const auto a = drive("BACKUP_A");
    SKIP_UNLESS_MOUNTED(a);
    fill(media / "CARD");
    const fs::path dest_a = media / "BACKUP_A" / "DAY2";
    const fs::path dest_b = h.dir() / "raid" / "DAY2";

    HeldWrite held(h.state(), dest_a / "A001", "C0001.MOV.tmp");
    const std::string job = start(media / "CARD", {dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(card->pull());
    held.release();
    wait_end(job);

    const std::string gone = fmt::format("Source {} is no longer mounted", q(media / "CARD"));
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "failed");
    // The clip being written when the card left fails with the card; a clip
    // after it is recorded as made only when its copy was made whole while
    // the card was there, and fails with the card otherwise.
    for (const auto& [rel, content] : files)
        for (const fs::path& dest : {dest_a, dest_b}) {
            const std::string row =
                h.text_of(fmt::format("SELECT status || '|' || COALESCE(error_msg, '') FROM copy_tasks WHERE job_id = "
                                      "'{}' AND dest_path = '{}'",
                                      job, text::path_text(dest / rel)));
            if (rel == "A001/C0001.MOV" || row != "completed|") {
                EXPECT_EQ(row, "failed|" + gone) << rel;
            } else {
                EXPECT_EQ(read_file(dest / rel), content) << rel;
            }
        }
    for (const auto& e : events_of("fileVerified")) EXPECT_NE(e["verified"], true) << e.dump();
    EXPECT_TRUE(events_of("complete").empty());
    const auto errors = events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], gone);
    EXPECT_FALSE(fs::exists(dest_a / "ascmhl"));
    EXPECT_FALSE(fs::exists(dest_b / "ascmhl"));
    // The error log names the card's loss by its own code.
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM error_log WHERE job_id = '{}' AND error_code = 'E1406' AND "
                                     "message = '[E1406] Source ejected during operation: {}'",
                                     job, q(media / "CARD"))),
              1);
}

TEST_F(DriveLoss, InCascadeModeTheCardReleasedMayGoAndTheCascadeGoesOn) {
    const auto card = drive("CARD");
    SKIP_UNLESS_MOUNTED(card);
    fill(media / "CARD");
    const fs::path primary = h.dir() / "raid" / "DAY2";
    const fs::path secondary = h.dir() / "shuttle" / "DAY2";

    // Held in the cascade: the secondary is written from the primary only
    // after the card was released.
    HeldWrite held(h.state(), secondary / "A001", "C0001.MOV.tmp");
    const std::string job = start(media / "CARD", {primary, secondary}, true);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(wait_until([&] { return events_of("sourceReleased").size() == 1; }));
    ASSERT_TRUE(card->pull());
    held.release();
    wait_end(job);

    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(secondary / rel), content) << rel;
    EXPECT_TRUE(fs::is_directory(secondary / "ascmhl"));
    EXPECT_TRUE(fs::is_directory(primary / "ascmhl"));
}

// In cascade mode the primary feeds the secondaries: once it leaves, no
// copy from it starts, what still waits for it fails with its drive, nothing
// more is written where it was, and the job says what happened. A copy under
// way when it left (read through the drive while it was there) ends as it
// ends: it is recorded only as what it is, a copy that holds the card's bytes
// or a failure with the drive's text. A roll of small clips, more than the
// files under way at once, makes sure some were still waiting when the drive
// left.
TEST_F(DriveLoss, InCascadeModeAPrimaryPulledEndsTheCascadeWithItsDrive) {
    const auto a = drive("BACKUP_A");
    SKIP_UNLESS_MOUNTED(a);
    const int roll = static_cast<int>(workflow::detail::kFilesInFlight) + 24;
    for (int k = 1; k <= roll; ++k) files[fmt::format("B002/C{:04}.MOV", k)] = noise(4096 + k, 20 + k);
    fill(h.dir() / "card");
    const fs::path primary = media / "BACKUP_A" / "DAY2";
    const fs::path secondary = h.dir() / "shuttle" / "DAY2";

    HeldWrite held(h.state(), secondary / "A001", "C0001.MOV.tmp");
    const std::string job = start(h.dir() / "card", {primary, secondary}, true);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(a->pull());
    held.release();
    wait_end(job);

    EXPECT_EQ(entries_below(media / "BACKUP_A"), std::vector<std::string>{});
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");
    const std::string gone = fmt::format("Drive {} is no longer mounted: {}", q(media / "BACKUP_A"), q(primary));
    std::int64_t failed = 0;
    for (const auto& [rel, content] : files) {
        const std::string row = h.text_of(fmt::format(
            "SELECT status || '|' || COALESCE(error_msg, '') FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'",
            job, text::path_text(secondary / rel)));
        if (row == "failed|" + gone) {
            ++failed;
            EXPECT_FALSE(fs::exists(secondary / rel)) << rel;
        } else {
            EXPECT_EQ(row, "completed|") << rel;
            EXPECT_EQ(read_file(secondary / rel), content) << rel;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'", job,
                                    text::path_text(secondary / "A001/C0001.MOV"))),
              "completed");
    bool warned = false;
    for (const auto& e : events_of("warning")) warned = warned || e["message"] == gone;
    EXPECT_TRUE(warned);
}

// A drive that fills up: the error log, the task and the live card's
// warning give the drive's own reason, not only that the write failed.
// Before the copy (the space test of a drive too small) and in the middle
// of a file (the drive answering "no space" to a write).
TEST_F(DriveLoss, AFullDriveSaysSoOnEveryRoad) {
    const auto small = drive("TINY", 4);
    SKIP_UNLESS_MOUNTED(small);
    fill(media / "CARD_FOLDER");
    const fs::path roomy = h.dir() / "raid" / "DAY2";
    const fs::path tiny = media / "TINY" / "DAY2";
    const fs::path filling = h.dir() / "filling" / "DAY2";
    const auto faults = std::make_shared<FileFaults>();
    faults->write_fault = [&](const fs::path& temp, std::uint64_t offset) -> std::optional<int> {
        if (offset >= (1u << 20) && text::path_text(temp).starts_with(text::path_text(filling) + "/")) return ENOSPC;
        return std::nullopt;
    };
    h.state().file_calls = faults;

    const std::string job = start(media / "CARD_FOLDER", {roomy, tiny, filling});
    ASSERT_FALSE(job.empty());
    wait_end(job);
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");

    const std::string big = "A001/C0001.MOV";
    struct Case {
        fs::path dest;
        std::string cause_start;  // how the drive's reason begins
    } cases[] = {
        {tiny, fmt::format("Insufficient space on {}: ", q(tiny / big))},
        {filling,
         fmt::format("Failed to write to temp file: {}: No space left on device", q(filling / (big + ".tmp")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest.string());
        const std::string task_error =
            h.text_of(fmt::format("SELECT error_msg FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'", job,
                                  (c.dest / big).string()));
        EXPECT_TRUE(task_error.starts_with(c.cause_start)) << task_error;
        bool warned = false;
        for (const auto& e : events_of("warning"))
            warned = warned || e["message"].get<std::string>().find(c.cause_start) != std::string::npos;
        EXPECT_TRUE(warned);
        const std::string logged =
            h.text_of(fmt::format("SELECT message FROM error_log WHERE job_id = '{}' AND instr(message, '{}') > 0", job,
                                  c.dest.string()));
        EXPECT_TRUE(logged.starts_with(
            fmt::format("[E1002] Failed to write destination file: {}: {}", c.dest.string(), c.cause_start)))
            << logged;
    }
}

}  // namespace
}  // namespace korvel::test
